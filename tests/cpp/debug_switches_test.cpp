#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vessik/base/switch_values.h"

namespace vessik::base {
namespace {

TEST(DebugSwitches, EverySwitchIsOffAsFixed) {
  const DebugSwitches switches = debug_switches();
  EXPECT_FALSE(switches.test_kind.has_value());
  EXPECT_FALSE(switches.log_to_console || switches.debug || switches.plain_names);
  EXPECT_FALSE(switches.debug_log);
  EXPECT_FALSE(switches.exit_delay.has_value());
  const DevSwitches& dev = switches.dev;
  EXPECT_FALSE(dev.attach_debugger || dev.debugger_port || dev.peekhold_port ||
               dev.start_peekhold || dev.peekhold_timeout || dev.log_file ||
               dev.fail_source_processing || dev.fail_injection || dev.fail_startup ||
               dev.fail_reload || dev.fail_frame_reload || dev.full_reload_pause);
}

TEST(DebugSwitches, SetMeansATrueValue) {
  EXPECT_FALSE(is_set(std::optional<bool>{}));
  EXPECT_FALSE(is_set(std::optional<bool>{false}));
  EXPECT_TRUE(is_set(std::optional<bool>{true}));
  EXPECT_FALSE(is_set(std::optional<double>{0.0}));
  EXPECT_TRUE(is_set(std::optional<double>{0.5}));
  EXPECT_FALSE(is_set(std::optional<int>{0}));
  EXPECT_FALSE(is_set(std::optional<std::string>{""}));
  EXPECT_TRUE(is_set(std::optional<std::string>{"engine.log"}));
  EXPECT_TRUE(is_set(std::optional<TestKind>{TestKind::Unit}));
}

TEST(DebugSwitches, TestsReplaceTheValuesUntilTheyReset) {
  DebugSwitches wanted;
  wanted.test_kind = TestKind::Cluster;
  wanted.exit_delay = 0.0;
  wanted.dev.log_file = "engine.log";
  testing::set_debug_switches(wanted);
  EXPECT_EQ(debug_switches().test_kind, TestKind::Cluster);
  EXPECT_EQ(debug_switches().exit_delay, 0.0);  // set, though zero
  EXPECT_EQ(debug_switches().dev.log_file, "engine.log");
  testing::reset_debug_switches();
  EXPECT_FALSE(debug_switches().test_kind.has_value());
  EXPECT_FALSE(debug_switches().dev.log_file.has_value());
}

TEST(DebugSwitches, KindTexts) {
  EXPECT_STREQ(test_kind_value(TestKind::Unit), "unit");
  EXPECT_STREQ(test_kind_value(TestKind::Integr), "integr");
  EXPECT_STREQ(test_kind_value(TestKind::E2e), "e2e");
  EXPECT_STREQ(test_kind_value(TestKind::Cluster), "cluster");
}

}  // namespace
}  // namespace vessik::base
