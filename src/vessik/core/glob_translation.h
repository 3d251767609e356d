// The source watcher's globs as regular expressions, without importing wcmatch: its import
// compiles a few dozen expressions of its own, a tenth of the engine's start. For the globs the
// watcher is given in practice (names, `*`, `**`, escapes of single characters) the translation
// here gives the very text that wcmatch.glob.translate gives under GLOBSTAR | DOTGLOB on a POSIX
// system; any other glob is left to wcmatch.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vessik::core::glob_translation {

// One piece of a translated glob's expression, in the order of its text.
struct Piece {
  enum class Kind {
    kNothing,           // the empty text that the expression starts with
    kLiteral,           // `literal` itself
    kSepOneOrMore,      // one or more separators
    kPathTrail,         // any number of separators
    kPathStar,          // any characters but the separator
    kPathStarNoDotDir,  // the same, but not a "." or ".." directory
    kGlobstar,          // any characters, but not into a "." or ".." directory
    kGlobstarDiv,       // separators, or nothing at the start or the end
    kNeedChar,          // a character other than the separator follows
    kNeedSep,           // a separator follows
  };
  Kind kind = Kind::kNothing;
  std::string text;     // the piece's regular expression, as wcmatch writes it
  std::string literal;  // kLiteral: the bytes it matches
};
using Expression = std::vector<Piece>;

// wcmatch.glob.escape on a POSIX system: backslashes doubled, then each of -!~*?()[]|{} escaped.
std::string escape(std::string_view text);

// wcmatch.glob.translate(pattern, flags=GLOBSTAR | DOTGLOB)'s expression for `pattern` (UTF-8),
// or nothing when the pattern holds a form translated here too rarely to be worth it: `?`, a
// character set `[...]`, an escaped separator or a backslash that escapes nothing.
std::optional<std::string> translate(std::string_view pattern);

// The pieces of that expression, for the same patterns.
std::optional<Expression> parse(std::string_view pattern);

// The expression's text, as `translate` gives it.
std::string text(const Expression& expression);

// Whether re.fullmatch(text(expression), path) matches, for a UTF-8 path, without the `re`
// module.
bool full_match(const Expression& expression, std::string_view path);

}  // namespace vessik::core::glob_translation
