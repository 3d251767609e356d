// tovarin.vessik.support.source_text: helpers that work on the lines of Python source text
// without tokenizing or parsing it: bracket depth, first indentation, indentation that leaves
// multi-line string values alone, and flattening of multi-line strings into one-line pieces.
//
// Texts are UTF-8 (lone surrogates in their three-byte form, as utf8_text makes them). Line
// boundaries and white space are those of the interpreter's text type, Unicode ones included.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vessik::support::source_text {

namespace py = pybind11;

// The code point that starts at text[i] and the number of bytes it takes. A byte that does not
// start a complete UTF-8 sequence counts as one unit (U+FFFD), neither white space nor a line end.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t i);
// White space as str.isspace sees it.
bool is_space(char32_t c);

// The nesting depth of one kind of bracket in a stream of token texts. The depth is never
// clamped: more closers than openers make it negative.
struct BracketCounter {
  std::string opener;
  std::string closer;
  std::int64_t depth = 0;

  // Raises the depth on the opener, else lowers it on the closer; other texts change nothing.
  void feed(std::string_view text);
  bool is_closed() const { return depth == 0; }
};

// Follows the strings of one triple-quote delimiter over a run of lines. `inline_open` is set
// exactly while the following lines continue a string that opened in the middle of a line;
// `block_open` while a string that opened at the start of a line is open.
struct StringState {
  std::string delimiter;  // not empty
  bool inline_open = false;
  bool block_open = false;

  // Advances the state over one line.
  void update(std::string_view line);
};

// The lines of a text, split where the interpreter's str.splitlines splits; with `keep_ends`
// each line keeps its line end.
std::vector<std::string_view> split_lines(std::string_view text, bool keep_ends);

// The leading white space of the first line that is not blank; empty when there is none.
std::string first_indent(std::string_view text);

// Each line with `prefix` in front, except the lines that continue a triple-quoted string that
// opened in the middle of an earlier line. No lines give a list holding `prefix` alone.
std::vector<std::string> indent_lines(const std::vector<std::string>& lines,
                                      std::string_view prefix);
// indent_lines over the lines of `text` (line ends kept), joined again.
std::string indent_text(std::string_view text, std::string_view prefix);

// Rewrites every triple-quoted string that opens in the middle of a line and runs over several
// lines into a parenthesised run of one-line triple-quoted strings, one per line, so that the
// number of lines stays the same and the string's value no longer depends on its indentation.
void flatten_multiline_strings(std::vector<std::string>& lines);

// The number of code points of a UTF-8 text.
std::size_t code_points(std::string_view text);
// Without white space (as str.isspace sees it) at the end, at the start, or at both ends.
std::string_view rstrip(std::string_view text);
std::string_view lstrip(std::string_view text);
std::string_view strip(std::string_view text);
// Lines first..last (1-based, both included) joined; out-of-range numbers give fewer lines.
std::string join_lines(const std::vector<std::string>& lines, std::int64_t first,
                       std::int64_t last);
// textwrap.dedent: the common leading white space removed, blank lines reduced to their end.
std::string dedent(std::string_view text);

void init(py::module_& m);

}  // namespace vessik::support::source_text
