// Part of tovarin.vessik.support.runtime_utils: control over the interpreter's trace function.
// `trace_control` (a TraceControl) remembers the debugger's trace function, switches tracing off
// for the engine's own work and back on, and changes the trace function only while the debugger
// speed-ups setting is on. The Python bindings are in trace_control_bind.cpp.
#pragma once

#include <pybind11/pybind11.h>

#include "vessik/support/brackets.h"

namespace vessik::support::runtime_utils {

namespace py = pybind11;

// sys.settrace(function) while sys.stderr swallows what is written; sys.stderr is then put back.
void set_trace(py::handle function);
// The calling thread runs with no trace function.
Bracket tracing_disabled();
// warnings.warn does nothing.
Bracket silence_warnings();

// Switches the debugger's tracing off and on, remembering its trace function.
class TraceControl {
 public:
  py::object saved_trace = py::none();  // the debugger's trace function, once saved

  // Whether the setting `debugger_speedups` is on (read at each call).
  static bool speedups_enabled();
  // sys.settrace(function), only with the debugger speed-ups on.
  void set_trace(py::handle function) const;
  void stop_tracing() const { set_trace(py::none()); }
  void restore_trace() const { set_trace(saved_trace); }
  void save_trace(py::handle function) {
    saved_trace = py::reinterpret_borrow<py::object>(function);
  }
  // The saved trace function (flag) or none, and the trace function found put back after.
  Bracket tracing(bool flag) const;
};

// The trace control's `tracing(flag)`: the saved trace function (flag) or none.
Bracket tracing(bool flag);
// The trace control `trace_control`, valid once the module is initialised.
py::handle trace_control();

// Binds TraceControl, `trace_control` and the Python functions of this part.
void bind_trace_control(py::module_& m);

namespace detail {
// The Python objects of this part, set by its binding.
struct TraceControlState {
  py::handle sys;  // its settrace and gettrace are looked up at each call: a debugger may wrap them
  py::handle string_io;
  py::handle warnings;
  py::handle control;            // trace_control
  TraceControl* control_object = nullptr;  // its C++ object
};
TraceControlState& trace_control_state();
}  // namespace detail

}  // namespace vessik::support::runtime_utils
