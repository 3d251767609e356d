#include "vessik/integrations/plugin_registry.h"

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "vessik/diagnostics/errors.h"
#include "vessik/integrations/plugin.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::integrations::plugin_registry {

namespace {

namespace errors = diagnostics::errors;

constexpr const char* kSeenSet = "_seen";

struct State {
  std::vector<py::handle> plugin_classes;  // in the pending order
  py::handle exit_stack;
};
State state;

// ---- The combined reload guard

struct CombinedGuard {
  py::list guards;
  py::object pair;
  py::object stack = py::none();
};

py::object two_values(py::handle value) {
  py::list items(py::reinterpret_borrow<py::object>(value));
  if (items.size() != 2) {
    throw py::value_error("a reload guard gives back two values, not " +
                          std::to_string(items.size()));
  }
  return py::tuple(items);
}

py::object combined_enter(CombinedGuard& self) {
  self.stack = py::reinterpret_borrow<py::object>(state.exit_stack)();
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
      .def("__exit__", [](CombinedGuard& self, py::object type, py::object value,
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
  py::object name = py::getattr(module, "__name__", py::none());
  if (!PyUnicode_Check(name.ptr())) return {};
  py::str top = name.attr("partition")(".")[py::int_(0)];
  if (PyUnicode_IS_ASCII(top.ptr())) return lower_ascii(utf8_text(top));
  return utf8_text(top.attr("lower")());
}

// Creates the plug-in of a pending class. The class leaves the pending list first, so that a
// report from another thread, or from inside the plug-in's own start, does not create it again;
// when construction or on_start fails it is pending again.
void create_plugin(py::object self, py::handle cls) {
  py::list pending = self.attr("pending_plugins");
  Py_ssize_t index = PySequence_Index(pending.ptr(), cls.ptr());
  if (index < 0) {
    PyErr_Clear();
    return;
  }
  if (PySequence_DelItem(pending.ptr(), index) < 0) throw py::error_already_set();
  py::object plugin;
  try {
    plugin = py::reinterpret_borrow<py::object>(cls)(self);
    plugin.attr("on_start")();
  } catch (...) {
    pending.insert(std::min<Py_ssize_t>(index, static_cast<Py_ssize_t>(pending.size())), cls);
    throw;
  }
  self.attr("active_plugins").attr("append")(plugin);
  // Its kinds take part in the comparisons from now on.
  if (truthy(plugin.attr("value_comparers")())) {
    py::object kinds = py::getattr(self.attr("core"), "kind_registry", py::none());
    if (!kinds.is_none()) kinds.attr("reload")();
  }
}

// Records the module as seen; false when it was seen before.
bool claim_module(py::handle self, py::handle module) {
  py::object seen = self.attr(kSeenSet);
  int found = PySet_Contains(seen.ptr(), module.ptr());
  if (found < 0) {  // an unhashable module object: the list alone
    PyErr_Clear();
    if (self.attr("seen_modules").contains(module)) return false;
  } else if (found) {
    return false;
  } else if (PySet_Add(seen.ptr(), module.ptr()) < 0) {
    throw py::error_already_set();
  }
  self.attr("seen_modules").attr("append")(module);
  return true;
}

void release_module(py::handle self, py::handle module) {
  PyObject* seen = py::object(self.attr(kSeenSet)).ptr();
  if (PySet_Discard(seen, module.ptr()) < 0) PyErr_Clear();
  self.attr("seen_modules").attr("remove")(module);
}

void registry_on_module_loaded(py::object self, py::object module) {
  py::list pending = self.attr("pending_plugins");
  if (pending.size() > 0) {
    std::string top = top_level_name(module);
    if (!top.empty()) {
      for (py::handle cls : py::list(pending)) {
        if (lower_ascii(py::str(cls.attr("name"))) == top) create_plugin(self, cls);
      }
    }
  }
  if (!claim_module(self, module)) return;
  try {
    for (py::handle plugin : py::list(self.attr("active_plugins"))) {
      plugin.attr("on_module_loaded")(module);
    }
  } catch (...) {
    release_module(self, module);
    throw;
  }
}

template <typename... Args>
void broadcast(py::object self, const char* hook, Args&&... args) {
  for (py::handle plugin : py::list(self.attr("active_plugins"))) {
    plugin.attr(hook)(std::forward<Args>(args)...);
  }
}

py::list registry_all_value_comparers(py::object self) {
  py::list result;
  for (py::handle plugin : py::list(self.attr("active_plugins"))) {
    for (py::handle kind : py::iter(plugin.attr("value_comparers")())) {
      kind.attr("namespace") = plugin.attr("name");
      result.append(kind);
    }
  }
  return result;
}

py::object registry_reload_guard(py::object self, py::object a, py::object b) {
  py::list guards;
  for (py::handle plugin : py::list(self.attr("active_plugins"))) {
    guards.append(plugin.attr("reload_guard")(a, b));
  }
  return py::cast(CombinedGuard{guards, py::make_tuple(a, b)});
}

void build_registry(py::module_& m) {
  py::object list_type = py::type::of(py::list());
  py::dict core_options;
  core_options["repr"] = false;
  py::dict new_list;
  new_list["default_factory"] = list_type;
  py::dict new_seen_list;
  new_seen_list["default_factory"] = list_type;
  new_seen_list["repr"] = false;
  py::dict pending_list;
  pending_list["default_factory"] = py::cpp_function([] {
    py::list classes;
    for (py::handle cls : state.plugin_classes) classes.append(cls);
    return classes;
  });
  py::object any = py::module_::import("typing").attr("Any");
  PyClass cls(m, "PluginRegistry");
  cls.doc("The framework plug-ins: created when their framework loads, told of every reload.")
      .annotate("core", any)
      .attr("core", dataclass_field(core_options))
      .annotate("active_plugins", list_type)
      .attr("active_plugins", dataclass_field(new_list))
      .annotate("seen_modules", list_type)
      .attr("seen_modules", dataclass_field(new_seen_list))
      .annotate("pending_plugins", list_type)
      .attr("pending_plugins", dataclass_field(pending_list))
      .method("__post_init__", [](py::object self) { self.attr(kSeenSet) = py::set(); })
      .method("start", [](py::object) {})
      .method("on_module_loaded", &registry_on_module_loaded, py::arg("module"))
      .method("reload_guard", &registry_reload_guard, py::arg("a"), py::arg("b"))
      .method(
          "before_module_reload",
          [](py::object self, py::object path) { broadcast(self, "before_module_reload", path); },
          py::arg("path"))
      .method(
          "on_other_file_modified",
          [](py::object self, py::object path) { broadcast(self, "on_other_file_modified", path); },
          py::arg("path"))
      .method(
          "after_reload_actions",
          [](py::object self, py::object path, py::object actions) {
            broadcast(self, "after_reload_actions", path, actions);
          },
          py::arg("path"), py::arg("actions"))
      .method("all_value_comparers", &registry_all_value_comparers)
      .method("clear", [](py::object self) { self.attr("active_plugins").attr("clear")(); });
  build_dataclass(m, "PluginRegistry", cls);
}

}  // namespace

void init(py::module_& m) {
  state.exit_stack = keep_import("contextlib", "ExitStack");
  state.plugin_classes.clear();
  for (auto [module, name] : {std::pair{"flask_plugin", "FlaskPlugin"},
                              std::pair{"pandas_plugin", "PandasPlugin"},
                              std::pair{"django_plugin", "DjangoPlugin"},
                              std::pair{"sqlalchemy_plugin", "SqlalchemyPlugin"}}) {
    std::string dotted = std::string("tovarin.vessik.integrations.") + module;
    state.plugin_classes.push_back(keep_import(dotted.c_str(), name));
  }
  bind_combined_guard(m);
  build_registry(m);
}

}  // namespace vessik::integrations::plugin_registry
