/*
 * Builds the banner as a title line between two bars whose length is counted in characters rather
 * than bytes.
 */
#include "vessik/base/product.h"

namespace vessik::base {

namespace {

constexpr std::string_view kBarCharacter = "\u25a0";  // ■

std::size_t code_points(std::string_view utf8) {
  std::size_t count = 0;
  // UTF-8 continuation bytes look like 10xxxxxx; leaving them out counts each character once.
  for (unsigned char c : utf8) count += (c & 0xC0) != 0x80;
  return count;
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view strip(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string make_banner(std::string_view version, int margin) {
  std::string line = "Tovarin " + std::string(version);
  std::string bar;
  // Version "1.2" with margin 2 gives 11 + 4 = 15 bar characters.
  for (std::size_t i = 0, n = code_points(line) + 2 * margin; i < n; ++i) bar += kBarCharacter;
  std::string text = "\n" + bar + "\n" + std::string(margin, ' ') + line + "\n" + bar + "\n";
  return std::string(strip(text));
}

}  // namespace vessik::base
