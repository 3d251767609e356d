#include "vessik/core/glob_translation.h"

#include <string_view>
#include <vector>

namespace vessik::core::glob_translation {

namespace {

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

// wcmatch's WcParse.root for the flags PATHNAME | GLOBSTAR | DOTMATCH, step by step. Bytes of a
// UTF-8 sequence are literal characters alike: re.escape leaves them as they are, and after the
// first byte of a character the directory state is reset either way.
class Parser {
 public:
  explicit Parser(std::string_view pattern) : p_(pattern) {}

  std::optional<std::string> parse() {
    set_after_start();
    while (i_ < p_.size()) {
      const char c = p_[i_++];
      if (c == '.') {
        current_.emplace_back("\\.");
      } else if (c == '*') {
        if (!star()) return std::nullopt;
      } else if (c == '?' || c == '[') {
        return std::nullopt;
      } else if (c == '/') {
        set_start_dir();
        current_.emplace_back(kSepOneOrMore);
        consume_path_sep();
      } else if (c == '\\') {
        if (i_ >= p_.size()) return std::nullopt;
        const char escaped = p_[i_];
        if (escaped == '/') return std::nullopt;
        // An escaped dot is a dot, read again by the next turn (wcmatch skips the state update).
        if (escaped == '.') continue;
        ++i_;
        current_.push_back(escaped == '\\' ? std::string("\\\\") : re_escape(escaped));
      } else {
        current_.push_back(re_escape(c));
      }
      update_dir_state();
    }
    current_.emplace_back(kPathTrail);
    std::string out = "^(?s:";
    for (const auto& piece : current_) out += piece;
    out += ")$";
    return out;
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
    std::string value(after_start_ ? kPathStarNoDotDir : kPathStar);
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
      value = std::string(kNeedChar) + value;
      while (i_ < p_.size() && p_[i_] == '*') ++i_;
    }
    reset_dir_track();
    if (globstar) {
      if (current_.back() != kGlobstarDiv) {
        if (current_.back().empty()) {
          current_.back() = kGlobstar;
        } else {
          current_.back() = kNeedSep;
          current_.emplace_back(kGlobstar);
        }
        consume_path_sep();
        current_.emplace_back(kGlobstarDiv);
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
  std::vector<std::string> current_{std::string()};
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

std::optional<std::string> translate(std::string_view pattern) {
  // wcmatch reads a lone backslash as an empty pattern, which matches the empty path only.
  if (pattern.empty() || pattern == "\\") return std::string("^(?s:)$");
  return Parser(pattern).parse();
}

}  // namespace vessik::core::glob_translation
