#include "vessik/support/enums.h"

#include "vessik/base/engine_state.h"
#include "vessik/pyclass.h"

namespace vessik::support::enums {

namespace {

// The module's Python objects, resolved when it initialises (kept for the life of the process).
struct State {
  py::handle os_kind_class;
  py::handle log_level_class;
};
State& state() { return base::engine_state<State>(); }

// A member formats as its value, whatever the mixed-in type: format(OsKind.LINUX) is "Linux" and
// f"{LogLevel.MSG}" is "25".
py::object format_value(py::object self, py::object spec) {
  PyObject* text = PyObject_Format(self.attr("_value_").ptr(), spec.ptr());
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(text);
}

}  // namespace

py::handle os_kind() { return state().os_kind_class; }
py::handle log_level() { return state().log_level_class; }

void init(py::module_& m) {
  py::module_ logging = py::module_::import("logging");
  py::object enum_base = py::module_::import("enum").attr("Enum");
  m.attr("logging") = logging;
  m.attr("Enum") = enum_base;
  m.attr("PRODUCT_NAME") = kProductName;

  state().os_kind_class = PyClass(m, "OsKind", py::make_tuple(py::type::of(py::str()), enum_base))
                              .attr("WINDOWS", py::str("Windows"))
                              .attr("LINUX", py::str("Linux"))
                              .attr("MACOS", py::str("MacOs"))
                              .attr("BSD", py::str("BSD"))
                              .attr("UNKNOWN", py::str("Unknown"))
                              .method("__format__", &format_value)
                              .build()
                              .release();

  state().log_level_class =
      PyClass(m, "LogLevel", py::make_tuple(py::type::of(py::int_()), enum_base))
          .attr("DEBUG", logging.attr("DEBUG"))
          .attr("INFO", logging.attr("INFO"))
          .attr("MSG", py::int_(25))
          .attr("WARNING", logging.attr("WARNING"))
          .attr("ERROR", logging.attr("ERROR"))
          .attr("CRITICAL", logging.attr("CRITICAL"))
          .method("__format__", &format_value)
          .build()
          .release();
}

}  // namespace vessik::support::enums
