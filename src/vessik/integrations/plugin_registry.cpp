#include "vessik/integrations/plugin_registry.h"

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "vessik/diagnostics/errors.h"
#include "vessik/integrations/plugin.h"
#include "vessik/objects/kind_registry.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::integrations::plugin_registry {

namespace {

namespace errors = diagnostics::errors;

struct State {
  std::vector<py::handle> plugin_classes;  // in the pending order
  py::handle exit_stack;
  py::handle registry_class;  // PluginRegistry
};
State state;

// ---- The combined reload guard

struct CombinedGuard {
  py::list guards;
  py::object pair;
  py::object stack = py::none();
};

py::object two_values(py::handle value) {
  py::list items(borrow(value));
  if (items.size() != 2) {
    throw py::value_error("a reload guard gives back two values, not " +
                          std::to_string(items.size()));
  }
  return py::tuple(items);
}

py::object combined_enter(CombinedGuard& self) {
  self.stack = borrow(state.exit_stack)();
  py::object pair = self.pair;
  try {
    for (py::handle guard : self.guards) pair = two_values(self.stack.attr("enter_context")(guard));
  } catch (py::error_already_set& error) {
    // The guards entered so far are left again, with the failure.
    py::object exc = errors::exception_of(error);
    self.stack.attr("__exit__")(py::type::of(exc), exc, exc.attr("__traceback__"));
    throw;
  }
  return pair;
}

void bind_combined_guard(py::module_& m) {
  if (already_bound<CombinedGuard>(m, "CombinedGuard")) return;
  py::class_<CombinedGuard>(m, "CombinedGuard",
                            "The reload guards of the active plug-ins, entered one after the "
                            "other and left in reverse order, also when the block raises.")
      .def("__enter__", &combined_enter)
      .def("__exit__",
           [](CombinedGuard& self, py::object type, py::object value,
              py::object traceback) -> py::object {
             if (self.stack.is_none()) return py::bool_(false);
             py::object stack = std::exchange(self.stack, py::none());
             return stack.attr("__exit__")(type, value, traceback);
           });
}

// ---- PluginRegistry

std::string lower_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The lower-case name of the module's top-level package; empty for an object without a text name.
std::string top_level_name(py::handle module) {
  py::object name = attr_or_none(module, "__name__");
  if (!PyUnicode_Check(name.ptr())) return {};
  py::str top = name.attr("partition")(".")[py::int_(0)];
  if (PyUnicode_IS_ASCII(top.ptr())) return lower_ascii(utf8_text(top));
  return utf8_text(top.attr("lower")());
}

template <typename... Args>
void broadcast(const py::list& plugins, const char* hook, Args&&... args) {
  for (py::handle plugin : py::list(plugins)) plugin.attr(hook)(std::forward<Args>(args)...);
}

}  // namespace

void PluginRegistry::post_init() {
  for (py::handle cls : state.plugin_classes) pending_plugins.append(cls);
}

// The class leaves the pending list before its plug-in is made, so that a report from another
// thread, or from inside the plug-in's own start, does not make it again; when construction or
// on_start fails it is pending again.
void PluginRegistry::create_plugin(py::handle cls) {
  Py_ssize_t index = PySequence_Index(pending_plugins.ptr(), cls.ptr());
  if (index < 0) {
    PyErr_Clear();
    return;
  }
  if (PySequence_DelItem(pending_plugins.ptr(), index) < 0) throw py::error_already_set();
  py::object plugin;
  try {
    plugin = borrow(cls)(self());
    plugin.attr("on_start")();
  } catch (...) {
    pending_plugins.insert(
        std::min<Py_ssize_t>(index, static_cast<Py_ssize_t>(pending_plugins.size())), cls);
    throw;
  }
  active_plugins.append(plugin);
  // Its kinds take part in the comparisons from now on.
  if (truthy(plugin.attr("value_comparers")())) {
    objects::kind_registry::reload_running_registry();
  }
}

bool PluginRegistry::claim_module(py::handle module) {
  int found = PySet_Contains(seen_.ptr(), module.ptr());
  if (found < 0) {  // an unhashable module object: the list alone
    PyErr_Clear();
    if (seen_modules.contains(module)) return false;
  } else if (found) {
    return false;
  } else if (PySet_Add(seen_.ptr(), module.ptr()) < 0) {
    throw py::error_already_set();
  }
  seen_modules.append(module);
  return true;
}

void PluginRegistry::release_module(py::handle module) {
  if (PySet_Discard(seen_.ptr(), module.ptr()) < 0) PyErr_Clear();
  seen_modules.attr("remove")(module);
}

void PluginRegistry::on_module_loaded(py::handle module) {
  if (pending_plugins.size() > 0) {
    std::string top = top_level_name(module);
    if (!top.empty()) {
      for (py::handle cls : py::list(pending_plugins)) {
        if (lower_ascii(py::str(cls.attr("name"))) == top) create_plugin(cls);
      }
    }
  }
  if (!claim_module(module)) return;
  try {
    broadcast(active_plugins, "on_module_loaded", module);
  } catch (...) {
    release_module(module);
    throw;
  }
}

py::list PluginRegistry::all_value_comparers() {
  py::list result;
  for (py::handle plugin : py::list(active_plugins)) {
    for (py::handle kind : py::iter(plugin.attr("value_comparers")())) {
      kind.attr("namespace") = plugin.attr("name");
      result.append(kind);
    }
  }
  return result;
}

void PluginRegistry::before_module_reload(py::handle path) {
  broadcast(active_plugins, "before_module_reload", path);
}

void PluginRegistry::after_reload_actions(py::handle path, py::handle actions) {
  broadcast(active_plugins, "after_reload_actions", path, actions);
}

void PluginRegistry::on_other_file_modified(py::handle path) {
  broadcast(active_plugins, "on_other_file_modified", path);
}

py::object PluginRegistry::reload_guard(py::handle a, py::handle b) {
  py::list guards;
  for (py::handle plugin : py::list(active_plugins)) {
    guards.append(plugin.attr("reload_guard")(a, b));
  }
  return py::cast(CombinedGuard{guards, py::make_tuple(a, b)});
}

void PluginRegistry::clear() { active_plugins.attr("clear")(); }

int PluginRegistry::traverse(visitproc visit, void* arg) const {
  for (const py::object* ref : {&core, static_cast<const py::object*>(&active_plugins),
                                static_cast<const py::object*>(&seen_modules),
                                static_cast<const py::object*>(&pending_plugins), &seen_}) {
    if (int error = objects::visit_ref(*ref, visit, arg)) return error;
  }
  return 0;
}

void PluginRegistry::clear_references() {
  core = py::none();
  active_plugins = py::list();
  seen_modules = py::list();
  pending_plugins = py::list();
  seen_ = py::set();
}

py::object make_registry(py::handle core) {
  return borrow(state.registry_class)(core);
}

PluginRegistry& registry_of(py::handle registry_object) {
  auto* registry = dynamic_cast<PluginRegistry*>(objects::PyRecord::of(registry_object.ptr()));
  if (!registry) {
    throw py::type_error(std::string("not a plug-in registry: ") +
                         Py_TYPE(registry_object.ptr())->tp_name);
  }
  return *registry;
}

namespace {

template <typename Member>
void def_list_field(py::class_<PluginRegistry>& cls, const char* name, Member member) {
  cls.def_property(
      name, [member](const PluginRegistry& self) { return self.*member; },
      [member](PluginRegistry& self, py::list value) { self.*member = std::move(value); });
}

void build_registry(py::module_& m) {
  if (already_bound<PluginRegistry>(m, "PluginRegistry")) {
    state.registry_class = m.attr("PluginRegistry");
    return;
  }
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
  state.registry_class = cls.release();
}

}  // namespace

void init(py::module_& m) {
  state.exit_stack = keep_import("contextlib", "ExitStack");
  state.plugin_classes.clear();
  for (auto [module, name] :
       {std::pair{"flask_plugin", "FlaskPlugin"}, std::pair{"pandas_plugin", "PandasPlugin"},
        std::pair{"django_plugin", "DjangoPlugin"},
        std::pair{"sqlalchemy_plugin", "SqlalchemyPlugin"}}) {
    std::string dotted = std::string("tovarin.vessik.integrations.") + module;
    state.plugin_classes.push_back(keep_import(dotted.c_str(), name));
  }
  bind_combined_guard(m);
  build_registry(m);
}

}  // namespace vessik::integrations::plugin_registry
