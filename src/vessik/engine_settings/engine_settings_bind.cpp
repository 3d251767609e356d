// The engine's settings class PubEnv and the module's initialisation; the checks of the values
// are in environ.cpp.
#include "vessik/engine_settings/engine_settings.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/settings_library/environ.h"

namespace vessik::engine_settings {

namespace {

using detail::state;
namespace lib = settings_library::environ;

}  // namespace

void init(py::module_& m) {
  py::object typing = py::module_::import("typing");
  py::object env_var = py::reinterpret_borrow<py::object>(lib::env_var());
  py::object bool_type =
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBool_Type));
  py::object float_type =
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyFloat_Type));
  py::object str_type =
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));

  state().pub_env_type =
      PyClass(m, "PubEnv", py::make_tuple(lib::environ_root()))
          .annotate("verbose", bool_type)
          .attr("verbose", env_var(true))
          .annotate("debugger_speedups", bool_type)
          .attr("debugger_speedups", env_var(true))
          .annotate("caching", typing.attr("Optional")[bool_type])
          .attr("caching", env_var(true))
          .annotate("tovarin_path", str_type)
          .attr("tovarin_path", env_var("", py::arg("raw") = true))
          .annotate("events_grace_period", float_type)
          .attr("events_grace_period", env_var(0.7))
          .annotate("merge_events_period", float_type)
          .attr("merge_events_period", env_var(0.1))
          .annotate("full_reload_on_desync", bool_type)
          .attr("full_reload_on_desync", env_var(false))
          .annotate("page_reload_on_start", bool_type)
          .attr("page_reload_on_start", env_var(true))
          .annotate("print_logo", bool_type)
          .attr("print_logo", env_var(true))
          // Where crash reports go; empty sends none.
          .annotate("crash_report_dsn", str_type)
          .attr("crash_report_dsn", env_var(""))
          .method(
              "__init__",
              [](py::object self, py::object name, py::object raw, py::object load) {
                super_of(state().pub_env_type, self).attr("__init__")(name, raw, load);
                detail::check_periods(self);
              },
              py::arg("name"), py::arg("raw") = false, py::arg("load") = false)
          .build()
          .release();

  state().env_object = py::reinterpret_borrow<py::object>(state().pub_env_type)(
                           py::arg("name") = "qm", py::arg("load") = true)
                           .release();
  m.attr("env") = state().env_object;
}

}  // namespace vessik::engine_settings
