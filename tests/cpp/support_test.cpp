// Interpreter-free parts of the runtime support: colours, the banner, the platform table and
// the word list.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <set>
#include <string>

#include "vessik/base/platform.h"
#include "vessik/base/product.h"
#include "vessik/support/colors.h"
#include "vessik/support/word_lists.h"

namespace vessik::support {
namespace {

// Compares the support helpers' results with literal values: the exact bytes of coloured text and
// banners, and chosen positions in the signal table and the word list. The tests only call
// functions and read what they return, so they share no state of their own and need no order.
// Because the table checks go by index, moving an entry can fail them even when the contents stay
// the same.
TEST(Colors, FramesTextInTrueColourAndFullReset) {
  EXPECT_EQ(colors::colorize("abc", {255, 114, 0}), "\x1b[38;2;255;114;0mabc\x1b[0m");
  EXPECT_EQ(colors::colorize("", {0, 0, 0}), "\x1b[38;2;0;0;0m\x1b[0m");
  EXPECT_EQ(colors::colorize("a\nb", colors::kRed), "\x1b[38;2;255;0;0ma\nb\x1b[0m");
}

TEST(Banner, BarsAreExactlyAsLongAsTheTextLine) {
  // "Tovarin 1.2.3" has 7 + 1 + 5 = 13 characters, hence 13 squares in each bar.
  const std::string bar13 = [] {
    std::string bar;
    for (int i = 0; i < 13; ++i) bar += "\u25a0";
    return bar;
  }();
  EXPECT_EQ(base::make_banner("1.2.3"), bar13 + "\nTovarin 1.2.3\n" + bar13);

  // Bars count characters, not bytes, and follow a longer version.
  std::string banner = base::make_banner("10.20.30-rc1");
  auto first_break = banner.find('\n');
  auto last_break = banner.rfind('\n');
  EXPECT_EQ(banner.substr(first_break + 1, last_break - first_break - 1), "Tovarin 10.20.30-rc1");
  // The text has 7 + 1 + 12 = 20 characters. `size()` counts bytes and a square takes several of
  // them, so the expected length is the bytes of one square times 20.
  EXPECT_EQ(banner.substr(0, first_break).size(), std::string("\u25a0").size() * 20);
  EXPECT_EQ(std::count(banner.begin(), banner.end(), '\n'), 2);
}

TEST(Banner, MarginIndentsTheTextAndWidensTheBars) {
  std::string banner = base::make_banner("1", 2);
  auto first_break = banner.find('\n');
  // The margin counts on both sides of the bar's length: 2 + 9 + 2 = 13 for "Tovarin 1". The text
  // line itself gets only the two leading spaces, with none after it.
  EXPECT_EQ(banner.substr(0, first_break).size(), std::string("\u25a0").size() * 13);
  EXPECT_NE(banner.find("\n  Tovarin 1\n"), std::string::npos);
}

TEST(PlatformInfo, LinuxBuildHandlesItsFifteenSignals) {
  EXPECT_EQ(base::get_platform(), base::kPlatformLinux);
  EXPECT_EQ(base::path_separator(), '/');
  const auto& table = base::signals();
  ASSERT_EQ(table.size(), 15u);
  EXPECT_EQ(table.front(), SIGRTMIN);
  EXPECT_EQ(table.back(), SIGTERM);
  EXPECT_EQ(table[4], SIGINT);
}

TEST(WordLists, FoodWordsFirstThenTheFixedFurtherWords) {
  const auto& words = word_lists::words();
  ASSERT_EQ(words.size(), 2020u);
  EXPECT_EQ(words[0], "cakeshop");
  // Indexes 19 and 20 straddle the border between the two parts: 20 words come first, and 2000
  // more make 2020.
  EXPECT_EQ(words[19], "gin");
  EXPECT_EQ(words[20], "censoriously");
  EXPECT_EQ(words[29], "cottage");
  EXPECT_EQ(words[2018], "seemliest");
  EXPECT_EQ(words[2019], "allegiances");
}

TEST(WordLists, EveryWordIsLowerCaseLettersAndDistinct) {
  const auto& words = word_lists::words();
  std::set<std::string_view> distinct(words.begin(), words.end());
  // The set drops repeats, so equal sizes mean that no word occurs twice.
  EXPECT_EQ(distinct.size(), words.size());
  for (auto word : words) {
    EXPECT_GE(word.size(), 1u);
    EXPECT_LE(word.size(), 18u);
    EXPECT_TRUE(std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
        << word;
  }
}

}  // namespace
}  // namespace vessik::support
