/*
 * Cuts source lines into top-level statements without parsing them, carrying the state of strings,
 * brackets, backslashes and decorators from line to line. Where a boundary is in doubt split
 * returns nullopt instead of guessing; text_of turns a segment back into text. Segments hold
 * inclusive line numbers that count from 1.
 */
#include "vessik/source_model/statement_split.h"

#include <string_view>

namespace vessik::source_model::statement_split {

namespace {

bool identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// A clause that continues the compound statement above it, at the start of `rest`.
bool continues_compound(std::string_view rest) {
  for (std::string_view word : {"else", "elif", "except", "finally"}) {
    // The character after the word must end it: "else:" continues the statement above, while
    // "elsewhere = 1" starts a new one.
    if (rest.starts_with(word) && (rest.size() == word.size() || !identifier_char(rest[word.size()]))) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Indented lines, continuing clauses and the line after a decorator extend the last segment. "@d",
// "def f():" and "  return 1" thus give one segment, 1 to 3.
std::optional<std::vector<Segment>> split(const Lines& lines) {
  std::vector<Segment> segments;
  char quote = 0;          // the open string's quote character
  bool triple = false;     // the open string is triple-quoted
  long depth = 0;          // open brackets
  bool continued = false;  // the line before ended in a backslash
  bool decorator = false;  // the current statement has only decorators so far
  bool top_logical = false;  // the current logical line starts at column 0
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const std::string& line = lines[index];
    const long number = static_cast<long>(index) + 1;
    // A line inside an open string belongs to the statement even when it is blank.
    bool has_token = quote != 0;
    std::size_t i = 0;
    if (quote == 0 && depth == 0 && !continued) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      if (i < line.size() && line[i] == '\f') return std::nullopt;
      // Blank and comment lines leave last_line alone, so those after a statement stay outside its
      // segment unless more of the statement follows.
      if (i == line.size() || line[i] == '#' || line[i] == '\n' || line[i] == '\r') continue;
      const bool indented = i > 0;
      std::string_view rest(line.data() + i, line.size() - i);
      if (indented) {
        if (segments.empty() || decorator) return std::nullopt;
      } else if (continues_compound(rest) || decorator) {
        if (segments.empty()) return std::nullopt;
      } else {
        segments.push_back({number, number});
      }
      top_logical = !indented;
      decorator = !indented && rest.front() == '@';
    } else if (segments.empty()) {
      return std::nullopt;
    }
    bool next_continued = false;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      if (quote != 0) {
        if (c == '\\') {
          ++i;
        } else if (c == quote) {
          if (!triple) {
            quote = 0;
          } else if (line.compare(i, 3, std::string(3, quote)) == 0) {
            quote = 0;
            i += 2;
          }
        }
        continue;
      }
      if (c == '#') break;
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') continue;
      has_token = true;
      if (c == '"' || c == '\'') {
        quote = c;
        triple = line.compare(i, 3, std::string(3, c)) == 0;
        if (triple) i += 2;
      } else if (c == '(' || c == '[' || c == '{') {
        ++depth;
      } else if (c == ')' || c == ']' || c == '}') {
        if (--depth < 0) return std::nullopt;
      } else if (c == ';') {
        // A semicolon here could put two top-level statements on one line, which whole-line
        // segments cannot separate. In an indented body it does no harm.
        if (depth == 0 && top_logical) return std::nullopt;
      } else if (c == '\\') {
        std::string_view after(line.data() + i + 1, line.size() - i - 1);
        // Outside a string, a backslash is accepted only as the last character before the line
        // end.
        if (after != "\n" && after != "\r\n" && !after.empty()) return std::nullopt;
        next_continued = true;
        break;
      }
    }
    // A string that is not triple-quoted ends on its line, unless a backslash carries it on.
    if (quote != 0 && !triple && !(line.ends_with("\\\n") || line.ends_with("\\\r\n"))) {
      return std::nullopt;
    }
    continued = next_continued;
    if (has_token) segments.back().last_line = number;
  }
  // Text that ends inside a string, a bracket, a continuation or a bare decorator has no complete
  // last statement.
  if (quote != 0 || depth != 0 || continued || decorator) return std::nullopt;
  return segments;
}

std::string text_of(const Lines& lines, const Segment& segment) {
  std::string text;
  for (long line = segment.first_line; line <= segment.last_line; ++line) {
    text += lines[static_cast<std::size_t>(line - 1)];
  }
  return text;
}

}  // namespace vessik::source_model::statement_split
