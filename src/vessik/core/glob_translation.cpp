#include "vessik/core/glob_translation.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace vessik::core::glob_translation {

namespace {

using Kind = Piece::Kind;

// The pieces of wcmatch's expressions with the separator "/" (its _wcparse module).
constexpr std::string_view kSepOneOrMore = "[/]+";
constexpr std::string_view kPathTrail = "[/]*?";
constexpr std::string_view kPathStar = "[^/]*?";
constexpr std::string_view kPathStarNoDotDir = "(?!(?:\\.{1,2})(?:$|[/]))[^/]*?";
constexpr std::string_view kGlobstar = "(?:(?!(?:[/]|^)(?:\\.{1,2})($|[/])).)*?";
constexpr std::string_view kGlobstarDiv = "(?:^|$|[/])+";
constexpr std::string_view kNeedChar = "(?=[^/])";
constexpr std::string_view kNeedSep = "(?=[/])";

// What Python's re.escape escapes (3.7 and later).
bool re_special(char c) {
  return std::string_view("()[]{}?*+-|^$\\.&~# \t\n\r\v\f").find(c) != std::string_view::npos;
}

std::string re_escape(char c) {
  return re_special(c) ? std::string{'\\', c} : std::string(1, c);
}

Piece literal(char c) { return {Kind::kLiteral, re_escape(c), std::string(1, c)}; }

Piece piece(Kind kind, std::string_view text) { return {kind, std::string(text), {}}; }

// wcmatch's WcParse.root for the flags PATHNAME | GLOBSTAR | DOTMATCH, step by step. Bytes of a
// UTF-8 sequence are literal characters alike: re.escape leaves them as they are, and after the
// first byte of a character the directory state is reset either way.
class Parser {
 public:
  explicit Parser(std::string_view pattern) : p_(pattern) {}

  std::optional<Expression> parse() {
    set_after_start();
    while (i_ < p_.size()) {
      const char c = p_[i_++];
      if (c == '.') {
        current_.push_back(literal('.'));
      } else if (c == '*') {
        if (!star()) return std::nullopt;
      } else if (c == '?' || c == '[') {
        return std::nullopt;
      } else if (c == '/') {
        set_start_dir();
        current_.push_back(piece(Kind::kSepOneOrMore, kSepOneOrMore));
        consume_path_sep();
      } else if (c == '\\') {
        if (i_ >= p_.size()) return std::nullopt;
        const char escaped = p_[i_];
        if (escaped == '/') return std::nullopt;
        // An escaped dot is a dot, read again by the next turn (wcmatch skips the state update).
        if (escaped == '.') continue;
        ++i_;
        current_.push_back(literal(escaped));
      } else {
        current_.push_back(literal(c));
      }
      update_dir_state();
    }
    current_.push_back(piece(Kind::kPathTrail, kPathTrail));
    return std::move(current_);
  }

 private:
  void set_after_start() {
    after_start_ = true;
    dir_start_ = false;
  }
  void set_start_dir() {
    dir_start_ = true;
    after_start_ = false;
  }
  void reset_dir_track() { dir_start_ = after_start_ = false; }
  void update_dir_state() {
    if (dir_start_ && !after_start_) {
      set_after_start();
    } else if (!dir_start_ && after_start_) {
      reset_dir_track();
    }
  }
  void consume_path_sep() {
    while (i_ < p_.size() && p_[i_] == '/') ++i_;
  }

  // WcParse._handle_star; false where the pattern leaves the forms translated here.
  bool star() {
    Piece value = after_start_ ? piece(Kind::kPathStarNoDotDir, kPathStarNoDotDir)
                               : piece(Kind::kPathStar, kPathStar);
    bool globstar = false;
    if (after_start_ && i_ < p_.size() && p_[i_] == '*') {
      ++i_;
      const std::size_t index = i_;
      if (i_ >= p_.size()) {
        globstar = true;
      } else {
        const char c = p_[i_++];
        if (c == '\\') return false;
        if (c == '/') globstar = true;
        if (!globstar) i_ = index;
      }
    }
    if (after_start_ && !globstar) {
      current_.push_back(piece(Kind::kNeedChar, kNeedChar));
      while (i_ < p_.size() && p_[i_] == '*') ++i_;
    }
    reset_dir_track();
    if (globstar) {
      if (current_.back().kind != Kind::kGlobstarDiv) {
        if (current_.back().kind == Kind::kNothing) {
          current_.back() = piece(Kind::kGlobstar, kGlobstar);
        } else {
          current_.back() = piece(Kind::kNeedSep, kNeedSep);
          current_.push_back(piece(Kind::kGlobstar, kGlobstar));
        }
        consume_path_sep();
        current_.push_back(piece(Kind::kGlobstarDiv, kGlobstarDiv));
      }
      set_start_dir();
    } else {
      current_.push_back(std::move(value));
    }
    return true;
  }

  std::string_view p_;
  std::size_t i_ = 0;
  bool dir_start_ = false;
  bool after_start_ = false;
  Expression current_{Piece{}};
};

}  // namespace

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (std::string_view("-!~*?()[]|{}").find(c) != std::string_view::npos) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<Expression> parse(std::string_view pattern) {
  // wcmatch reads a lone backslash as an empty pattern, which matches the empty path only.
  if (pattern.empty() || pattern == "\\") return Expression{};
  return Parser(pattern).parse();
}

std::string text(const Expression& expression) {
  std::string out = "^(?s:";
  for (const Piece& each : expression) out += each.text;
  out += ")$";
  return out;
}

std::optional<std::string> translate(std::string_view pattern) {
  std::optional<Expression> expression = parse(pattern);
  if (!expression) return std::nullopt;
  return text(*expression);
}

namespace {

// re.fullmatch of an expression's text, piece by piece over the path's UTF-8 bytes: a piece
// reads a byte as the expression reads a character (only "/", "." and a final newline are
// special, and a literal starts on a character's first byte), so the answers are the same. Each
// (piece, position) is judged once.
class Matcher {
 public:
  Matcher(const Expression& expression, std::string_view path)
      : e_(expression), s_(path), known_((e_.size() + 1) * (s_.size() + 1), kUnknown) {}

  bool from(std::size_t i, std::size_t p) {
    if (i == e_.size()) return p == s_.size();
    std::int8_t& known = known_[i * (s_.size() + 1) + p];
    if (known == kUnknown) known = judge(i, p) ? kYes : kNo;
    return known == kYes;
  }

 private:
  static constexpr std::int8_t kUnknown = -1, kNo = 0, kYes = 1;

  bool slash_at(std::size_t p) const { return p < s_.size() && s_[p] == '/'; }
  // `$`: at the end, or before a newline that ends the text.
  bool end_at(std::size_t p) const {
    return p == s_.size() || (p + 1 == s_.size() && s_[p] == '\n');
  }
  // `(?:\.{1,2})(?:$|[/])`: a directory named "." or "..".
  bool dot_dir_at(std::size_t p) const {
    if (p >= s_.size() || s_[p] != '.') return false;
    if (end_at(p + 1) || slash_at(p + 1)) return true;
    return p + 1 < s_.size() && s_[p + 1] == '.' && (end_at(p + 2) || slash_at(p + 2));
  }

  bool judge(std::size_t i, std::size_t p) {
    const Piece& each = e_[i];
    const std::size_t n = s_.size();
    switch (each.kind) {
      case Kind::kNothing:
        return from(i + 1, p);
      case Kind::kLiteral:
        return s_.substr(p).substr(0, each.literal.size()) == each.literal &&
               from(i + 1, p + each.literal.size());
      case Kind::kSepOneOrMore:
        for (std::size_t q = p; slash_at(q); ++q) {
          if (from(i + 1, q + 1)) return true;
        }
        return false;
      case Kind::kPathTrail:
        for (std::size_t q = p;; ++q) {
          if (from(i + 1, q)) return true;
          if (!slash_at(q)) return false;
        }
      case Kind::kPathStarNoDotDir:
        if (dot_dir_at(p)) return false;
        [[fallthrough]];
      case Kind::kPathStar:
        for (std::size_t q = p;; ++q) {
          if (from(i + 1, q)) return true;
          if (q >= n || s_[q] == '/') return false;
        }
      case Kind::kGlobstar:
        // Any characters, but never past the start of a "." or ".." directory.
        for (std::size_t q = p;; ++q) {
          if (from(i + 1, q)) return true;
          if (q >= n || (s_[q] == '/' && dot_dir_at(q + 1)) || (q == 0 && dot_dir_at(0))) {
            return false;
          }
        }
      case Kind::kGlobstarDiv: {
        // Repeats of `^`, `$` or one "/": the position itself at the start or the end, or past
        // one or more separators.
        if ((p == 0 || end_at(p)) && from(i + 1, p)) return true;
        for (std::size_t q = p; slash_at(q); ++q) {
          if (from(i + 1, q + 1)) return true;
        }
        return false;
      }
      case Kind::kNeedChar:
        return p < n && s_[p] != '/' && from(i + 1, p);
      case Kind::kNeedSep:
        return slash_at(p) && from(i + 1, p);
    }
    return false;
  }

  const Expression& e_;
  std::string_view s_;
  std::vector<std::int8_t> known_;
};

}  // namespace

bool full_match(const Expression& expression, std::string_view path) {
  return Matcher(expression, path).from(0, 0);
}

}  // namespace vessik::core::glob_translation
