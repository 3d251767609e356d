#include "vessik/core/core_parts.h"

#include "vessik/pyclass.h"

namespace vessik::core::core_parts {

namespace {

// The plug-in registry's interface with no plug-in behind it.
struct NoPlugins {
  py::object core;
};

py::handle no_plugins_class;

}  // namespace

py::object make_plugin_registry(py::handle core) {
  return py::reinterpret_borrow<py::object>(no_plugins_class)(core);
}

DebuggerGroup make_debugger_group(py::handle) { return {}; }

void bind(py::module_& m) {
  if (!already_bound<NoPlugins>(m, "NoPlugins")) {
    py::class_<NoPlugins>(m, "NoPlugins",
                          "The plug-in registry's interface without plug-ins: every broadcast "
                          "reaches no one and no plug-in offers node kinds.")
        .def(py::init([](py::object core) { return NoPlugins{std::move(core)}; }),
             py::arg("core"))
        .def_readonly("core", &NoPlugins::core)
        .def("start", [](NoPlugins&) {})
        .def("on_module_loaded", [](NoPlugins&, py::object) {}, py::arg("module"))
        .def("before_module_reload", [](NoPlugins&, py::object) {}, py::arg("path"))
        .def("after_reload_actions", [](NoPlugins&, py::object, py::object) {}, py::arg("path"),
             py::arg("actions"))
        .def("on_other_file_modified", [](NoPlugins&, py::object) {}, py::arg("path"))
        .def("all_value_comparers", [](NoPlugins&) { return py::list(); });
  }
  no_plugins_class = m.attr("NoPlugins");
}

}  // namespace vessik::core::core_parts
