// The class BaseConfig and the module's initialisation; the loading of the project's
// configuration is in config.cpp.
#include "vessik/config/config.h"
#include "vessik/public_views/public_views.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::config {

namespace {

using detail::state;

// A hook of BaseConfig: takes its arguments and does nothing.
template <typename... Args>
auto no_op() {
  return [](py::object, Args...) {};
}

}  // namespace

void init(py::module_& m) {
  state().path_type = keep_import("pathlib", "Path");
  state().getcwd = keep_import("os", "getcwd");
  // The hooks' action lists hold public actions of this kind. The public views initialise on
  // first use, so the name is looked up when first read.
  py::handle module = m;
  m.attr("__getattr__") = py::cpp_function(
      [module](py::str name) -> py::object {
        if (name.equal(py::str("Action"))) {
          py::object action = py::reinterpret_borrow<py::object>(public_views::kind("Action"));
          module.attr("Action") = action;
          return action;
        }
        PyErr_Format(PyExc_AttributeError, "module 'tovarin.vessik.config' has no attribute '%U'",
                     name.ptr());
        throw py::error_already_set();
      },
      py::name("__getattr__"), py::arg("name"));
  // A plain Python class, not a bound C++ one: a user's Config may define __init__ without
  // calling the base's, and shares the class-level lists until it replaces them.
  state().base_config =
      PyClass(m, "BaseConfig")
          .doc(
              "The base of a project's configuration class `Config` in tovarin_config.py: four "
              "fields that override settings, and hooks that the engine calls during a run.")
          .attr("watched_paths", py::list())
          .attr("ignored_paths", py::list())
          .attr("full_reload_on_desync", py::none())
          .attr("verbose", py::none())
          .method("on_start", no_op<py::object>(), py::arg("argv"),
                  "Called once at start, with sys.argv itself, before the program runs.")
          .method("before_full_reload", no_op<py::object>(), py::arg("path"),
                  "Called with the paths of a desync before the program ends for a full reload.")
          .method("before_reload", no_op<py::object>(), py::arg("path"),
                  "Called before a changed module file is reloaded.")
          .method("after_reload", no_op<py::object, py::object>(), py::arg("path"),
                  py::arg("actions"), "Called after a reload's actions ran on the program.")
          .method("before_rollback", no_op<py::object, py::object>(), py::arg("path"),
                  py::arg("actions"), "Called before the actions of a failed reload are undone.")
          .method("after_rollback", no_op<py::object, py::object>(), py::arg("path"),
                  py::arg("actions"), "Called after the actions of a failed reload were undone.")
          .build()
          .release();
  m.def("load_user_config", &load_user_config,
        "The project's configuration: its Config() from tovarin_config.py, or BaseConfig().");
}

}  // namespace vessik::config
