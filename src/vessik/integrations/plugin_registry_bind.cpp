// The Python classes of tovarin.vessik.integrations.plugin_registry.
#include "vessik/integrations/plugin_registry.h"

#include <string>
#include <utility>

#include "vessik/objects/records.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::integrations::plugin_registry {

namespace {

using detail::CombinedGuard;
using detail::state;

// The class has no Python constructor, so scripts only receive instances built in C++, as with the
// one that reload_guard returns. `__enter__` and `__exit__` are all that a with statement needs.
void bind_combined_guard(py::module_& m) {
  if (already_bound<CombinedGuard>(m, "CombinedGuard")) return;
  py::class_<CombinedGuard>(m, "CombinedGuard",
                            "The reload guards of the active plug-ins, entered one after the "
                            "other and left in reverse order, also when the block raises.")
      .def("__enter__", &CombinedGuard::enter)
      .def("__exit__", &CombinedGuard::exit);
}

// Binds a list attribute through a member pointer, so one template serves the three lists. The
// getter hands out the registry's own list, not a copy: an append from Python changes what the
// registry sees. The setter accepts only a list, and pybind11 raises TypeError for other values.
template <typename Member>
void def_list_field(py::class_<PluginRegistry>& cls, const char* name, Member member) {
  cls.def_property(
      name, [member](const PluginRegistry& self) { return self.*member; },
      [member](PluginRegistry& self, py::list value) { self.*member = std::move(value); });
}

void build_registry(py::module_& m) {
  // On a repeated initialisation the class is already there, and only the handle in the state has
  // to be set again.
  if (already_bound<PluginRegistry>(m, "PluginRegistry")) {
    state().registry_class = m.attr("PluginRegistry");
    return;
  }
  // `core` is the one constructor argument; the fields marked false are left out of the
  // constructor and begin as the class sets them.
  auto cls = objects::record_class<PluginRegistry>(
      m, "PluginRegistry",
      {{"core"}, {"active_plugins", false}, {"seen_modules", false}, {"pending_plugins", false}},
      /*abstract=*/false, objects::record_gc_support());
  cls.doc() = "The framework plug-ins: created when their framework loads, told of every reload.";
  cls.def_property(
      "core", [](const PluginRegistry& self) { return self.core; },
      [](PluginRegistry& self, py::object value) { self.core = std::move(value); });
  def_list_field(cls, "active_plugins", &PluginRegistry::active_plugins);
  def_list_field(cls, "seen_modules", &PluginRegistry::seen_modules);
  def_list_field(cls, "pending_plugins", &PluginRegistry::pending_plugins);
  cls.def("__post_init__", &PluginRegistry::post_init)
      .def("start", &PluginRegistry::start)
      .def("on_module_loaded", &PluginRegistry::on_module_loaded, py::arg("module"))
      .def("reload_guard", &PluginRegistry::reload_guard, py::arg("a"), py::arg("b"))
      .def("before_module_reload", &PluginRegistry::before_module_reload, py::arg("path"))
      .def("on_other_file_modified", &PluginRegistry::on_other_file_modified, py::arg("path"))
      .def("after_reload_actions", &PluginRegistry::after_reload_actions, py::arg("path"),
           py::arg("actions"))
      .def("all_value_comparers", &PluginRegistry::all_value_comparers)
      .def("clear", &PluginRegistry::clear);
  // release() gives up ownership without dropping the reference, so the handle in the state stays
  // valid after `cls` goes out of scope.
  state().registry_class = cls.release();
}

}  // namespace

void init(py::module_& m) {
  state().exit_stack = keep_import("contextlib", "ExitStack");
  // Without this a second initialisation would append the four classes again, and each would be
  // listed twice.
  state().plugin_classes.clear();
  // The order here is the pending order. Each pair is a module and its class: the first imports
  // FlaskPlugin from tovarin.vessik.integrations.flask_plugin.
  for (auto [module, name] :
       {std::pair{"flask_plugin", "FlaskPlugin"}, std::pair{"pandas_plugin", "PandasPlugin"},
        std::pair{"django_plugin", "DjangoPlugin"},
        std::pair{"sqlalchemy_plugin", "SqlalchemyPlugin"}}) {
    std::string dotted = std::string("tovarin.vessik.integrations.") + module;
    state().plugin_classes.push_back(keep_import(dotted.c_str(), name));
  }
  bind_combined_guard(m);
  build_registry(m);
}

}  // namespace vessik::integrations::plugin_registry
