// The engine's developer switches, read at the moment of use. Their values are fixed in the engine
// and all off for users; nothing reads them from the environment, a file or the command line.
// Only the engine's own test suite replaces them, through the test-only module
// tovarin.vessik.diagnostics.test_switches. Their Python view is the module
// tovarin.vessik.diagnostics.debug_switches.
#pragma once

#include <optional>
#include <string>

namespace vessik::base {

// The kinds of the engine's own automated test runs.
enum class TestKind { Unit, Integr, E2e, Cluster };

// The switches of the test harness, the log file and the injected faults.
struct DevSwitches {
  std::optional<bool> attach_debugger;     // the test hooks attach the debugger backend at start
  std::optional<int> debugger_port;        // its port; required with attach_debugger
  std::optional<int> peekhold_port;        // the port of the test server
  std::optional<bool> start_peekhold;      // the test hooks start the test server at start
  std::optional<double> peekhold_timeout;  // handed to the test server unchanged
  std::optional<std::string> log_file;     // every record is also written to this file
  std::optional<bool> fail_source_processing;  // preprocessing a source: "Source process error"
  std::optional<bool> fail_injection;          // compiling injected code: "Injection Error"
  std::optional<bool> fail_startup;            // the core's start-up: "Startup error"
  std::optional<bool> fail_reload;             // the end of each hot reload: "Reload error"
  std::optional<bool> fail_frame_reload;    // moving a frame to its handler: "Frame Reload Error"
  std::optional<double> full_reload_pause;  // seconds a full reload sleeps before it ends
};

struct DebugSwitches {
  // The kind of the engine's own test run; none in an ordinary run.
  std::optional<TestKind> test_kind;
  // The log facade's console handler passes records at the facade's level.
  std::optional<bool> log_to_console;
  // Internal errors print their full traceback; the engine's frames stay visible to the debugger.
  std::optional<bool> debug;
  // Identifiers and paths in log and report texts are shown as they are, not as display names.
  std::optional<bool> plain_names;
  // The log facade starts at DEBUG instead of INFO.
  bool debug_log = false;
  // Seconds that the orderly exit sleeps first; none for no delay (0 still sleeps).
  std::optional<double> exit_delay;
  DevSwitches dev;
};

// A switch counts as set when it holds a true value: a present kind, a true flag, a non-empty
// path, a non-zero number.
template <typename T>
bool is_set(const std::optional<T>& value) {
  return value.has_value() && static_cast<bool>(*value);
}
inline bool is_set(const std::optional<std::string>& value) {
  return value.has_value() && !value->empty();
}
inline bool is_set(const std::optional<TestKind>& value) { return value.has_value(); }

// A new record with every switch at its value. Cheap: no lock, no input or output.
DebugSwitches debug_switches();

// The text of a kind ("unit", "integr", "e2e", "cluster").
const char* test_kind_value(TestKind kind);

namespace testing {
// From now on debug_switches returns `values`. For the engine's own tests only.
void set_debug_switches(const DebugSwitches& values);
// Back to the fixed values.
void reset_debug_switches();
}  // namespace testing

}  // namespace vessik::base
