#include "vessik/support/source_text.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::support::source_text {

namespace {

// The byte offsets at which the code points of `text` start.
std::vector<std::size_t> starts_of(std::string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size();) {
    starts.push_back(i);
    i += code_point_at(text, i).second;
  }
  return starts;
}


constexpr std::string_view kDoubleDelimiter = R"(""")";
constexpr std::string_view kSingleDelimiter = "'''";
constexpr std::size_t kDelimiterSize = 3;

// Line ends as str.splitlines sees them (a carriage return and line feed count as one).
bool is_line_end(char32_t c) {
  switch (c) {
    case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E: case 0x85:
    case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

// The byte offset of the first character that is not white space; npos when there is none.
std::size_t first_non_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto [c, size] = code_point_at(text, i);
    if (!is_space(c)) return i;
    i += size;
  }
  return std::string_view::npos;
}

bool is_blank(std::string_view text) { return first_non_space(text) == std::string_view::npos; }

// Occurrences of a non-empty needle, counted without overlap from the left, as str.count does.
std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

bool odd_quotes(std::string_view text) {
  return count(text, "\"") % 2 != 0 || count(text, "'") % 2 != 0;
}

std::string_view without_trailing_line_feeds(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

bool ends_in_prefix_letter(std::string_view text) {
  if (text.empty()) return false;
  char c = text.back();
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// One line of a flattened string: the line's text as a one-line string, with the line break
// that the multi-line string held there written as an escape. A backslash that joined the line
// to the next one held no line break, so it goes, and nothing takes its place.
std::string one_line_piece(std::string_view delimiter, std::string_view content) {
  std::size_t backslashes = 0;
  while (backslashes < content.size() && content[content.size() - 1 - backslashes] == '\\') {
    ++backslashes;
  }
  std::string piece(delimiter);
  if (backslashes % 2 == 0) {
    piece.append(content).append("\\n");
  } else {
    content.remove_suffix(1);
    piece.append(content);
    // A bare quote right in front of the closing delimiter would end the string early.
    if (!content.empty() && content.back() == delimiter.front()) {
      std::size_t escapes = 0;
      while (escapes + 1 < content.size() &&
             content[content.size() - 2 - escapes] == '\\') {
        ++escapes;
      }
      if (escapes % 2 == 0) piece.insert(piece.size() - 1, "\\");
    }
  }
  piece.append(delimiter);
  return piece;
}

}  // namespace

std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {lead, 1};
  std::size_t size = lead >= 0xF0 && lead <= 0xF7   ? 4
                     : lead >= 0xE0 && lead <= 0xEF ? 3
                     : lead >= 0xC0 && lead <= 0xDF ? 2
                                                    : 0;
  if (size == 0 || i + size > text.size()) return {0xFFFD, 1};
  char32_t value = lead & (0x7F >> size);
  for (std::size_t k = 1; k < size; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  return {value, size};
}

bool is_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E:
    case 0x1F: case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

void BracketCounter::feed(std::string_view text) {
  if (text == opener) {
    ++depth;
  } else if (text == closer) {
    --depth;
  }
}

void StringState::update(std::string_view line) {
  const std::string_view d = delimiter;
  const auto idx = line.rfind(d);
  const bool holds = idx != std::string_view::npos;
  if (block_open) {
    if (holds) block_open = false;
    return;
  }
  if (!holds) return;
  const auto before = line.substr(0, idx);
  bool found = count(before, d) % 2 == 0;
  // Outside a string, a delimiter behind an odd number of quotes stands inside a one-line string.
  if (!inline_open && found && odd_quotes(before)) found = false;
  if (!found) return;
  const auto start = first_non_space(line);
  const bool at_line_start = start != std::string_view::npos && line.substr(start).starts_with(d);
  if (at_line_start && !inline_open) {
    block_open = true;
    return;
  }
  // A delimiter at the start of a line while an inline string is open closes that string.
  inline_open = !inline_open;
}

std::vector<std::string_view> split_lines(std::string_view text, bool keep_ends) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto [c, size] = code_point_at(text, i);
    if (!is_line_end(c)) {
      i += size;
      continue;
    }
    std::size_t end = i + size;
    if (c == '\r' && end < text.size() && text[end] == '\n') ++end;
    lines.push_back(text.substr(start, (keep_ends ? end : i) - start));
    start = i = end;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string first_indent(std::string_view text) {
  for (auto line : split_lines(text, false)) {
    auto start = first_non_space(line);
    if (start != std::string_view::npos) return std::string(line.substr(0, start));
  }
  return {};
}

std::vector<std::string> indent_lines(const std::vector<std::string>& lines,
                                      std::string_view prefix) {
  if (lines.empty()) return {std::string(prefix)};
  StringState single{std::string(kSingleDelimiter)};
  StringState double_quoted{std::string(kDoubleDelimiter)};
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const auto& line : lines) {
    if (single.inline_open || double_quoted.inline_open) {
      out.push_back(line);
    } else {
      out.push_back(std::string(prefix) + line);
    }
    single.update(line);
    double_quoted.update(line);
  }
  return out;
}

std::string indent_text(std::string_view text, std::string_view prefix) {
  std::vector<std::string> lines;
  for (auto line : split_lines(text, true)) lines.emplace_back(line);
  std::string out;
  for (const auto& line : indent_lines(lines, prefix)) out += line;
  return out;
}

void flatten_multiline_strings(std::vector<std::string>& lines) {
  constexpr std::string_view kDelimiters[] = {kDoubleDelimiter, kSingleDelimiter};
  std::string_view open;          // the delimiter of the string being rewritten
  std::string_view pass_through;  // the delimiter of a string whose lines stay as they are
  for (auto& line : lines) {
    const std::string_view text = line;
    if (!pass_through.empty()) {
      // Every line of such a string stays as it is, up to the one that holds its delimiter.
      if (text.find(pass_through) != std::string_view::npos) pass_through = {};
      continue;
    }
    bool examined = false;
    for (auto q : kDelimiters) {
      // Inside a string only its own delimiter can end it.
      if (!open.empty() && q != open) continue;
      const auto idx = text.rfind(q);
      if (idx == std::string_view::npos) continue;
      const auto before = text.substr(0, idx);
      if (open.empty() && is_blank(before)) {
        // A string that opens at the start of its line (a docstring) is left alone.
        pass_through = q;
        examined = true;
        break;
      }
      if (count(before, q) % 2 != 0) continue;
      if (open.empty()) {
        if (odd_quotes(before)) continue;
        if (ends_in_prefix_letter(before)) {
          // Raw, byte and formatted strings would change their value if cut into pieces.
          pass_through = q;
          examined = true;
          break;
        }
        // The last delimiter is the one that opens: any in front of it pair up.
        const auto content = without_trailing_line_feeds(text.substr(idx + kDelimiterSize));
        line = std::string(before) + "(" + one_line_piece(q, content) + "\n";
        open = q;
      } else {
        const auto pos = text.find(open);
        const auto content = without_trailing_line_feeds(text.substr(0, pos));
        std::string closed = content.empty()
                                 ? std::string(")")
                                 : std::string(open) + std::string(content) + std::string(open) + ")";
        line = closed + std::string(text.substr(pos + kDelimiterSize));
        open = {};
      }
      examined = true;
      break;
    }
    if (!examined && !open.empty()) {
      line = one_line_piece(open, without_trailing_line_feeds(text)) + "\n";
    }
  }
}

std::size_t code_points(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;  // one byte each
  std::size_t count = i;
  for (; i < text.size(); ++count) i += code_point_at(text, i).second;
  return count;
}

std::string_view rstrip(std::string_view text) {
  auto starts = starts_of(text);
  std::size_t end = text.size();
  for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
    if (!is_space(code_point_at(text, *it).first)) break;
    end = *it;
  }
  return text.substr(0, end);
}

std::string_view lstrip(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto [c, size] = code_point_at(text, i);
    if (!is_space(c)) break;
    i += size;
  }
  return text.substr(i);
}

std::string_view strip(std::string_view text) { return lstrip(rstrip(text)); }

std::string join_lines(const std::vector<std::string>& lines, std::int64_t first, std::int64_t last) {
  std::string result;
  const auto count = static_cast<std::int64_t>(lines.size());
  for (std::int64_t n = std::max<std::int64_t>(first, 1); n <= last && n <= count; ++n) {
    result += lines[static_cast<std::size_t>(n - 1)];
  }
  return result;
}

std::string dedent(std::string_view source) {
  // Lines split after "\n", as textwrap does with its regular expressions.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < source.size()) {
    std::size_t end = source.find('\n', start);
    end = end == std::string_view::npos ? source.size() : end + 1;
    lines.emplace_back(source.substr(start, end - start));
    start = end;
  }
  const auto is_blank = [](std::string_view line) {
    return line.find_first_not_of(" \t\n") == std::string_view::npos;
  };
  std::optional<std::string> margin;
  for (const auto& line : lines) {
    std::string_view body(line);
    if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    if (is_blank(line)) continue;
    std::string indent(body.substr(0, body.find_first_not_of(" \t")));
    if (!margin) {
      margin = indent;
    } else if (indent.starts_with(*margin)) {
      // keeps the margin
    } else if (margin->starts_with(indent)) {
      margin = indent;
    } else {
      std::size_t k = 0;
      while (k < margin->size() && k < indent.size() && (*margin)[k] == indent[k]) ++k;
      margin = margin->substr(0, k);
    }
  }
  std::string result;
  for (const auto& line : lines) {
    if (is_blank(line)) {
      if (!line.empty() && line.back() == '\n') result += '\n';
      continue;
    }
    result += margin ? line.substr(margin->size()) : line;
  }
  return result;
}

}  // namespace vessik::support::source_text
