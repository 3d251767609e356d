#include "vessik/support/trace_control.h"

#include <utility>

#include "vessik/base/engine_state.h"
#include "vessik/base/interpreter.h"
#include "vessik/engine_settings/engine_settings.h"
#include "vessik/pyutil.h"

namespace vessik::support::runtime_utils {

namespace detail {
TraceControlState& trace_control_state() { return base::engine_state<TraceControlState>(); }
}  // namespace detail

namespace {

using detail::trace_control_state;

py::object current_trace() { return trace_control_state().sys.attr("gettrace")(); }

// Whether sys.settrace(None) would change nothing: no trace function on this thread. The engine
// takes tracing off around its own work at every tracked import; without a debugger that is the
// common case, and it costs a settrace, a swap of the standard error and two settings lookups.
bool nothing_to_stop(py::handle function) {
  return function.is_none() && !interpreter::has_trace_function(PyThreadState_Get());
}

}  // namespace

bool TraceControl::speedups_enabled() {
  return truthy(engine_settings::env().attr("debugger_speedups"));
}

void TraceControl::set_trace(py::handle function) const {
  if (nothing_to_stop(function)) return;
  if (speedups_enabled()) runtime_utils::set_trace(function);
}

Bracket TraceControl::tracing(bool flag) const {
  Slot saved = new_slot();
  const TraceControl* control = this;
  return Bracket{[=] {
                   *saved = current_trace();
                   control->set_trace(flag ? control->saved_trace : py::object(py::none()));
                 },
                 [=] {
                   py::object previous = std::move(*saved);
                   control->set_trace(previous);
                 }};
}

void set_trace(py::handle function) {
  if (nothing_to_stop(function)) return;
  py::object saved = sys_attr("stderr");
  set_sys_attr("stderr", trace_control_state().string_io());
  try {
    trace_control_state().sys.attr("settrace")(function);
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
                   py::handle warnings = trace_control_state().warnings;
                   *saved = warnings.attr("warn");
                   warnings.attr("warn") = py::cpp_function(
                       [](py::args, py::kwargs) { return py::none(); }, py::name("warn"));
                 },
                 [=] {
                   py::object previous = std::move(*saved);
                   trace_control_state().warnings.attr("warn") = previous;
                 }};
}

Bracket tracing(bool flag) {
  const TraceControl& control = *trace_control_state().control_object;
  return control.tracing(flag);
}

py::handle trace_control() { return trace_control_state().control; }

}  // namespace vessik::support::runtime_utils
