// The Python classes of tovarin.vessik.integrations.plugin.
#include "vessik/integrations/plugin.h"

#include "vessik/frames/frame_names.h"
#include "vessik/frames/mementos.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::integrations {

py::object build_plugin_class(PyClass& cls) {
  // Without a generated `__eq__`, the data class also leaves the inherited hash alone, so plug-ins
  // keep hashing by identity.
  py::dict options;
  options["eq"] = false;  // a plug-in equals only itself
  return cls.build_dataclass(options);
}

namespace plugin {

namespace {

using detail::PairGuard;
using detail::state;

void bind_pair_guard(py::module_& m) {
  // pybind11 refuses a second registration of the same type in a module, so a repeated
  // initialisation stops here.
  if (already_bound<PairGuard>(m, "PairGuard")) return;
  py::class_<PairGuard>(m, "PairGuard",
                        "A reload guard: its entry gives back the pair it was made with.")
      .def("__enter__", &PairGuard::enter_guard)
      .def("__exit__", [](PairGuard& self, py::args) { return self.exit_guard(); });
}

void build_plugin(py::module_& m) {
  py::object any = py::module_::import("typing").attr("Any");
  py::dict registry_options;
  // The registry stays an argument of the constructor, since create_plugin passes it as the only
  // one; it is just left out of the repr.
  registry_options["repr"] = false;
  py::dict logger_options;
  // The logger is no constructor argument: `__post_init__` sets it once the instance exists.
  logger_options["init"] = false;
  logger_options["repr"] = false;
  // One empty body serves the hooks that take a single argument besides the plug-in.
  auto nothing = [](py::object, py::object) {};
  // None tells the caller that this plug-in has no memento to take; a concrete plug-in overrides
  // the hook.
  auto no_memento = [](py::object) { return py::none(); };
  PyClass cls(m, "Plugin");
  cls.doc("The base of the framework plug-ins: every hook does nothing.")
      .annotate("registry", any)
      .attr("registry", dataclass_field(registry_options))
      .annotate("logger", any)
      .attr("logger", dataclass_field(logger_options))
      .attr("name", borrow(Py_NotImplemented))
      .attr(frames::names::kFunctionMementos, py::bool_(false))
      .method("__post_init__", &detail::plugin_post_init)
      .method("on_module_loaded", nothing, py::arg("module"))
      .method("frame_has_breakpoint", &detail::plugin_frame_has_breakpoint)
      .method(
          "reload_guard",
          [](py::object, py::object a, py::object b) { return pair_guard(py::make_tuple(a, b)); },
          py::arg("a"), py::arg("b"))
      .method("on_start", [](py::object) {})
      .method("create_function_memento", no_memento)
      .method("takes_function_mementos", [](py::object) { return false; })
      .method("create_class_memento", no_memento)
      .method("create_module_memento", no_memento)
      .method("on_other_file_modified", nothing, py::arg("path"))
      .method("before_module_reload", nothing, py::arg("path"))
      .method(
          "after_reload_actions", [](py::object, py::object, py::object) {}, py::arg("path"),
          py::arg("actions"))
      .method("value_comparers", [](py::object) { return py::list(); })
      .method("is_module", &detail::plugin_is_module, py::arg("module"), py::arg("name"));
  // plugin_class() hands out this class as the base of the concrete plug-ins, so their modules are
  // built after this one.
  state().plugin = keep(build_plugin_class(cls));
}

// ---- PluginMemento

// The base memento logs its creation, restoration and clean-up.
void build_memento(py::module_& m) {
  // `plugin` is annotated below without a default, so whoever creates a memento has to pass its
  // plug-in.
  PyClass cls(m, "PluginMemento", py::make_tuple(frames::mementos::memento_class()));
  cls.doc("A memento taken by a plug-in when an injected frame starts; it remembers the plug-in.")
      .annotate("plugin", py::module_::import("typing").attr("Any"));
  state().memento = keep(cls.build_dataclass());
}

}  // namespace


void init(py::module_& m) {
  // framework_module calls this stored function for a module that is not loaded yet.
  state().import_module = keep_import("importlib", "import_module");
  // This is the live dictionary, not a copy, so modules that the program loads later are found in
  // it.
  state().sys_modules = keep_import("sys", "modules");
  // reload_guard casts a PairGuard to Python, which pybind11 can do only once the type is bound.
  bind_pair_guard(m);
  build_plugin(m);
  build_memento(m);
}

}  // namespace plugin

}  // namespace vessik::integrations
