#include "vessik/base/switch_values.h"

#include <atomic>

namespace vessik::base {

namespace {

// The values that replace the fixed ones in the engine's own tests; null in every other run.
// A replaced record is never freed, so that a reader on another thread never sees it vanish.
std::atomic<const DebugSwitches*> replaced{nullptr};

}  // namespace

DebugSwitches debug_switches() {
  if (const DebugSwitches* values = replaced.load(std::memory_order_acquire)) return *values;
  return DebugSwitches{};
}

const char* test_kind_value(TestKind kind) {
  switch (kind) {
    case TestKind::Unit:
      return "unit";
    case TestKind::Integr:
      return "integr";
    case TestKind::E2e:
      return "e2e";
    case TestKind::Cluster:
      return "cluster";
  }
  return "unit";
}

namespace testing {

void set_debug_switches(const DebugSwitches& values) {
  replaced.store(new DebugSwitches(values), std::memory_order_release);
}

void reset_debug_switches() { replaced.store(nullptr, std::memory_order_release); }

}  // namespace testing

}  // namespace vessik::base
