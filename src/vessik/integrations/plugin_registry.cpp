#include "vessik/integrations/plugin_registry.h"

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "vessik/base/engine_state.h"
#include "vessik/base/interpreter.h"
#include "vessik/diagnostics/errors.h"
#include "vessik/integrations/plugin.h"
#include "vessik/objects/kind_registry.h"
#include "vessik/pyutil.h"

namespace vessik::integrations::plugin_registry {

namespace {

namespace errors = diagnostics::errors;

using detail::state;

py::object two_values(py::handle value) {
  py::list items(borrow(value));
  if (items.size() != 2) {
    raise_error(PyExc_ValueError,
                "a reload guard gives back two values, not " + std::to_string(items.size()));
  }
  return py::tuple(items);
}

// ---- PluginRegistry

std::string lower_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The lower-case top-level part of a module's name (its top-level package); empty for a name that
// is no text, or none.
std::string top_level_name(py::handle name) {
  if (!name || !PyUnicode_Check(name.ptr())) return {};
  py::str top = name.attr("partition")(".")[py::int_(0)];
  if (PyUnicode_IS_ASCII(top.ptr())) return lower_ascii(utf8_text(top));
  return utf8_text(top.attr("lower")());
}

// The top-level part of an ASCII module name (the text before its first dot), as it is; false
// for anything else, whose lower-case form top_level_name gives.
bool ascii_top_level_part(PyObject* name, std::string_view& part) {
  if (!name || !PyUnicode_Check(name) || !PyUnicode_IS_ASCII(name)) return false;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(name, &size);
  if (!data) throw py::error_already_set();
  part = std::string_view(data, static_cast<std::size_t>(size));
  part = part.substr(0, part.find('.'));
  return true;
}

// Whether an ASCII text, in lower case, is `lower` (itself in lower case).
bool equals_in_lower_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

template <typename... Args>
void broadcast(const py::list& plugins, const char* hook, Args&&... args) {
  for (py::handle plugin : py::list(plugins)) plugin.attr(hook)(std::forward<Args>(args)...);
}

}  // namespace

namespace detail {

State& state() { return base::engine_state<State>(); }

// ---- The combined reload guard

py::object CombinedGuard::enter() {
  stack = borrow(state().exit_stack)();
  py::object result = pair;
  try {
    for (py::handle guard : guards) result = two_values(stack.attr("enter_context")(guard));
  } catch (py::error_already_set& error) {
    // The guards entered so far are left again, with the failure.
    py::object exc = errors::exception_of(error);
    stack.attr("__exit__")(py::type::of(exc), exc, exc.attr("__traceback__"));
    throw;
  }
  return result;
}

py::object CombinedGuard::exit(py::object type, py::object value, py::object traceback) {
  if (stack.is_none()) return py::bool_(false);
  py::object entered = std::exchange(stack, py::none());
  return entered.attr("__exit__")(type, value, traceback);
}

}  // namespace detail

void PluginRegistry::post_init() {
  for (py::handle cls : state().plugin_classes) pending_plugins.append(cls);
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
  if (PySet_Discard(checked_.ptr(), module.ptr()) < 0) PyErr_Clear();
  seen_modules.attr("remove")(module);
}

const std::vector<PluginRegistry::PendingName>& PluginRegistry::pending_names() {
  // Read again when the list holds other classes, or a class's attributes changed since.
  PyObject* list = pending_plugins.ptr();
  const Py_ssize_t size = PyList_GET_SIZE(list);
  bool current = size == static_cast<Py_ssize_t>(pending_names_.size());
  for (Py_ssize_t i = 0; current && i < size; ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);
    const PendingName& known = pending_names_[static_cast<std::size_t>(i)];
    current = item == known.cls.ptr() && known.version != 0 &&
              interpreter::type_version(reinterpret_cast<PyTypeObject*>(item)) == known.version;
  }
  if (current) return pending_names_;
  std::vector<PendingName> names;
  for (py::handle cls : py::list(pending_plugins)) {
    std::string name = lower_ascii(py::str(cls.attr("name")));
    unsigned int version = 0;
    if (PyType_Check(cls.ptr())) {
      auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
      if (PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) {
        version = interpreter::type_version(type);
      }
    }
    names.push_back({py::reinterpret_borrow<py::object>(cls), version, std::move(name)});
  }
  // Classes that only left the list (created) match nothing new; any other change may match a
  // module checked before.
  std::size_t kept = 0;
  for (const auto& old : pending_names_) {
    if (kept < names.size() && names[kept].cls.ptr() == old.cls.ptr() &&
        names[kept].name == old.name) {
      ++kept;
    }
  }
  if (kept != names.size() && PySet_Clear(checked_.ptr()) < 0) throw py::error_already_set();
  pending_names_ = std::move(names);
  return pending_names_;
}

void PluginRegistry::mark_checked(py::handle module) {
  if (PySet_Add(checked_.ptr(), module.ptr()) < 0) PyErr_Clear();  // unhashable: checked each time
}

bool PluginRegistry::knows_module(py::handle module) {
  // Asked at every import statement of the program, mostly of modules seen long before: the
  // pending classes' names are kept between reports (a change in them forgets the checked
  // modules), and a module matched against them already is known.
  pending_names();
  int checked = PySet_Contains(checked_.ptr(), module.ptr());
  if (checked < 0) PyErr_Clear();
  return checked > 0;
}

void PluginRegistry::on_module_loaded(py::handle module) {
  if (knows_module(module)) return;
  if (!pending_names_.empty()) {
    std::vector<py::object> matching;
    py::object name = name_attr(module);
    std::string_view part;  // within the name's own text
    if (ascii_top_level_part(name.ptr(), part)) {
      if (!part.empty()) {
        for (const auto& entry : pending_names()) {
          if (equals_in_lower_case(part, entry.name)) matching.push_back(entry.cls);
        }
      }
    } else if (std::string top = top_level_name(name); !top.empty()) {
      for (const auto& entry : pending_names()) {
        if (entry.name == top) matching.push_back(entry.cls);
      }
    }
    for (const auto& cls : matching) create_plugin(cls);
  }
  if (!claim_module(module)) {
    mark_checked(module);
    return;
  }
  try {
    broadcast(active_plugins, "on_module_loaded", module);
  } catch (...) {
    release_module(module);
    throw;
  }
  mark_checked(module);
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
  return py::cast(detail::CombinedGuard{guards, py::make_tuple(a, b)});
}

void PluginRegistry::clear() { active_plugins.attr("clear")(); }

int PluginRegistry::traverse(visitproc visit, void* arg) const {
  for (const py::object* ref : {&core, static_cast<const py::object*>(&active_plugins),
                                static_cast<const py::object*>(&seen_modules),
                                static_cast<const py::object*>(&pending_plugins), &seen_,
                                &checked_}) {
    if (int error = objects::visit_ref(*ref, visit, arg)) return error;
  }
  for (const auto& pending : pending_names_) {
    if (int error = objects::visit_ref(pending.cls, visit, arg)) return error;
  }
  return 0;
}

void PluginRegistry::clear_references() {
  pending_names_.clear();
  core = py::none();
  active_plugins = py::list();
  seen_modules = py::list();
  pending_plugins = py::list();
  seen_ = py::set();
  checked_ = py::set();
}

py::object make_registry(py::handle core) {
  return borrow(state().registry_class)(core);
}

PluginRegistry& registry_of(py::handle registry_object) {
  auto* registry = dynamic_cast<PluginRegistry*>(objects::PyRecord::of(registry_object.ptr()));
  if (!registry) {
    raise_error(PyExc_TypeError,
                std::string("not a plug-in registry: ") + Py_TYPE(registry_object.ptr())->tp_name);
  }
  return *registry;
}

}  // namespace vessik::integrations::plugin_registry
