/*
 * Gives Python a readable snapshot of the engine's developer switches. Initialisation builds three
 * classes and stores them in the module state, and each call of the exposed function then copies
 * the current C++ values into a new record. Values flow one way only: setting an attribute in
 * Python changes no C++ switch. The nested `dev` record is a single object shared by all records,
 * so a new call also changes what earlier records show there. The class handles are null until
 * initialisation has run, so it has to come before everything else.
 */
#include "vessik/diagnostics/debug_switches.h"

#include "vessik/base/engine_state.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::diagnostics {

namespace {

using base::DebugSwitches;
using base::DevSwitches;

// The module's Python objects, resolved when it initialises (kept for the life of the process).
struct State {
  // Each handle owns one reference, released from the builder and never dropped.
  py::handle test_kind_type;
  py::handle dev_switches_type;
  py::handle debug_switches_type;
};
State& state() { return base::engine_state<State>(); }

// An unset switch becomes None, while one that is set to false becomes False, so Python can tell
// "not given" from "off". A test with `is None` is needed to see the difference.
template <typename T>
py::object optional_value(const std::optional<T>& value) {
  if (!value) return py::none();
  return py::cast(*value);
}

// Only the optional itself is tested, so a text that is set but empty does not turn into None.
py::object optional_text(const std::optional<std::string>& value) {
  if (!value) return py::none();
  return text_of_utf8(*value);
}

// A new DebugSwitches record with the current values; the shared dev record is refilled.
py::object switches_record() {
  // A copy is taken, so that all attributes below come from one reading of the switches.
  const DebugSwitches values = base::debug_switches();
  py::object record = py::reinterpret_borrow<py::object>(state().debug_switches_type)();
  record.attr("test_kind") = values.test_kind ? test_kind_member(*values.test_kind) : py::none();
  record.attr("log_to_console") = optional_value(values.log_to_console);
  record.attr("debug") = optional_value(values.debug);
  record.attr("plain_names") = optional_value(values.plain_names);
  // The one plain bool among the switches: it is never None, which is why its annotation below is
  // bool and not Optional.
  record.attr("debug_log") = py::bool_(values.debug_log);
  record.attr("exit_delay") = optional_value(values.exit_delay);

  const DevSwitches& dev = values.dev;
  // Read from the class, not from the new record, so this is the same object every time. With a =
  // debug_switches() and a later b = debug_switches(), a.dev is b.dev and shows the later values,
  // while a.debug keeps the earlier one.
  py::object shared = state().debug_switches_type.attr("dev");
  shared.attr("attach_debugger") = optional_value(dev.attach_debugger);
  shared.attr("debugger_port") = optional_value(dev.debugger_port);
  shared.attr("peekhold_port") = optional_value(dev.peekhold_port);
  shared.attr("start_peekhold") = optional_value(dev.start_peekhold);
  shared.attr("peekhold_timeout") = optional_value(dev.peekhold_timeout);
  shared.attr("log_file") = optional_text(dev.log_file);
  shared.attr("fail_source_processing") = optional_value(dev.fail_source_processing);
  shared.attr("fail_injection") = optional_value(dev.fail_injection);
  shared.attr("fail_startup") = optional_value(dev.fail_startup);
  shared.attr("fail_reload") = optional_value(dev.fail_reload);
  shared.attr("fail_frame_reload") = optional_value(dev.fail_frame_reload);
  shared.attr("full_reload_pause") = optional_value(dev.full_reload_pause);
  return record;
}

}  // namespace

py::handle test_kind_class() { return state().test_kind_type; }

// Calls the Enum class with a value, which looks up the existing member: "unit" gives
// TestKind.UNIT. A text that no member has raises ValueError, so the strings of
// base::test_kind_value and those in init_debug_switches must agree.
py::object test_kind_member(TestKind kind) {
  return py::reinterpret_borrow<py::object>(state().test_kind_type)(
      py::str(base::test_kind_value(kind)));
}

void init_debug_switches(py::module_& m) {
  py::object typing = py::module_::import("typing");
  py::object optional = typing.attr("Optional");
  // The type of a throwaway bool object is bool itself, so this is Optional[bool]; the next two
  // lines give Optional[float] and Optional[int] likewise.
  py::object flag = optional[py::type::of(py::bool_())];
  py::object number = optional[py::type::of(py::float_())];
  py::object port = optional[py::type::of(py::int_())];

  state().test_kind_type =
      PyClass(m, "TestKind", py::make_tuple(py::module_::import("enum").attr("Enum")))
          .doc("The kinds of the engine's own automated test runs.")
          .attr("UNIT", py::str("unit"))
          .attr("INTEGR", py::str("integr"))
          .attr("E2E", py::str("e2e"))
          .attr("CLUSTER", py::str("cluster"))
          .build()
          .release();

  // Only annotations are declared here; the values are set by switches_record, so a new switch
  // needs a line in both places.
  state().dev_switches_type =
      PyClass(m, "DevSwitches")
          .doc("The switches of the test harness, the log file and the injected faults.")
          .annotate("attach_debugger", flag)
          .annotate("debugger_port", port)
          .annotate("peekhold_port", port)
          .annotate("start_peekhold", flag)
          .annotate("peekhold_timeout", number)
          .annotate("log_file", optional[py::type::of(py::str())])
          .annotate("fail_source_processing", flag)
          .annotate("fail_injection", flag)
          .annotate("fail_startup", flag)
          .annotate("fail_reload", flag)
          .annotate("fail_frame_reload", flag)
          .annotate("full_reload_pause", number)
          .build()
          .release();

  // Has to be built last: it uses the TestKind class in an annotation and calls the DevSwitches
  // class to make the shared `dev` object.
  state().debug_switches_type =
      PyClass(m, "DebugSwitches")
          .doc("The engine's developer switches; every record shares one DevSwitches as `dev`.")
          .annotate("test_kind", optional[state().test_kind_type])
          .annotate("log_to_console", flag)
          .annotate("debug", flag)
          .annotate("plain_names", flag)
          .annotate("debug_log", py::type::of(py::bool_()))
          .annotate("exit_delay", number)
          .attr("dev", py::reinterpret_borrow<py::object>(state().dev_switches_type)())
          .build()
          .release();

  m.def("debug_switches", &switches_record,
        "A new DebugSwitches record with every switch at its value; the shared `dev` record is "
        "set to its values again.");
}

}  // namespace vessik::diagnostics
