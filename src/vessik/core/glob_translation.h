// The source watcher's globs as regular expressions, without importing wcmatch: its import
// compiles a few dozen expressions of its own, a tenth of the engine's start. For the globs the
// watcher is given in practice (names, `*`, `**`, escapes of single characters) the translation
// here gives the very text that wcmatch.glob.translate gives under GLOBSTAR | DOTGLOB on a POSIX
// system; any other glob is left to wcmatch.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vessik::core::glob_translation {

// wcmatch.glob.escape on a POSIX system: backslashes doubled, then each of -!~*?()[]|{} escaped.
std::string escape(std::string_view text);

// wcmatch.glob.translate(pattern, flags=GLOBSTAR | DOTGLOB)'s expression for `pattern` (UTF-8),
// or nothing when the pattern holds a form translated here too rarely to be worth it: `?`, a
// character set `[...]`, an escaped separator or a backslash that escapes nothing.
std::optional<std::string> translate(std::string_view pattern);

}  // namespace vessik::core::glob_translation
