#include "vessik/objects/object_tree.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vessik/diagnostics/errors.h"
#include "vessik/diagnostics/log.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/objects/kind_registry.h"
#include "vessik/public/public.h"
#include "vessik/source_model/registry.h"
#include "vessik/support/core_accessor.h"
#include "vessik/support/display_names.h"
#include "vessik/support/runtime_utils.h"

namespace vessik::objects::object_tree {

namespace {

using diagnostics::Level;
using UpdateFrameRecord = BaseObject::DeepUpdateAction::UpdateFrameRecord;

// The bound classes (kept for the life of the process; the same objects after a second
// initialisation).
py::handle action_base_type;
py::handle base_object_type;
py::handle wrapped_object_type;
py::handle foreigner_object_type;
py::handle container_object_type;
py::handle scope_container_type;
py::handle symbolic_container_type;
py::handle update_frame_record_type;

// What the module records registered.
py::handle registered_module_kind;
py::handle registered_update_factory;

bool is_container(py::handle node) { return is_instance(node, container_object_type); }

py::object format(py::handle value) {
  static py::handle builtin_format = keep_import("builtins", "format");
  return builtin_format(value, py::str(""));
}

// "a.b" for two values, each in its default text form.
py::object dotted(py::handle left, py::handle right) {
  return py::str("{}.{}").format(left, right);
}

py::object bool_object(bool value) { return py::bool_(value); }


// The display form of a dotted name.
py::object display_dotted(py::handle name) {
  return text_of_utf8(support::display_names::registry().dotted_name(text_of(name)));
}

// The symbol table of a module node; null when it has none.
source_model::SymbolPtr module_symbol(py::handle module_node) {
  if (!is_instance(module_node, scope_container_type)) return nullptr;
  return source_model::symbol_ptr(as<ScopeContainer>(module_node).symbol);
}

// The `parent` of a wrapped node; none for any other node.
py::object parent_of(py::handle node) {
  if (!is_instance(node, wrapped_object_type)) return py::none();
  return as<WrappedObject>(node).parent;
}

void append_to(py::handle list, py::handle item) {
  if (PyList_Check(list.ptr())) {
    if (PyList_Append(list.ptr(), item.ptr()) < 0) throw py::error_already_set();
  } else {
    list.attr("append")(item);
  }
}

// The raw member `name` of a live object as its namespace stores it (no descriptors run), or
// null when it has none.
py::object stored_member(py::handle obj, py::handle name) {
  if (PyType_Check(obj.ptr())) {
    PyObject* dict = reinterpret_cast<PyTypeObject*>(obj.ptr())->tp_dict;
    PyObject* found = PyDict_GetItemWithError(dict, name.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(found);
  }
  py::object dict;
  try {
    dict = obj.attr("__dict__");
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_AttributeError)) throw;
  }
  static py::handle missing = keep(py::module_::import("builtins").attr("object")());
  py::object found;
  if (dict) {
    found = dict.attr("get")(name, missing);
  } else {
    static py::handle getattr_static = keep_import("inspect", "getattr_static");
    found = getattr_static(obj, name, missing);
  }
  if (found.is(missing)) return {};
  return found;
}

void mark_class_modified(py::handle obj) {
  if (PyType_Check(obj.ptr())) PyType_Modified(reinterpret_cast<PyTypeObject*>(obj.ptr()));
}

// Turns runaway recursion through the tree (a node that is its own ancestor) into the
// interpreter's RecursionError instead of a crash.
class RecursionGuard {
 public:
  RecursionGuard() {
    if (Py_EnterRecursiveCall(" in the object tree")) throw py::error_already_set();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

[[noreturn]] void raise_assertion() { raise_bare(PyExc_AssertionError); }
[[noreturn]] void raise_not_implemented() { raise_bare(PyExc_NotImplementedError); }

}  // namespace

// ---- Module records seam

void register_module_records(py::handle module_kind, py::handle update_factory) {
  if (registered_module_kind) registered_module_kind.dec_ref();
  if (registered_update_factory) registered_update_factory.dec_ref();
  registered_module_kind = module_kind.inc_ref();
  registered_update_factory = update_factory.inc_ref();
}

py::object module_kind() {
  if (!registered_module_kind || registered_module_kind.is_none()) return py::none();
  return py::reinterpret_borrow<py::object>(registered_module_kind);
}

py::list module_updates_for(py::handle path) {
  if (!registered_update_factory || registered_update_factory.is_none()) return py::list();
  return override_result<py::list>(registered_update_factory(py::arg("path") = path));
}

py::handle action_base_class() { return action_base_type; }
py::handle base_object_class() { return base_object_type; }
py::handle wrapped_object_class() { return wrapped_object_type; }
py::handle foreigner_object_class() { return foreigner_object_type; }
py::handle container_object_class() { return container_object_type; }
py::handle scope_container_class() { return scope_container_type; }
py::handle symbolic_container_class() { return symbolic_container_type; }

// ---- ActionBase

void ActionBase::log() { diagnostics::log(Level::Info, text_of(describe())); }

void ActionBase::prepare_rollback() {
  VESSIK_PY_OVERRIDE_VOID("prepare_rollback");
  do_prepare_rollback();
}

void ActionBase::rollback() {
  VESSIK_PY_OVERRIDE_VOID("rollback");
  do_rollback();
}

void ActionBase::execute(py::handle executed) {
  VESSIK_PY_OVERRIDE_VOID("execute", executed);
  do_execute(executed);
}

void ActionBase::mark_executed(py::handle executed) { append_to(executed, self()); }

void ActionBase::post_execute() {
  VESSIK_PY_OVERRIDE_VOID("post_execute");
  do_post_execute();
}

py::object ActionBase::describe() {
  return py::str("{} {}").format(format(action_name()), format(as<BaseObject>(obj).describe()));
}

py::object ActionBase::describe_display() {
  return py::str("{} {}").format(format(action_name()),
                                 format(as<BaseObject>(obj).describe_display()));
}

py::object ActionBase::to_public(py::handle public_kind) {
  return public_kind(py::arg("obj") = as<BaseObject>(obj).public_view());
}

py::object ActionBase::public_view() {
  RecursionGuard guard;
  VESSIK_PY_OVERRIDE(py::object, "public_view");
  return do_public_view();
}

py::object ActionBase::action_name() const { return py::type::of(self()).attr("action_name"); }

long ActionBase::order() const { return py::type::of(self()).attr("order").cast<long>(); }

void ActionBase::do_execute(py::handle) { raise_not_implemented(); }

py::object ActionBase::do_public_view() { return to_public(public_::kind("Action")); }

int ActionBase::traverse(visitproc visit, void* arg) const { return visit_ref(obj, visit, arg); }

void ActionBase::clear_references() { obj = py::none(); }

// ---- BaseObject

py::object BaseObject::get_name() const {
  if (!name) throw py::attribute_error("name");
  return name;
}

py::object BaseObject::label(py::handle text) {
  py::object ns = namespace_name();
  py::object prefix = truthy(ns) ? py::str("{}.").format(ns) : py::str("");
  return py::str("{}{}: {}").format(prefix, kind_name(), text);
}

bool BaseObject::refers_to(py::handle key, py::handle obj) {
  VESSIK_PY_OVERRIDE(bool, "refers_to", key, obj);
  return do_refers_to(key, obj);
}

py::object BaseObject::full_name() {
  RecursionGuard guard;
  if (py::object value = python_override("full_name")) return value;
  return do_full_name();
}

py::object BaseObject::describe() { return label(full_name()); }

py::object BaseObject::describe_display() { return label(display_dotted(full_name())); }

py::object BaseObject::to_public(py::handle public_kind, py::dict extra) {
  RecursionGuard guard;
  py::dict keywords;
  keywords["py_obj"] = py_obj;
  keywords["module"] = as<BaseObject>(module).public_view();
  keywords["name"] = get_name();
  keywords["fullname"] = full_name();
  keywords["namespace"] = namespace_name();
  for (auto [key, value] : extra) {
    if (keywords.contains(key)) {
      throw py::type_error(std::string(py::str(public_kind.attr("__qualname__"))) +
                           "() got multiple values for keyword argument '" +
                           std::string(py::str(key)) + "'");
    }
    keywords[key] = value;
  }
  return public_kind(**keywords);
}

py::object BaseObject::public_view() {
  RecursionGuard guard;
  VESSIK_PY_OVERRIDE(py::object, "public_view");
  return do_public_view();
}

py::object BaseObject::relative_name() {
  py::object full = full_name();
  py::object module_name = as<BaseObject>(module).full_name();
  Py_ssize_t length = PyObject_Length(module_name.ptr());
  if (length < 0) throw py::error_already_set();
  py::object rest = full[py::slice(length, PY_SSIZE_T_MAX, 1)];
  return rest.attr("lstrip")(".");
}

bool BaseObject::is_simple_value(py::handle obj) {
  if (obj.is_none()) return true;
  PyObject* simple[] = {reinterpret_cast<PyObject*>(&PyUnicode_Type),
                        reinterpret_cast<PyObject*>(&PyBool_Type),
                        reinterpret_cast<PyObject*>(&PyLong_Type),
                        reinterpret_cast<PyObject*>(&PyFloat_Type)};
  for (PyObject* type : simple) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())) == type || obj.ptr() == type) return true;
  }
  return false;
}

py::object BaseObject::kind_name() const { return py::type::of(self()).attr("kind_name"); }

py::object BaseObject::namespace_name() const { return py::type::of(self()).attr("namespace"); }

bool BaseObject::do_refers_to(py::handle, py::handle obj) { return py_obj.is(obj); }

py::object BaseObject::do_full_name() { raise_not_implemented(); }

py::object BaseObject::do_public_view() { return to_public(public_::kind("Object")); }

int BaseObject::traverse(visitproc visit, void* arg) const {
  if (int error = visit_ref(module, visit, arg)) return error;
  if (int error = visit_ref(py_obj, visit, arg)) return error;
  return visit_ref(name, visit, arg);
}

void BaseObject::clear_references() {
  module = py::none();
  py_obj = py::none();
  if (name) name = py::none();
}

// ---- WrappedObject

void WrappedObject::post_init() { name = key; }

void WrappedObject::rebind(py::handle parent_node) {
  VESSIK_PY_OVERRIDE_VOID("rebind", parent_node);
  do_rebind(parent_node);
}

bool WrappedObject::same_value(py::handle new_node) {
  VESSIK_PY_OVERRIDE(bool, "same_value", new_node);
  VESSIK_PY_OVERRIDE(bool, "value_changed", new_node);
  return do_same_value(new_node);
}

py::list WrappedObject::update_actions(py::handle new_node) {
  VESSIK_PY_OVERRIDE(py::list, "update_actions", new_node);
  return do_update_actions(new_node);
}

py::list WrappedObject::compare(py::handle new_node) {
  RecursionGuard guard;
  VESSIK_PY_OVERRIDE(py::list, "compare", new_node);
  return do_compare(new_node);
}

py::list WrappedObject::add_actions(py::handle parent_node) {
  VESSIK_PY_OVERRIDE(py::list, "add_actions", parent_node);
  return do_add_actions(parent_node);
}

bool WrappedObject::is_exported() {
  VESSIK_PY_OVERRIDE(bool, "is_exported");
  return do_is_exported();
}

py::list WrappedObject::delete_actions() {
  VESSIK_PY_OVERRIDE(py::list, "delete_actions");
  return do_delete_actions();
}

py::list WrappedObject::find_users() {
  VESSIK_PY_OVERRIDE(py::list, "find_users");
  return do_find_users();
}

py::object WrappedObject::is_equal(py::handle other) {
  VESSIK_PY_OVERRIDE(py::object, "is_equal", other);
  return do_is_equal(other);
}

py::object WrappedObject::is_different(py::handle other) {
  VESSIK_PY_OVERRIDE(py::object, "is_different", other);
  return do_is_different(other);
}

py::list WrappedObject::user_module_actions() {
  VESSIK_PY_OVERRIDE(py::list, "user_module_actions");
  return do_user_module_actions();
}

py::object WrappedObject::qualified_name() {
  return dotted(as<BaseObject>(module).full_name(), relative_name());
}

void WrappedObject::do_rebind(py::handle parent_node) {
  py::object current_class;
  try {
    current_class = py_obj.attr("__class__");
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_AttributeError)) throw;
  }
  if (current_class) {
    py::object class_name = py::str(current_class.attr("__name__"));
    try {
      py::object node = as<ContainerObject>(parent_node).resolve(class_name);
      if (node.is_none()) return;
      py::object live_class = node.attr("py_obj");
      // Only the new version of the very same class takes the instance over: a class of that
      // short name elsewhere (another module, another enclosing class) is not it.
      if (live_class.is(current_class)) return;
      if (!equal(live_class.attr("__module__"), current_class.attr("__module__")) ||
          !equal(live_class.attr("__qualname__"), current_class.attr("__qualname__"))) {
        return;
      }
      py_obj.attr("__class__") = live_class;
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_AttributeError)) throw;
    }
    return;
  }
  py::object node = as<ContainerObject>(parent_node).resolve(get_name());
  if (node.is_none()) raise_assertion();
  py_obj = node.attr("py_obj");
}

bool WrappedObject::do_same_value(py::handle new_node) {
  py::object new_value = as<BaseObject>(new_node).py_obj;
  try {
    py::object mine = py_obj.attr("__dict__");
    py::object theirs = new_value.attr("__dict__");
    PyObject* result = PyObject_RichCompare(mine.ptr(), theirs.ptr(), Py_EQ);
    if (!result) throw py::error_already_set();
    return truthy(py::reinterpret_steal<py::object>(result));
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_AttributeError)) throw;
  }
  try {
    PyObject* result = PyObject_RichCompare(py_obj.ptr(), new_value.ptr(), Py_EQ);
    if (!result) throw py::error_already_set();
    return truthy(py::reinterpret_steal<py::object>(result));
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    return false;
  }
}

py::list WrappedObject::do_update_actions(py::handle new_node) {
  py::list actions;
  if (same_value(new_node)) return actions;
  actions.append(class_of(self()).attr("UpdateAction")(py::arg("obj") = self(),
                                                       py::arg("new") = new_node));
  return actions;
}

py::list WrappedObject::do_compare(py::handle new_node) {
  py::list actions = update_actions(new_node);
  if (!actions.empty()) append_all(actions, find_users());
  return actions;
}

py::list WrappedObject::do_add_actions(py::handle parent_node) {
  py::list actions;
  actions.append(class_of(self()).attr("AddAction")(py::arg("obj") = self(),
                                                    py::arg("parent") = parent_node));
  if (is_exported()) append_all(actions, user_module_actions());
  return actions;
}

bool WrappedObject::do_is_exported() {
  py::object node_name = get_name();
  if (equal(node_name, py::str("__all__"))) return true;
  py::object live_module = as<BaseObject>(module).py_obj;
  if (!py::hasattr(live_module, "__all__")) return true;
  int found = PySequence_Contains(live_module.attr("__all__").ptr(), node_name.ptr());
  if (found < 0) throw py::error_already_set();
  return found != 0;
}

py::list WrappedObject::do_delete_actions() {
  if (parent.is_none()) raise_assertion();
  py::list actions;
  actions.append(class_of(self()).attr("DeleteAction")(py::arg("obj") = self(),
                                                       py::arg("parent") = parent));
  append_all(actions, find_users());
  if (is_exported()) append_all(actions, user_module_actions());
  return actions;
}

py::list WrappedObject::do_find_users() {
  py::list result;
  const std::string used_name = text_of(qualified_name());
  auto& names = support::display_names::registry();
  diagnostics::log(Level::Info, "Looking for use \"" + names.dotted_name(used_name) + "\"");
  source_model::SymbolPtr own_key = module_symbol(module);
  std::vector<source_model::ModuleKeyPtr> keys;
  for (auto& key : support::core_accessor::running().source_registry().importers_of(used_name)) {
    // A module never updates itself for using its own names.
    if (!own_key || key->full_name != own_key->full_name) keys.push_back(std::move(key));
  }
  py::list shown;
  for (const auto& key : keys) shown.append(text_of_utf8(names.dotted_name(key->full_name)));
  if (!shown.empty()) {
    diagnostics::log(Level::Info, "Modules with use \"" + text_of(py::repr(shown)) + "\"");
  } else {
    diagnostics::log(Level::Info, "No modules with use");
  }
  for (const auto& key : keys) append_all(result, module_updates_for(path_object(key->path)));
  return result;
}

py::object WrappedObject::do_is_equal(py::handle other) {
  PyObject* result =
      PyObject_RichCompare(py_obj.ptr(), as<BaseObject>(other).py_obj.ptr(), Py_EQ);
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

py::object WrappedObject::do_is_different(py::handle other) {
  PyObject* result =
      PyObject_RichCompare(py_obj.ptr(), as<BaseObject>(other).py_obj.ptr(), Py_NE);
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

py::list WrappedObject::do_user_module_actions() {
  py::list result;
  source_model::SymbolPtr own_key = module_symbol(module);
  if (!own_key) return result;
  auto& registry = support::core_accessor::running().source_registry();
  for (const auto& key : registry.dependents_of(*own_key)) {
    append_all(result, module_updates_for(path_object(key->path)));
  }
  return result;
}

py::object WrappedObject::do_full_name() {
  if (!parent.is_none()) {
    py::object parent_name = as<BaseObject>(parent).full_name();
    if (truthy(parent_name)) return dotted(parent_name, get_name());
  }
  return get_name();
}

int WrappedObject::traverse(visitproc visit, void* arg) const {
  if (int error = BaseObject::traverse(visit, arg)) return error;
  if (int error = visit_ref(key, visit, arg)) return error;
  return visit_ref(parent, visit, arg);
}

void WrappedObject::clear_references() {
  BaseObject::clear_references();
  key = py::none();
  parent = py::none();
}

// ---- ForeignerObject

bool ForeignerObject::matches(py::handle key, py::handle parent) {
  if (parent.is_none()) return false;
  if (!PyUnicode_Check(key.ptr())) return false;
  py::object relative = as<ContainerObject>(parent).child_relative_name(key);
  py::object symbol = as<BaseObject>(parent).module.attr("symbol");
  // A module without a symbol table defines nothing of its own.
  if (symbol.is_none()) return true;
  py::object found = symbol.attr("lookup")(relative);
  if (found.is_none()) return true;
  return truthy(found.attr("is_foreign")());
}

py::object ForeignerObject::do_public_view() { return to_public(public_::kind("Foreigner")); }

// ---- ContainerObject

py::object ContainerObject::classify_child(py::handle key, py::handle obj) {
  py::list accepted;
  for (py::handle kind : py::iter(child_kinds())) {
    if (truthy(kind.attr("matches")(py::arg("key") = key, py::arg("py_obj") = obj,
                                    py::arg("parent") = self()))) {
      accepted.append(kind);
    }
  }
  if (accepted.empty()) return py::none();
  // The highest priority wins; of equal priorities the kind that comes last.
  py::object best = accepted[0];
  py::object best_priority = best.attr("priority")();
  for (std::size_t i = 1; i < accepted.size(); ++i) {
    py::object priority = accepted[i].attr("priority")();
    int lower = PyObject_RichCompareBool(priority.ptr(), best_priority.ptr(), Py_LT);
    if (lower < 0) throw py::error_already_set();
    if (!lower) {
      best = accepted[i];
      best_priority = priority;
    }
  }
  return best.attr("from_object")(py::arg("key") = key, py::arg("py_obj") = obj,
                                  py::arg("parent") = self());
}

void ContainerObject::process() {
  RecursionGuard guard;
  VESSIK_PY_OVERRIDE_VOID("process");
  do_process();
}

void ContainerObject::add_child(py::handle child) {
  if (child.is_none()) {
    diagnostics::log(Level::Error, "Attempted to add None as child");
    return;
  }
  children[as<BaseObject>(child).get_name()] = child;
}

py::object ContainerObject::get_item(py::handle name) {
  PyObject* child = PyObject_GetItem(children.ptr(), name.ptr());
  if (!child) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(child);
}

py::object ContainerObject::lookup(py::handle full_name) {
  py::object current = self_object();
  for (py::handle part : py::list(full_name.attr("split")("."))) {
    if (!is_container(current)) return py::none();
    PyObject* child = PyDict_GetItemWithError(as<ContainerObject>(current).children.ptr(),
                                              part.ptr());
    if (!child) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return py::none();
    }
    current = py::reinterpret_borrow<py::object>(child);
  }
  return current;
}

py::list ContainerObject::describe_tree() {
  RecursionGuard guard;
  py::list lines;
  for (auto [child_name, child] : children) {
    auto& node = as<BaseObject>(child);
    lines.append(py::str("{}: {}").format(node.full_name(), node.kind_name()));
    if (is_container(child)) append_all(lines, as<ContainerObject>(child).describe_tree());
  }
  return lines;
}

py::dict ContainerObject::collect_all() {
  RecursionGuard guard;
  py::dict result;
  for (auto [child_name, child] : children) {
    result[as<BaseObject>(child).full_name()] = child;
    if (is_container(child)) {
      for (auto [name, node] : as<ContainerObject>(child).collect_all()) result[name] = node;
    }
  }
  return result;
}

py::object ContainerObject::resolve(py::handle name) {
  RecursionGuard guard;
  PyObject* child = PyDict_GetItemWithError(children.ptr(), name.ptr());
  if (child) return py::reinterpret_borrow<py::object>(child);
  if (PyErr_Occurred()) throw py::error_already_set();
  if (parent.is_none()) return py::none();
  return as<ContainerObject>(parent).resolve(name);
}

py::object ContainerObject::lookup_object(py::handle obj) {
  RecursionGuard guard;
  if (py_obj.is(obj)) return self_object();
  for (auto [child_name, child] : children) {
    if (as<BaseObject>(child).py_obj.is(obj)) return py::reinterpret_borrow<py::object>(child);
  }
  if (parent.is_none()) return py::none();
  return as<ContainerObject>(parent).lookup_object(obj);
}

py::object ContainerObject::find_member(py::handle key, py::handle obj) {
  RecursionGuard guard;
  for (auto [child_name, child] : children) {
    if (as<BaseObject>(child).refers_to(key, obj)) return py::reinterpret_borrow<py::object>(child);
  }
  for (auto [child_name, child] : children) {
    if (!is_container(child)) continue;
    py::object found = as<ContainerObject>(child).find_member(key, obj);
    if (!found.is_none()) return found;
  }
  return py::none();
}

py::object ContainerObject::members() {
  VESSIK_PY_OVERRIDE(py::object, "members");
  return do_members();
}

void ContainerObject::set_child_value(py::handle child) {
  VESSIK_PY_OVERRIDE_VOID("set_child_value", child);
  do_set_child_value(child);
}

void ContainerObject::delete_child_value(py::handle child) {
  VESSIK_PY_OVERRIDE_VOID("delete_child_value", child);
  do_delete_child_value(child);
}

bool ContainerObject::holds_child_value(py::handle child) {
  VESSIK_PY_OVERRIDE(bool, "holds_child_value", child);
  return do_holds_child_value(child);
}

py::object ContainerObject::child_relative_name(py::handle name) {
  py::object relative = relative_name();
  if (truthy(relative)) return dotted(relative, name);
  return py::reinterpret_borrow<py::object>(name);
}

py::object ContainerObject::child_kinds() {
  if (py::object value = python_override("child_kinds")) return value;
  return do_child_kinds();
}

bool ContainerObject::ignores(py::handle key, py::handle obj) {
  VESSIK_PY_OVERRIDE(bool, "ignores", key, obj);
  return do_ignores(key, obj);
}

void ContainerObject::do_process() {
  py::object member_map = members();
  // The items as they are now: the live namespace may change while kinds are asked.
  py::list items(member_map.attr("items")());
  for (py::handle item : items) {
    py::object member_name = item[py::int_(0)];
    py::object member = item[py::int_(1)];
    if (ignores(member_name, member)) continue;
    if (member.is(py_obj)) continue;
    py::object child = classify_child(member_name, member);
    if (child.is_none()) continue;
    add_child(child);
    if (is_container(child)) as<ContainerObject>(child).process();
  }
}

py::object ContainerObject::do_members() { raise_not_implemented(); }

void ContainerObject::do_set_child_value(py::handle child) {
  auto& node = as<WrappedObject>(child);
  node.rebind(self());
  py::setattr(py_obj, node.get_name(), node.py_obj);
  mark_class_modified(py_obj);
}

void ContainerObject::do_delete_child_value(py::handle child) {
  if (PyObject_DelAttr(py_obj.ptr(), as<BaseObject>(child).get_name().ptr()) < 0) {
    throw py::error_already_set();
  }
  mark_class_modified(py_obj);
}

bool ContainerObject::do_holds_child_value(py::handle child) {
  auto& node = as<BaseObject>(child);
  py::object stored = stored_member(py_obj, node.get_name());
  return stored && stored.is(node.py_obj);
}

py::object ContainerObject::do_child_kinds() {
  return support::core_accessor::running().kind_registry().child_kinds(py::type::of(self()));
}

bool ContainerObject::do_ignores(py::handle, py::handle) { return false; }

py::list ContainerObject::do_compare(py::handle new_node) {
  if (!is_container(new_node)) raise_assertion();
  auto& other = as<ContainerObject>(new_node);
  auto& names = support::display_names::registry();

  py::dict data;
  data["container"] = display_dotted(full_name());
  data["old"] = support::display_names::format_pairs(names, children);
  data["new"] = support::display_names::format_pairs(names, other.children);
  diagnostics::log(Level::Info, "Comparing container objects", data);

  py::list actions;
  for (auto [child_name, child] : other.children) {
    if (!children.contains(child_name)) {
      append_all(actions, as<WrappedObject>(child).add_actions(self()));
    }
  }
  for (auto [child_name, child] : children) {
    if (!other.children.contains(child_name)) {
      append_all(actions, as<WrappedObject>(child).delete_actions());
    }
  }
  for (auto [child_name, child] : children) {
    if (!other.children.contains(child_name)) continue;
    if (child.is(self())) continue;
    py::object new_child = other.children[child_name];
    auto& old_node = as<WrappedObject>(child);
    bool old_foreign = is_instance(child, foreigner_object_type);
    bool new_foreign = is_instance(new_child, foreigner_object_type);
    // A member that changed between defined here and taken from elsewhere, or a container
    // replaced by a value of another kind (a dictionary by a number), is replaced as a whole.
    bool replaced = old_foreign != new_foreign || (is_container(child) && !is_container(new_child));
    if (replaced) {
      append_all(actions, old_node.delete_actions());
      if (old_node.parent.is_none()) raise_assertion();
      append_all(actions, as<WrappedObject>(new_child).add_actions(old_node.parent));
    } else {
      append_all(actions, old_node.compare(new_child));
    }
  }

  // Highest order first, stable.
  std::vector<std::pair<long, py::object>> keyed;
  keyed.reserve(actions.size());
  for (py::handle action : actions) {
    keyed.emplace_back(action.attr("order").cast<long>(),
                       py::reinterpret_borrow<py::object>(action));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  py::list sorted;
  for (auto& entry : keyed) sorted.append(entry.second);
  return sorted;
}

py::object ContainerObject::do_public_view() { return to_public(public_::kind("Container")); }

int ContainerObject::traverse(visitproc visit, void* arg) const {
  if (int error = WrappedObject::traverse(visit, arg)) return error;
  return visit_ref(children, visit, arg);
}

void ContainerObject::clear_references() {
  WrappedObject::clear_references();
  children = py::dict();
}

// ---- ScopeContainer

py::object ScopeContainer::from_object(py::handle kind, py::handle key, py::handle obj,
                                       py::handle parent) {
  if (!is_instance(parent, symbolic_container_type)) return py::none();
  py::object parent_symbol = as<ScopeContainer>(parent).symbol;
  py::object found = parent_symbol.is_none()
                         ? py::none()
                         : py::reinterpret_borrow<py::object>(
                               parent_symbol.attr("lookup")(py::str(key)));
  return kind(py::arg("module") = as<BaseObject>(parent).module, py::arg("py_obj") = obj,
              py::arg("key") = key, py::arg("parent") = parent, py::arg("symbol") = found);
}

int ScopeContainer::traverse(visitproc visit, void* arg) const {
  if (int error = WrappedObject::traverse(visit, arg)) return error;
  return visit_ref(symbol, visit, arg);
}

void ScopeContainer::clear_references() {
  WrappedObject::clear_references();
  symbol = py::none();
}

// ---- SymbolicContainer

bool SymbolicContainer::is_foreign_child(py::handle name) {
  if (symbol.is_none()) return true;
  py::object found = symbol.attr("lookup")(py::str(name));
  if (found.is_none()) return true;
  return truthy(found.attr("is_foreign")());
}

py::dict SymbolicContainer::order_by_source(py::handle members) {
  py::dict source_position;
  if (!symbol.is_none()) {
    long position = 0;
    for (py::handle source_name : py::iter(symbol.attr("children"))) {
      if (!source_position.contains(source_name)) source_position[source_name] = py::int_(position);
      ++position;
    }
  }
  py::list names(members.attr("keys")());
  static py::handle sorted_builtin = keep_import("builtins", "sorted");
  py::dict sorted_position;
  long position = 0;
  for (py::handle member_name : sorted_builtin(names)) {
    sorted_position[member_name] = py::int_(position++);
  }
  std::vector<std::pair<long, py::object>> keyed;
  keyed.reserve(names.size());
  for (py::handle member_name : names) {
    long sort_key;
    if (source_position.contains(member_name)) {
      sort_key = (source_position[member_name].cast<long>() + 1) * 10000;
    } else {
      sort_key = sorted_position[member_name].cast<long>();
    }
    keyed.emplace_back(sort_key, py::reinterpret_borrow<py::object>(member_name));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  py::dict ordered;
  for (auto& [sort_key, member_name] : keyed) {
    PyObject* value = PyObject_GetItem(members.ptr(), member_name.ptr());
    if (!value) throw py::error_already_set();
    ordered[member_name] = py::reinterpret_steal<py::object>(value);
  }
  return ordered;
}

py::object SymbolicContainer::do_members() { return order_by_source(py_obj.attr("__dict__")); }

int SymbolicContainer::traverse(visitproc visit, void* arg) const {
  if (int error = ContainerObject::traverse(visit, arg)) return error;
  return visit_ref(symbol, visit, arg);
}

void SymbolicContainer::clear_references() {
  ContainerObject::clear_references();
  symbol = py::none();
}

// ---- The generic actions

void BaseObject::AddAction::do_execute(py::handle executed) { mark_executed(executed); }

py::object BaseObject::AddAction::do_public_view() { return to_public(public_::kind("Add")); }

void BaseObject::UpdateAction::do_execute(py::handle executed) { mark_executed(executed); }

void BaseObject::UpdateAction::do_rollback() {
  py::object parent = parent_of(obj);
  if (parent.is_none()) raise_assertion();
  as<ContainerObject>(parent).set_child_value(obj);
}

py::object BaseObject::UpdateAction::do_public_view() { return to_public(public_::kind("Update")); }

int BaseObject::UpdateAction::traverse(visitproc visit, void* arg) const {
  if (int error = ActionBase::traverse(visit, arg)) return error;
  return visit_ref(new_node, visit, arg);
}

void BaseObject::UpdateAction::clear_references() {
  ActionBase::clear_references();
  new_node = py::none();
}

void BaseObject::DeleteAction::do_execute(py::handle executed) { mark_executed(executed); }

py::object BaseObject::DeleteAction::do_public_view() { return to_public(public_::kind("Delete")); }

void WrappedObject::AddAction::do_execute(py::handle executed) {
  mark_executed(executed);
  as<ContainerObject>(parent).set_child_value(obj);
}

void WrappedObject::AddAction::do_rollback() {
  // Remove only what this action stored: a store that never happened, or a member that has
  // since been given another value, is left alone.
  auto& container = as<ContainerObject>(parent);
  if (container.holds_child_value(obj)) container.delete_child_value(obj);
}

int WrappedObject::AddAction::traverse(visitproc visit, void* arg) const {
  if (int error = ActionBase::traverse(visit, arg)) return error;
  return visit_ref(parent, visit, arg);
}

void WrappedObject::AddAction::clear_references() {
  ActionBase::clear_references();
  parent = py::none();
}

void WrappedObject::UpdateAction::do_execute(py::handle executed) {
  mark_executed(executed);
  py::object parent = parent_of(obj);
  if (parent.is_none()) raise_assertion();
  as<ContainerObject>(parent).set_child_value(new_node);
}

void WrappedObject::DeleteAction::do_execute(py::handle executed) {
  mark_executed(executed);
  as<ContainerObject>(parent).delete_child_value(obj);
}

void WrappedObject::DeleteAction::do_rollback() { as<ContainerObject>(parent).set_child_value(obj); }

int WrappedObject::DeleteAction::traverse(visitproc visit, void* arg) const {
  if (int error = ActionBase::traverse(visit, arg)) return error;
  return visit_ref(parent, visit, arg);
}

void WrappedObject::DeleteAction::clear_references() {
  ActionBase::clear_references();
  parent = py::none();
}

// ---- Deep update

namespace {

// The frame of a generator, coroutine or asynchronous generator that has not finished.
py::object suspended_frame(py::handle obj) {
  const char* attribute = nullptr;
  if (PyGen_Check(obj.ptr())) {
    attribute = "gi_frame";
  } else if (PyCoro_CheckExact(obj.ptr())) {
    attribute = "cr_frame";
  } else if (PyAsyncGen_CheckExact(obj.ptr())) {
    attribute = "ag_frame";
  } else {
    return {};
  }
  py::object frame = obj.attr(attribute);
  if (frame.is_none()) return {};
  return frame;
}

bool is_engine_frame(py::handle frame) {
  static const std::string package = text_of(support::runtime_utils::package_dir());
  std::string file = text_of(frame.attr("f_code").attr("co_filename"));
  return support::runtime_utils::is_inside(file, package);
}

// The attribute dictionary of an instance whose attributes live in its own storage (the
// collector then reports the instance, not a dictionary), or null.
py::object managed_dict(py::handle obj) {
  if (!(Py_TYPE(obj.ptr())->tp_flags & Py_TPFLAGS_MANAGED_DICT)) return {};
  PyObject* dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
  if (!dict) {
    PyErr_Clear();
    return {};
  }
  return py::reinterpret_steal<py::object>(dict);
}

// The class whose namespace each dictionary is, for the dictionaries that are one.
py::dict owner_classes(const std::vector<py::object>& dicts) {
  py::dict owners;
  if (dicts.empty()) return owners;
  static py::handle get_referrers = keep_import("gc", "get_referrers");
  py::tuple targets(dicts.size());
  for (std::size_t i = 0; i < dicts.size(); ++i) targets[i] = dicts[i];
  for (py::handle referrer : get_referrers(*targets)) {
    if (!PyType_Check(referrer.ptr())) continue;
    PyObject* namespace_dict = reinterpret_cast<PyTypeObject*>(referrer.ptr())->tp_dict;
    for (const auto& dict : dicts) {
      if (dict.ptr() == namespace_dict) owners[py::int_(reinterpret_cast<std::uintptr_t>(namespace_dict))] = referrer;
    }
  }
  return owners;
}

py::object owner_of(const py::dict& owners, py::handle dict) {
  py::int_ id(reinterpret_cast<std::uintptr_t>(dict.ptr()));
  if (!owners.contains(id)) return {};
  return owners[id];
}

}  // namespace

py::list BaseObject::DeepUpdateAction::find_referrers(py::handle obj) {
  static py::handle get_referrers = keep_import("gc", "get_referrers");
  static py::handle current_frames = keep_import("sys", "_current_frames");
  py::list holders;
  std::unordered_set<PyObject*> seen;
  auto add = [&](py::handle holder) {
    if (PyFrame_Check(holder.ptr()) && is_engine_frame(holder)) return;
    if (seen.insert(holder.ptr()).second) holders.append(holder);
  };
  for (py::handle referrer : get_referrers(obj)) {
    if (py::object frame = suspended_frame(referrer)) {
      add(frame);
    } else {
      add(referrer);
    }
  }
  // Running frames are not reported by the collector: walk every thread's stack.
  for (auto [thread_id, top] : py::dict(current_frames())) {
    for (py::object frame = py::reinterpret_borrow<py::object>(top); !frame.is_none();
         frame = frame.attr("f_back")) {
      if (seen.count(frame.ptr()) || is_engine_frame(frame)) continue;
      if (support::runtime_utils::frame_holds(frame, obj)) add(frame);
    }
  }
  return holders;
}

bool BaseObject::DeepUpdateAction::same_object_or_equal(py::handle old, py::handle new_obj) {
  if (old.is(new_obj)) return true;
  try {
    return equal(old, new_obj);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    return false;
  }
}

bool BaseObject::DeepUpdateAction::is_shared_constant(py::handle obj) {
  return PyTuple_CheckExact(obj.ptr()) && PyTuple_GET_SIZE(obj.ptr()) == 0;
}

void BaseObject::DeepUpdateAction::replace_references(py::handle old, py::handle new_obj) {
  if (same_object_or_equal(old, new_obj) || is_shared_constant(old)) return;
  py::list holders = find_referrers(old);

  // The dictionaries to rewrite, with the holder that the undo record names.
  struct Target {
    py::object holder;
    py::object mapping;
  };
  std::vector<Target> dict_targets;
  std::vector<py::object> frames;
  for (py::handle holder : holders) {
    if (PyDict_Check(holder.ptr())) {
      dict_targets.push_back({py::reinterpret_borrow<py::object>(holder),
                              py::reinterpret_borrow<py::object>(holder)});
    } else if (PyFrame_Check(holder.ptr())) {
      frames.push_back(py::reinterpret_borrow<py::object>(holder));
    } else if (py::object dict = managed_dict(holder)) {
      dict_targets.push_back({dict, dict});
    }
  }
  std::vector<py::object> dicts;
  for (const auto& target : dict_targets) dicts.push_back(target.mapping);
  py::dict owners = owner_classes(dicts);

  py::handle record_class = update_frame_record_type;
  auto record = [&](py::handle holder, py::handle mapping, py::handle key, py::object owner) {
    py::object entry = record_class(holder, mapping, key, old, self(), new_obj);
    as<UpdateFrameRecord>(entry).owner_class = std::move(owner);
    undo_records.append(entry);
  };

  for (const auto& target : dict_targets) {
    py::handle mapping = target.mapping;
    py::list keys;
    for (py::handle item : py::list(mapping.attr("items")())) {
      if (py::tuple(py::reinterpret_borrow<py::object>(item))[1].ptr() == old.ptr()) {
        keys.append(py::tuple(py::reinterpret_borrow<py::object>(item))[0]);
      }
    }
    py::object owner = owner_of(owners, mapping);
    for (py::handle key : keys) {
      if (PyObject_SetItem(mapping.ptr(), key.ptr(), new_obj.ptr()) < 0) {
        throw py::error_already_set();
      }
      if (owner) PyType_Modified(reinterpret_cast<PyTypeObject*>(owner.ptr()));
      record(target.holder, mapping, key, owner);
    }
  }

  for (const auto& frame : frames) {
    PyObject* raw = PyFrame_GetLocals(reinterpret_cast<PyFrameObject*>(frame.ptr()));
    if (!raw) throw py::error_already_set();
    auto mapping = py::reinterpret_steal<py::object>(raw);
    py::list keys;
    for (py::handle item : py::list(mapping.attr("items")())) {
      auto pair = py::reinterpret_borrow<py::tuple>(item);
      if (pair[1].ptr() == old.ptr()) keys.append(pair[0]);
    }
    for (py::handle key : keys) {
      if (support::runtime_utils::replace_frame_local(frame, key, old, new_obj)) {
        record(frame, mapping, key, py::object());
      }
    }
  }
}

void BaseObject::DeepUpdateAction::do_execute(py::handle executed) {
  mark_executed(executed);
  py::object old = as<BaseObject>(obj).py_obj;
  py::object replacement = as<BaseObject>(new_node).py_obj;
  if (is_shared_constant(old)) {
    // Holders of a shared constant belong to everybody: store the member itself instead.
    py::object parent = parent_of(obj);
    if (parent.is_none()) return;
    plain_update_ = true;
    as<ContainerObject>(parent).set_child_value(new_node);
    return;
  }
  replace_references(old, replacement);
}

void BaseObject::DeepUpdateAction::do_rollback() {
  if (plain_update_) {
    py::object parent = parent_of(obj);
    if (!parent.is_none()) as<ContainerObject>(parent).set_child_value(obj);
    return;
  }
  for (py::handle entry : py::list(undo_records)) as<UpdateFrameRecord>(entry).execute();
}

py::object BaseObject::DeepUpdateAction::do_public_view() {
  return to_public(public_::kind("DeepUpdate"));
}

int BaseObject::DeepUpdateAction::traverse(visitproc visit, void* arg) const {
  if (int error = ActionBase::traverse(visit, arg)) return error;
  if (int error = visit_ref(new_node, visit, arg)) return error;
  return visit_ref(undo_records, visit, arg);
}

void BaseObject::DeepUpdateAction::clear_references() {
  ActionBase::clear_references();
  new_node = py::none();
  undo_records = py::list();
}

void UpdateFrameRecord::execute() {
  if (PyFrame_Check(py_obj.ptr())) {
    // Only an entry that still holds what the rewrite put there gets the old value back.
    py::handle expected = new_value.is_none() ? py::handle() : py::handle(new_value);
    support::runtime_utils::replace_frame_local(py_obj, key, expected, value);
    return;
  }
  if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
  if (owner_class && PyType_Check(owner_class.ptr())) {
    PyType_Modified(reinterpret_cast<PyTypeObject*>(owner_class.ptr()));
  }
}

int UpdateFrameRecord::traverse(visitproc visit, void* arg) const {
  for (const py::object* ref : {&py_obj, &mapping, &key, &value, &action, &new_value, &owner_class}) {
    if (int error = visit_ref(*ref, visit, arg)) return error;
  }
  return 0;
}

void UpdateFrameRecord::clear_references() {
  py_obj = mapping = key = value = action = new_value = py::none();
  owner_class = py::object();
}

// ---- Rollback of one reload

namespace {

// The failures of undo steps, reported once the pass has gone over every action.
[[noreturn]] void raise_incomplete_rollback(std::size_t steps, py::list failures) {
  py::object message = py::str("Rollback incomplete: {} of {} undo steps failed")
                           .format(failures.size(), steps);
  raise(diagnostics::errors::engine_error()(message, failures));
}

}  // namespace

void rollback_actions(py::list executed, const std::function<void(py::handle)>& before_prepare) {
  py::list actions(executed);
  py::list failures;
  std::size_t steps = 0;
  auto attempt = [&](const char* step, py::handle action, auto&& run) {
    ++steps;
    try {
      run();
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_Exception)) throw;
      py::dict data;
      data["step"] = py::str(step);
      data["action"] = py::repr(action);
      data["error"] = py::repr(error.value());
      diagnostics::errors::HandlingException handling(error.value());
      diagnostics::log(Level::Error, "Undo step failed", data, /*with_traceback=*/true);
      failures.append(py::make_tuple(py::str(step), action, error.value()));
    }
  };
  for (py::handle action : actions) {
    if (before_prepare) before_prepare(action);
    attempt("prepare_rollback", action, [&] { as<ActionBase>(action).prepare_rollback(); });
  }
  for (std::size_t i = actions.size(); i-- > 0;) {
    py::handle action = actions[i];
    attempt("rollback", action, [&] { as<ActionBase>(action).rollback(); });
  }
  executed.attr("clear")();
  if (!failures.empty()) raise_incomplete_rollback(steps, failures);
}

// ---- Python classes

namespace {

using objects::record_class;
using objects::plain_record_class;

py::object own_node_equality(py::handle self, py::handle other) {
  if (!is_instance(other, base_object_type)) return bool_object(false);
  return bool_object(equal(as<BaseObject>(self).full_name(), as<BaseObject>(other).full_name()));
}

py::object own_action_equality(py::handle self, py::handle other) {
  if (!is_instance(other, action_base_type)) return bool_object(false);
  return bool_object(equal(as<ActionBase>(self).describe(), as<ActionBase>(other).describe()));
}

void bind_own_equality(py::handle cls, py::object (*equality)(py::handle, py::handle)) {
  cls.attr("__eq__") = py::cpp_function(equality, py::name("__eq__"), py::is_method(cls));
}

template <typename Class>
void def_object_field(Class& cls, const char* name, py::object Class::type::*member) {
  using T = typename Class::type;
  cls.def_property(
      name, [member](const T& self) { return self.*member; },
      [member](T& self, py::object value) { self.*member = std::move(value); });
}

py::object not_implemented_classmethod(py::handle, py::args, py::kwargs) { raise_not_implemented(); }

std::vector<Field> node_fields() { return {{"module"}, {"py_obj"}, {"name", false}}; }

void bind_actions(py::module_& m) {
  auto cls = record_class<ActionBase>(m, "ActionBase", {{"obj"}}, /*abstract=*/true,
                                      objects::record_gc_support());
  def_object_field(cls, "obj", &ActionBase::obj);
  cls.attr("order") = py::int_(ActionBase::kOrder);
  cls.attr("action_name") = py::str(ActionBase::kActionName);
  cls.def("__post_init__", [](ActionBase& self) { self.post_init(); })
      .def("log", &ActionBase::log)
      .def("prepare_rollback", &ActionBase::do_prepare_rollback)
      .def("rollback", &ActionBase::do_rollback)
      .def("is_equal", [](ActionBase&, py::object) -> py::object { raise_not_implemented(); },
           py::arg("other"))
      .def("execute", &ActionBase::do_execute, py::arg("executed"))
      .def("mark_executed", &ActionBase::mark_executed, py::arg("executed"))
      .def("post_execute", &ActionBase::do_post_execute)
      .def("__repr__", &ActionBase::describe)
      .def("describe", &ActionBase::describe)
      .def("describe_display", &ActionBase::describe_display)
      .def("to_public", &ActionBase::to_public, py::arg("public_kind"))
      .def("public_view", &ActionBase::do_public_view);
  def_classmethod(cls, "is_needed", &not_implemented_classmethod);
  bind_own_equality(cls, &own_action_equality);
  // `name` is another name of the class-level `action_name`, read through the class or an
  // instance alike (a descriptor that answers the owner's value).
  py::object alias = PyClass(m, "_ActionNameAlias")
                         .doc("The class-level action_name under the name `name`.")
                         .method("__get__",
                                 [](py::handle, py::handle, py::handle owner) {
                                   return owner.attr("action_name");
                                 },
                                 py::arg("obj"), py::arg("owner") = py::none())
                         .build_unbound();
  cls.attr("name") = alias();
  action_base_type = cls.release();
}

void bind_base_actions(py::handle base) {
  using B = BaseObject;
  auto add = record_class<B::AddAction, ActionBase>(base, "AddAction", {{"obj"}}, false);
  add.attr("action_name") = py::str(B::AddAction::kActionName);

  auto update = record_class<B::UpdateAction, ActionBase>(base, "UpdateAction",
                                                          {{"obj"}, {"new"}}, false);
  update.attr("action_name") = py::str(B::UpdateAction::kActionName);
  def_object_field(update, "new", &B::UpdateAction::new_node);

  auto remove = record_class<B::DeleteAction, ActionBase>(base, "DeleteAction", {{"obj"}}, false);
  remove.attr("action_name") = py::str(B::DeleteAction::kActionName);

  auto deep = record_class<B::DeepUpdateAction, ActionBase>(
      base, "DeepUpdateAction", {{"obj"}, {"new"}, {"undo_records", false}}, false);
  deep.attr("action_name") = py::str(B::DeepUpdateAction::kActionName);
  def_object_field(deep, "new", &B::DeepUpdateAction::new_node);
  deep.def_property(
      "undo_records", [](const B::DeepUpdateAction& self) { return self.undo_records; },
      [](B::DeepUpdateAction& self, py::list value) { self.undo_records = std::move(value); });
  deep.def("find_referrers", &B::DeepUpdateAction::find_referrers, py::arg("obj"))
      .def("replace_references", &B::DeepUpdateAction::replace_references, py::arg("old"),
           py::arg("new"))
      .def_static("same_object_or_equal", &B::DeepUpdateAction::same_object_or_equal,
                  py::arg("old"), py::arg("new"),
                  "Whether a replacement would change nothing: the same object, or an equal one.")
      .def_static("is_shared_constant", &B::DeepUpdateAction::is_shared_constant,
                  py::arg("obj"),
                  "Whether the object is shared by unrelated code (the empty tuple), so that its "
                  "holders are never rewritten.");

  auto record = plain_record_class<UpdateFrameRecord>(
      deep, "UpdateFrameRecord",
      {{"py_obj"}, {"mapping"}, {"key"}, {"value"}, {"action"}, {"new_value", true, false}},
      objects::record_gc_support());
  def_object_field(record, "py_obj", &UpdateFrameRecord::py_obj);
  def_object_field(record, "mapping", &UpdateFrameRecord::mapping);
  def_object_field(record, "key", &UpdateFrameRecord::key);
  def_object_field(record, "value", &UpdateFrameRecord::value);
  def_object_field(record, "action", &UpdateFrameRecord::action);
  def_object_field(record, "new_value", &UpdateFrameRecord::new_value);
  record.def("execute", &UpdateFrameRecord::execute);
  record.def("__repr__", [](py::handle self) {
    py::tuple names = py::type::of(self).attr("__record_fields__");
    std::string text = std::string(py::str(py::type::of(self).attr("__qualname__"))) + "(";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) text += ", ";
      text += std::string(py::str(names[i])) + "=" +
              utf8_text(py::repr(py::getattr(self, names[i])));
    }
    return text_of_utf8(text + ")");
  });
  update_frame_record_type = record.release();
}

void bind_wrapped_actions(py::handle wrapped) {
  using B = BaseObject;
  using W = WrappedObject;
  auto add = record_class<W::AddAction, B::AddAction>(wrapped, "AddAction", {{"obj"}, {"parent"}},
                                                      false);
  add.attr("action_name") = py::str(B::AddAction::kActionName);
  def_object_field(add, "parent", &W::AddAction::parent);

  auto update = record_class<W::UpdateAction, B::UpdateAction>(wrapped, "UpdateAction",
                                                               {{"obj"}, {"new"}}, false);
  update.attr("action_name") = py::str(B::UpdateAction::kActionName);

  auto remove = record_class<W::DeleteAction, B::DeleteAction>(wrapped, "DeleteAction",
                                                               {{"obj"}, {"parent"}}, false);
  remove.attr("action_name") = py::str(B::DeleteAction::kActionName);
  def_object_field(remove, "parent", &W::DeleteAction::parent);

  auto deep = record_class<W::DeepUpdateAction, B::DeepUpdateAction>(
      wrapped, "DeepUpdateAction", {{"obj"}, {"new"}, {"undo_records", false}}, false);
  deep.attr("action_name") = py::str(B::DeepUpdateAction::kActionName);
}

void bind_nodes(py::module_& m) {
  // BaseObject
  auto base = record_class<BaseObject>(m, "BaseObject", node_fields(), /*abstract=*/true,
                                       objects::record_gc_support());
  base_object_type = base.ptr();
  bind_base_actions(base);
  def_object_field(base, "module", &BaseObject::module);
  def_object_field(base, "py_obj", &BaseObject::py_obj);
  base.def_property(
      "name", [](const BaseObject& self) { return self.get_name(); },
      [](BaseObject& self, py::object value) { self.name = std::move(value); });
  base.attr("kind_name") = py::str(BaseObject::kKindName);
  base.attr("namespace") = py::str("");
  base.def("__post_init__", [](BaseObject& self) { self.post_init(); })
      .def("label", &BaseObject::label, py::arg("text"))
      .def("refers_to", &BaseObject::do_refers_to, py::arg("key"), py::arg("py_obj"))
      .def_property_readonly("full_name", &BaseObject::do_full_name)
      .def("describe", &BaseObject::describe)
      .def("describe_display", &BaseObject::describe_display)
      .def(
          "to_public",
          [](BaseObject& self, py::object kind, py::kwargs extra) {
            return self.to_public(kind, py::dict(extra));
          },
          py::arg("public_kind"))
      .def("public_view", &BaseObject::do_public_view)
      .def_property_readonly("relative_name", &BaseObject::relative_name)
      .def("__repr__", &BaseObject::describe);
  def_classmethod(base, "create",
                  [](py::handle cls, py::args args, py::kwargs kwargs) { return cls(*args, **kwargs); });
  def_classmethod(
      base, "is_simple_value",
      [](py::handle, py::handle obj) { return BaseObject::is_simple_value(obj); }, py::arg("obj"));
  def_classmethod(
      base, "matches",
      [](py::handle, py::handle, py::handle, py::handle) -> py::object { raise_not_implemented(); },
      py::arg("key"), py::arg("py_obj"), py::arg("parent") = py::none());
  def_classmethod(base, "parent_kinds", [](py::handle) -> py::object { raise_not_implemented(); });
  bind_own_equality(base, &own_node_equality);
  base.release();

  // WrappedObject
  std::vector<Field> wrapped_fields = fields_of(base_object_type);
  wrapped_fields.push_back({"key"});
  wrapped_fields.push_back({"parent"});
  auto wrapped = record_class<WrappedObject, BaseObject>(m, "WrappedObject", wrapped_fields, true);
  wrapped_object_type = wrapped.ptr();
  bind_wrapped_actions(wrapped);
  def_object_field(wrapped, "key", &WrappedObject::key);
  def_object_field(wrapped, "parent", &WrappedObject::parent);
  wrapped.attr("kind_name") = py::str(WrappedObject::kKindName);
  def_classmethod(
      wrapped, "from_object",
      [](py::handle cls, py::handle key, py::handle obj, py::handle parent) {
        return cls(py::arg("module") = parent.attr("module"), py::arg("py_obj") = obj,
                   py::arg("key") = key, py::arg("parent") = parent);
      },
      py::arg("key"), py::arg("py_obj"), py::arg("parent"));
  def_classmethod(wrapped, "priority", [](py::handle) { return WrappedObject::kPriority; });
  def_classmethod(wrapped, "parent_kinds", [](py::handle) {
    py::list kinds;
    kinds.append(container_object_type);
    return kinds;
  });
  py::object same_value = py::cpp_function(
      [](WrappedObject& self, py::handle new_node) { return self.do_same_value(new_node); },
      py::name("same_value"), py::is_method(wrapped), py::arg("new"));
  wrapped.attr("same_value") = same_value;
  wrapped.attr("value_changed") = same_value;
  wrapped.def("rebind", &WrappedObject::do_rebind, py::arg("parent"))
      .def("update_actions", &WrappedObject::do_update_actions, py::arg("new"))
      .def("compare", &WrappedObject::do_compare, py::arg("new"))
      .def("add_actions", &WrappedObject::do_add_actions, py::arg("parent"))
      .def("is_exported", &WrappedObject::do_is_exported)
      .def("delete_actions", &WrappedObject::do_delete_actions)
      .def("qualified_name", &WrappedObject::qualified_name)
      .def("find_users", &WrappedObject::do_find_users)
      .def("is_equal", &WrappedObject::do_is_equal, py::arg("other"))
      .def("is_different", &WrappedObject::do_is_different, py::arg("other"))
      .def("user_module_actions", &WrappedObject::do_user_module_actions);
  bind_own_equality(wrapped, &own_node_equality);
  wrapped.release();

  // ForeignerObject
  auto foreigner = record_class<ForeignerObject, WrappedObject>(
      m, "ForeignerObject", fields_of(wrapped_object_type), false, py::multiple_inheritance());
  foreigner_object_type = foreigner.ptr();
  foreigner.attr("kind_name") = py::str(ForeignerObject::kKindName);
  def_classmethod(
      foreigner, "matches",
      [](py::handle, py::handle key, py::handle, py::handle parent) {
        return ForeignerObject::matches(key, parent);
      },
      py::arg("key"), py::arg("py_obj"), py::arg("parent") = py::none());
  def_classmethod(foreigner, "parent_kinds", [](py::handle) {
    py::list kinds;
    py::object kind = module_kind();
    if (!kind.is_none()) kinds.append(kind);
    return kinds;
  });
  def_classmethod(foreigner, "priority", [](py::handle) { return ForeignerObject::kPriority; });
  foreigner.release();

  // ContainerObject
  std::vector<Field> container_fields = fields_of(wrapped_object_type);
  container_fields.push_back({"children", false});
  auto container = record_class<ContainerObject, WrappedObject>(
      m, "ContainerObject", container_fields, true, py::multiple_inheritance());
  container_object_type = container.ptr();
  container.def_property(
      "children", [](const ContainerObject& self) { return self.children; },
      [](ContainerObject& self, py::dict value) { self.children = std::move(value); });
  container.attr("kind_name") = py::str(ContainerObject::kKindName);
  container.def("classify_child", &ContainerObject::classify_child, py::arg("key"), py::arg("py_obj"))
      .def("process", &ContainerObject::do_process)
      .def("add_child", &ContainerObject::add_child, py::arg("child"))
      .def("__getitem__", &ContainerObject::get_item, py::arg("name"))
      .def("lookup", &ContainerObject::lookup, py::arg("full_name"))
      .def("describe_tree", &ContainerObject::describe_tree)
      .def("collect_all", &ContainerObject::collect_all)
      .def("resolve", &ContainerObject::resolve, py::arg("name"))
      .def("lookup_object", &ContainerObject::lookup_object, py::arg("py_obj"))
      .def("find_member", &ContainerObject::find_member, py::arg("key"), py::arg("py_obj"))
      .def("members", &ContainerObject::do_members)
      .def("set_child_value", &ContainerObject::do_set_child_value, py::arg("child"))
      .def("delete_child_value", &ContainerObject::do_delete_child_value, py::arg("child"))
      .def("holds_child_value", &ContainerObject::do_holds_child_value, py::arg("child"))
      .def("child_relative_name", &ContainerObject::child_relative_name, py::arg("name"))
      .def_property_readonly("child_kinds", &ContainerObject::do_child_kinds)
      .def("ignores", &ContainerObject::do_ignores, py::arg("key"), py::arg("py_obj"));
  def_classmethod(container, "priority", [](py::handle) { return ContainerObject::kPriority; });
  bind_own_equality(container, &own_node_equality);
  container.release();

  // ScopeContainer
  std::vector<Field> scope_fields = fields_of(wrapped_object_type);
  scope_fields.push_back({"symbol"});
  auto scope = record_class<ScopeContainer, WrappedObject>(m, "ScopeContainer", scope_fields, true,
                                                           py::multiple_inheritance());
  scope_container_type = scope.ptr();
  def_object_field(scope, "symbol", &ScopeContainer::symbol);
  def_classmethod(
      scope, "from_object",
      [](py::handle cls, py::handle key, py::handle obj, py::handle parent) {
        return ScopeContainer::from_object(cls, key, obj, parent);
      },
      py::arg("key"), py::arg("py_obj"), py::arg("parent"));
  scope.release();

  // SymbolicContainer
  // The fields of both bases, each in its first place.
  std::vector<Field> symbolic_fields = fields_of(scope_container_type);
  symbolic_fields.push_back({"children", false});
  auto symbolic = record_class<SymbolicContainer, ContainerObject, ScopeContainer>(
      m, "SymbolicContainer", symbolic_fields, true);
  symbolic_container_type = symbolic.ptr();
  symbolic.attr("kind_name") = py::str(SymbolicContainer::kKindName);
  symbolic.def("is_foreign_child", &SymbolicContainer::is_foreign_child, py::arg("name"))
      .def("order_by_source", &SymbolicContainer::order_by_source, py::arg("members"));
  bind_own_equality(symbolic, &own_node_equality);
  symbolic.release();
}

}  // namespace

void init(py::module_& m) {
  if (already_bound<ActionBase>(m, "ActionBase")) {
    // A second initialisation: the classes exist, put them into the new module.
    m.attr("BaseObject") = base_object_type;
    m.attr("WrappedObject") = wrapped_object_type;
    m.attr("ForeignerObject") = foreigner_object_type;
    m.attr("ContainerObject") = container_object_type;
    m.attr("ScopeContainer") = scope_container_type;
    m.attr("SymbolicContainer") = symbolic_container_type;
  } else {
    bind_actions(m);
    bind_nodes(m);
  }

  m.def(
      "register_module_records",
      [](py::object module_kind, py::object update_factory) {
        register_module_records(module_kind, update_factory);
      },
      py::arg("module_kind"), py::arg("update_factory"),
      "Registers the module kind and the factory of module updates (called with path=...).");
  m.def(
      "rollback_actions", [](py::list executed) { rollback_actions(executed); },
      py::arg("executed"),
      "Undoes the actions of one reload, going on past failed steps, and empties the list.");
}

}  // namespace vessik::objects::object_tree
