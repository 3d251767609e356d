// Part of tovarin.vessik.support.runtime_utils: control over the interpreter's trace function.
// `trace_control` (a TraceControl) remembers the debugger's trace function, switches tracing off
// for the engine's own work and back on, and changes the trace function only while the debugger
// speed-ups setting is on.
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
// The trace control's `tracing(flag)`: the saved trace function (flag) or none.
Bracket tracing(bool flag);
// The trace control `trace_control`, valid once the module is initialised.
py::handle trace_control();

// Binds TraceControl, `trace_control` and the Python functions of this part.
void bind_trace_control(py::module_& m);

}  // namespace vessik::support::runtime_utils
