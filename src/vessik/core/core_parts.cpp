#include "vessik/core/core_parts.h"

#include "vessik/pyclass.h"

namespace vessik::core::core_parts {

namespace {

// The plug-in registry's interface with no plug-in behind it.
class NoPlugins : public core_accessor::PluginHooks {
 public:
  explicit NoPlugins(py::object owner) : core(std::move(owner)) {}

  void on_module_loaded(py::handle) override {}
  py::list all_value_comparers() override { return py::list(); }
  void before_module_reload(py::handle) override {}
  void after_reload_actions(py::handle, py::handle) override {}
  void on_other_file_modified(py::handle) override {}
  void start() override {}

  py::object core;
};

// The hooks of a registry written in Python: each is a call of its method of that name.
class PythonPlugins : public core_accessor::PluginHooks {
 public:
  explicit PythonPlugins(py::handle registry)
      : registry_(py::reinterpret_borrow<py::object>(registry)) {}

  void on_module_loaded(py::handle module) override {
    registry_.attr("on_module_loaded")(module);
  }
  py::list all_value_comparers() override {
    return py::list(registry_.attr("all_value_comparers")());
  }
  void before_module_reload(py::handle path) override {
    registry_.attr("before_module_reload")(path);
  }
  void after_reload_actions(py::handle path, py::handle actions) override {
    registry_.attr("after_reload_actions")(path, actions);
  }
  void on_other_file_modified(py::handle path) override {
    registry_.attr("on_other_file_modified")(path);
  }
  void start() override { registry_.attr("start")(); }

 private:
  py::object registry_;
};

py::handle no_plugins_class;

}  // namespace

PluginRegistry make_plugin_registry(py::handle core) {
  py::object registry = py::reinterpret_borrow<py::object>(no_plugins_class)(core);
  return {registry, registry.cast<NoPlugins*>()};
}

core_accessor::PluginHooks* plugin_hooks_of(py::handle registry,
                                            std::unique_ptr<core_accessor::PluginHooks>& adapter) {
  if (py::isinstance(registry, no_plugins_class)) {
    adapter.reset();
    return registry.cast<NoPlugins*>();
  }
  adapter = std::make_unique<PythonPlugins>(registry);
  return adapter.get();
}

DebuggerGroup make_debugger_group(py::handle) { return {}; }

void bind(py::module_& m) {
  if (!already_bound<NoPlugins>(m, "NoPlugins")) {
    py::class_<NoPlugins>(m, "NoPlugins",
                          "The plug-in registry's interface without plug-ins: every broadcast "
                          "reaches no one and no plug-in offers node kinds.")
        .def(py::init<py::object>(), py::arg("core"))
        .def_readonly("core", &NoPlugins::core)
        .def("start", &NoPlugins::start)
        .def("on_module_loaded", &NoPlugins::on_module_loaded, py::arg("module"))
        .def("before_module_reload", &NoPlugins::before_module_reload, py::arg("path"))
        .def("after_reload_actions", &NoPlugins::after_reload_actions, py::arg("path"),
             py::arg("actions"))
        .def("on_other_file_modified", &NoPlugins::on_other_file_modified, py::arg("path"))
        .def("all_value_comparers", &NoPlugins::all_value_comparers);
  }
  no_plugins_class = m.attr("NoPlugins");
}

}  // namespace vessik::core::core_parts
