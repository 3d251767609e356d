// The Python class and functions of the trace control (tovarin.vessik.support.runtime_utils).
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/support/trace_control.h"

namespace vessik::support::runtime_utils {

void bind_trace_control(py::module_& m) {
  detail::TraceControlState& s = detail::trace_control_state();
  if (!s.sys) {
    s.sys = keep(py::module_::import("sys"));
    s.string_io = keep_import("io", "StringIO");
    s.warnings = keep(py::module_::import("warnings"));
  }

  m.def(
      "set_trace", [](py::object function) { set_trace(function); }, py::arg("function"),
      "sys.settrace without the noise it writes to the standard error.");
  m.def("tracing_disabled", [] { return as_context_manager(tracing_disabled()); });
  m.def("silence_warnings", [] { return as_context_manager(silence_warnings()); });

  if (!already_bound<TraceControl>(m, "TraceControl")) {
    py::class_<TraceControl>(m, "TraceControl",
                             "Switches the debugger's tracing off and on, remembering its trace "
                             "function.")
        .def(py::init<>())
        .def_readwrite("saved_trace", &TraceControl::saved_trace)
        .def("speedups_enabled",
             [](const TraceControl&) { return TraceControl::speedups_enabled(); })
        .def(
            "set_trace",
            [](const TraceControl& self, py::object function) { self.set_trace(function); },
            py::arg("function"))
        .def("stop_tracing", &TraceControl::stop_tracing)
        .def("restore_trace", &TraceControl::restore_trace)
        .def(
            "save_trace",
            [](TraceControl& self, py::object function) { self.save_trace(function); },
            py::arg("function"))
        .def(
            "tracing",
            [](py::object self, py::object flag) {
              // The context manager keeps the control alive until it is left.
              Bracket inner = self.cast<const TraceControl&>().tracing(truthy(flag));
              return as_context_manager(Bracket{[inner, self] { inner.enter(); },
                                                [inner, self] { inner.leave(); }});
            },
            py::arg("flag"));
  }
  if (!s.control) {
    py::object control = m.attr("TraceControl")();
    s.control_object = &control.cast<TraceControl&>();
    s.control = control.release();
  }
  m.attr("trace_control") = s.control;
}

}  // namespace vessik::support::runtime_utils
