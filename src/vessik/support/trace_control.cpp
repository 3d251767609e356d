#include "vessik/support/trace_control.h"

#include <utility>

#include "vessik/base/interpreter.h"
#include "vessik/environ/environ.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::support::runtime_utils {

namespace {

// The Python objects of this part, resolved when the module initialises.
struct State {
  py::handle sys;  // its settrace and gettrace are looked up at each call: a debugger may wrap them
  py::handle string_io;
  py::handle warnings;
  py::handle control;  // trace_control
};
State state;

bool speedups_enabled() { return truthy(environ::env().attr("debugger_speedups")); }

py::object current_trace() { return state.sys.attr("gettrace")(); }

// Whether sys.settrace(None) would change nothing: no trace function on this thread. The engine
// takes tracing off around its own work at every tracked import; without a debugger that is the
// common case, and it costs a settrace, a swap of the standard error and two settings lookups.
bool nothing_to_stop(py::handle function) {
  return function.is_none() && !interpreter::has_trace_function(PyThreadState_Get());
}

// TraceControl.set_trace: only with the debugger speed-ups on.
void control_set_trace(py::handle control, py::handle function) {
  if (nothing_to_stop(function)) return;
  if (truthy(control.attr("speedups_enabled")())) set_trace(function);
}

Bracket control_tracing(py::object control, bool flag) {
  Slot saved = new_slot();
  return Bracket{[=] {
                   *saved = current_trace();
                   control_set_trace(control, flag ? py::object(control.attr("saved_trace"))
                                                   : py::object(py::none()));
                 },
                 [=] {
                   py::object previous = std::move(*saved);
                   control_set_trace(control, previous);
                 }};
}

}  // namespace

void set_trace(py::handle function) {
  if (nothing_to_stop(function)) return;
  py::object saved = sys_attr("stderr");
  set_sys_attr("stderr", state.string_io());
  try {
    state.sys.attr("settrace")(function);
  } catch (...) {
    set_sys_attr("stderr", saved);
    throw;
  }
  set_sys_attr("stderr", saved);
}

Bracket tracing_disabled() {
  Slot saved = new_slot();
  return Bracket{[=] {
                   *saved = current_trace();
                   set_trace(py::none());
                 },
                 [=] {
                   py::object previous = std::move(*saved);
                   set_trace(previous);
                 }};
}

Bracket silence_warnings() {
  Slot saved = new_slot();
  return Bracket{[=] {
                   *saved = state.warnings.attr("warn");
                   state.warnings.attr("warn") = py::cpp_function(
                       [](py::args, py::kwargs) { return py::none(); }, py::name("warn"));
                 },
                 [=] {
                   py::object previous = std::move(*saved);
                   state.warnings.attr("warn") = previous;
                 }};
}

Bracket tracing(bool flag) {
  return control_tracing(py::reinterpret_borrow<py::object>(state.control), flag);
}

py::handle trace_control() { return state.control; }

void bind_trace_control(py::module_& m) {
  state.sys = keep(py::module_::import("sys"));
  state.string_io = keep_import("io", "StringIO");
  state.warnings = keep(py::module_::import("warnings"));

  m.def(
      "set_trace", [](py::object function) { set_trace(function); }, py::arg("function"),
      "sys.settrace without the noise it writes to the standard error.");
  m.def("tracing_disabled", [] { return as_context_manager(tracing_disabled()); });
  m.def("silence_warnings", [] { return as_context_manager(silence_warnings()); });
  state.control =
      py::reinterpret_borrow<py::object>(
          PyClass(m, "TraceControl")
              .doc("Switches the debugger's tracing off and on, remembering its trace function.")
              .attr("saved_trace", py::none())
              .method("speedups_enabled", [](py::object) { return speedups_enabled(); })
              .method(
                  "set_trace",
                  [](py::object self, py::object function) { control_set_trace(self, function); },
                  py::arg("function"))
              .method("stop_tracing", [](py::object self) { self.attr("set_trace")(py::none()); })
              .method("restore_trace",
                      [](py::object self) { self.attr("set_trace")(self.attr("saved_trace")); })
              .method(
                  "save_trace",
                  [](py::object self, py::object function) { self.attr("saved_trace") = function; },
                  py::arg("function"))
              .method(
                  "tracing",
                  [](py::object self, py::object flag) {
                    return as_context_manager(control_tracing(self, truthy(flag)));
                  },
                  py::arg("flag"))
              .build())()
          .release();
  m.attr("trace_control") = state.control;
}

}  // namespace vessik::support::runtime_utils
