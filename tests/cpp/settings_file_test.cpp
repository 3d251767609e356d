// How values are written between the double quotes of a settings-file line.
#include <gtest/gtest.h>

#include "vessik/settings_library/vars.h"

namespace vessik::settings_library::vars {
namespace {

TEST(SettingsFile, QuotesWhatAShellWouldInterpret) {
  struct Case {
    std::string_view value;
    std::string_view written;
  };
  const Case cases[] = {
      {"True", "True"},
      {"", ""},
      {"a b", "a b"},
      {R"(C:\dir)", R"(C:\\dir)"},
      {R"(say "hi")", R"(say \"hi\")"},
      {"$HOME", R"(\$HOME)"},
      {"`id`", R"(\`id\`)"},
      {"it's", "it's"},
  };
  for (const auto& c : cases) {
    auto quoted = quote_for_settings_file(c.value);
    ASSERT_TRUE(quoted.has_value()) << c.value;
    EXPECT_EQ(*quoted, c.written) << c.value;
  }
}

TEST(SettingsFile, RefusesLineBreaks) {
  EXPECT_FALSE(quote_for_settings_file("a\nb").has_value());
  EXPECT_FALSE(quote_for_settings_file("a\r").has_value());
}

}  // namespace
}  // namespace vessik::settings_library::vars
