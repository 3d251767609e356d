// The engine's developer switches, read at the moment of use. Their values are fixed in the
// engine and all off for users.
#pragma once

#include <optional>

namespace vessik::diagnostics {

enum class TestKind { Unit, Integr, E2e, Cluster };

struct DebugSwitches {
  // The kind of the engine's own test run; none in an ordinary run.
  std::optional<TestKind> test_kind;
  // Identifiers and paths in log and report texts are shown as they are, not as display names.
  std::optional<bool> plain_names;
  // Seconds that the orderly exit sleeps first; none for no delay.
  std::optional<double> exit_delay;
};

// A new record with every switch at its current value.
DebugSwitches debug_switches();

}  // namespace vessik::diagnostics
