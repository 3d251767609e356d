/*
 * Wraps live Python objects in a tree of nodes, compares two such trees and carries the
 * differences into the live one, with a way back. A container reads its members, has its child
 * kinds classify each and processes the container children in turn. Comparing two containers
 * yields add, update and delete actions, sorted by their order; the generic ones note themselves
 * in the executed list and then store or remove a member through its parent container.
 * rollback_actions undoes that list backwards. Methods that Python subclasses may replace look for
 * an override first and otherwise run their do_ counterpart.
 */
#include "vessik/objects/object_tree.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vessik/base/interpreter.h"
#include "vessik/diagnostics/errors.h"
#include "vessik/diagnostics/log.h"
#include "vessik/objects/kind_registry.h"
#include "vessik/objects/kind_support.h"
#include "vessik/objects/object_tree_state.h"
#include "vessik/objects/records.h"
#include "vessik/public_views/public_views.h"
#include "vessik/pyutil.h"
#include "vessik/source_model/registry.h"
#include "vessik/source_model/symbols.h"
#include "vessik/support/core_accessor.h"
#include "vessik/support/display_names.h"

namespace vessik::objects::object_tree {

// Null at first; is_node_of passes it to interned() as the slot for the name `__class__`.
PyObject* class_attribute_name = nullptr;

// Answers isinstance(node, kind) without a Python call in the usual case. For a kind that is a
// type, an `__instancecheck__` of its metaclass is not asked.
bool is_node_of(py::handle node, py::handle kind) {
  auto* type = reinterpret_cast<PyTypeObject*>(kind.ptr());
  // The null test has to come first, since PyType_Check reads the object. Whatever is not a type
  // goes through the general check.
  if (!kind || !PyType_Check(kind.ptr())) return is_instance(node, kind);
  if (PyObject_TypeCheck(node.ptr(), type)) return true;
  // What isinstance does next for a class whose metaclass leaves the check to type: a
  // `__class__` other than the object's type decides.
  py::object declared = probe_attr(node, interned(class_attribute_name, "__class__"));
  // An object whose `__class__` names another type, as a proxy's does, counts as a node of that
  // type. A `__class__` equal to the real type adds nothing, because the check above has already
  // refused it.
  return declared && declared.ptr() != reinterpret_cast<PyObject*>(Py_TYPE(node.ptr())) &&
         PyType_Check(declared.ptr()) &&
         PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(declared.ptr()), type);
}

namespace {

using diagnostics::Level;

bool is_container(py::handle node) { return is_node_of(node, container_object_class()); }

// A node of a def or class statement (or of a member bound to a symbol): patched in place by its
// kind, never a value of the rule for values.
bool is_definition(py::handle node) { return is_node_of(node, scope_container_class()); }


// "a.b" for two values, each in its default text form.
py::object dotted(py::handle left, py::handle right) {
  // Only exact strings take the short path, since a subclass of str may format itself differently.
  // "pkg.mod" and "f" give "pkg.mod.f" either way.
  if (PyUnicode_CheckExact(left.ptr()) && PyUnicode_CheckExact(right.ptr())) {
    PyObject* text = PyUnicode_FromFormat("%U.%U", left.ptr(), right.ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
  }
  return py::str("{}.{}").format(left, right);
}


using support::display_names::display_dotted;

// The public view of each kind class that records one (classes are kept for the process).
std::unordered_map<PyObject*, const char*>& public_views() {
  // Allocated and never deleted, so no destructor runs at exit. The keys are bare pointers that
  // hold no reference, which is sound only while the kind classes stay alive.
  static auto* table = new std::unordered_map<PyObject*, const char*>();
  return *table;
}

// The symbol table of a module node; null when it has none.
source_model::SymbolPtr module_symbol(py::handle module_node) {
  if (!is_node_of(module_node, scope_container_class())) return nullptr;
  return as<ScopeContainer>(module_node).symbol_table();
}

void append_to(py::handle list, py::handle item) {
  // Real lists, subclasses included, are extended through the C API, so an append() that a
  // subclass defines is not called. Any other object needs an append method.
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
    // Only the class's own dictionary is read, so a member inherited from a base counts as absent.
    PyObject* dict = reinterpret_cast<PyTypeObject*>(obj.ptr())->tp_dict;
    PyObject* found = dict_item(dict, name);
    return py::reinterpret_borrow<py::object>(found);
  }
  py::object dict = probe_attr(obj, "__dict__");
  // The marker keeps a stored None apart from an absent name; only the marker itself turns into
  // the null answer.
  py::handle missing = tree_state().missing;
  py::object found;
  if (dict) {
    found = dict.attr("get")(name, missing);
  } else {
    // Reached for objects without a `__dict__`, such as instances with slots only; getattr_static
    // finds the member without running a descriptor.
    found = tree_state().getattr_static(obj, name, missing);
  }
  if (found.is(missing)) return {};
  return found;
}


// Whether `name` is a data descriptor of the class's metaclass (its `__class__`, `__doc__`, ...),
// so that an assignment on the class would not reach the class's own namespace. The abstract
// methods are the exception: their setter also keeps the class's abstract flag.
bool metaclass_descriptor(py::handle cls, py::handle name) {
  if (!PyUnicode_Check(name.ptr())) return false;
  if (PyUnicode_CompareWithASCIIString(name.ptr(), "__abstractmethods__") == 0) return false;
  // The lookup goes over the metaclass and its bases, and only a descriptor that can set counts,
  // because only that intercepts an assignment. With the plain metaclass type, `__doc__` answers
  // true and an ordinary name such as "run" answers false.
  PyObject* found = interpreter::type_lookup(Py_TYPE(cls.ptr()), name.ptr());
  return found && Py_TYPE(found)->tp_descr_set != nullptr;
}

// Turns runaway recursion through the tree (a node that is its own ancestor) into the
// interpreter's RecursionError instead of a crash.
class RecursionGuard {
 public:
  // When the limit is reached the constructor throws, so the destructor does not run and the
  // interpreter's depth count stays balanced.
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

// ---- For other engine code

py::object parent_of(py::handle node) {
  // None stands both for something that is no wrapped node and for a node at the root, so callers
  // need one check only.
  if (!is_node_of(node, wrapped_object_class())) return py::none();
  return as<WrappedObject>(node).parent;
}

void set_public_view(py::handle kind_class, const char* view) {
  // A second registration for the same class replaces the first. The text is kept as a pointer and
  // not copied, so it must outlive the table, as a string literal does.
  public_views()[kind_class.ptr()] = view;
}

// ---- Module records seam

void register_module_records(py::handle module_kind, py::handle update_factory) {
  auto& state = tree_state();
  // The state holds bare handles, so the references are counted by hand: those of an earlier
  // registration are given back and the new ones are taken.
  if (state.registered_module_kind) state.registered_module_kind.dec_ref();
  if (state.registered_update_factory) state.registered_update_factory.dec_ref();
  state.registered_module_kind = module_kind.inc_ref();
  state.registered_update_factory = update_factory.inc_ref();
}

py::object module_kind() {
  py::handle kind = tree_state().registered_module_kind;
  if (!kind || kind.is_none()) return py::none();
  return py::reinterpret_borrow<py::object>(kind);
}

py::list module_updates_for(py::handle path) {
  py::handle factory = tree_state().registered_update_factory;
  // Until a factory is registered the answer is an empty list, so find_users and
  // user_module_actions simply add nothing.
  if (!factory || factory.is_none()) return py::list();
  return override_result<py::list>(factory(py::arg("path") = path));
}

// ---- ActionBase

void ActionBase::log() {
  // The description walks up the tree to build names, so it is made only when the level is on.
  if (diagnostics::log_enabled(Level::Info)) diagnostics::log(Level::Info, text_of(describe()));
}

void ActionBase::prepare_rollback() {
  // A Python subclass's method takes the place of the native one; without an override control
  // reaches the do_ method. The other overridable methods of the file follow the same pattern.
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

// The generic actions call this before they change anything. An action whose change fails halfway
// is thus already listed, and rollback_actions will undo it.
void ActionBase::mark_executed(py::handle executed) { append_to(executed, self()); }

void ActionBase::post_execute() {
  VESSIK_PY_OVERRIDE_VOID("post_execute");
  do_post_execute();
}

py::object ActionBase::describe() {
  return py::str("{} {}").format(format_text(action_name()), format_text(as<BaseObject>(obj).describe()));
}

py::object ActionBase::describe_display() {
  return py::str("{} {}").format(format_text(action_name()),
                                 format_text(as<BaseObject>(obj).describe_display()));
}

py::object ActionBase::to_public(py::handle public_kind) {
  return public_kind(py::arg("obj") = as<BaseObject>(obj).public_view());
}

py::object ActionBase::public_view() {
  RecursionGuard guard;
  VESSIK_PY_OVERRIDE(py::object, "public_view");
  return do_public_view();
}

// Read from the Python type and not from a C++ member, so a subclass written in Python changes it
// with a class attribute. order() works the same way and needs an integer there, because by_order
// sorts on it.
py::object ActionBase::action_name() const { return py::type::of(self()).attr("action_name"); }

long ActionBase::order() const { return py::type::of(self()).attr("order").cast<long>(); }

void ActionBase::do_execute(py::handle) { raise_not_implemented(); }

py::object ActionBase::do_public_view() { return to_public(public_views::kind("Action")); }

int ActionBase::traverse(visitproc visit, void* arg) const { return visit_ref(obj, visit, arg); }

// The field becomes None and not null, so code that still reaches the action while the garbage
// collector takes it apart reads a valid object.
void ActionBase::clear_references() { obj = py::none(); }

// ---- BaseObject

py::object BaseObject::get_name() const {
  // The name is null until it is set, for wrapped nodes by post_init. Reading it earlier fails
  // with AttributeError, as an unset attribute does in Python.
  if (!name) raise_error(PyExc_AttributeError, "name");
  return name;
}

py::object BaseObject::label(py::handle text) {
  py::object ns = namespace_name();
  // With the namespace "Core", the kind name "Class" and the text "m.A" this gives "Core.Class:
  // m.A"; an empty namespace leaves out the dot as well and gives "Class: m.A".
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
    // The common fields are already in place, so an extra entry of the same name would silently
    // overwrite one. It fails with the message Python gives for a keyword passed twice.
    if (keywords.contains(key)) {
      raise_error(PyExc_TypeError, std::string(py::str(public_kind.attr("__qualname__"))) +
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
  return own_public_view();
}

py::object BaseObject::own_public_view() {
  // The method resolution order runs from the node's own class to its bases, so the nearest class
  // with a registered view decides. Only when none has one does the virtual do_public_view choose.
  PyObject* mro = Py_TYPE(self().ptr())->tp_mro;
  auto& views = public_views();
  for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
    auto it = views.find(PyTuple_GET_ITEM(mro, i));
    if (it != views.end()) return to_public(public_views::kind(it->second));
  }
  return do_public_view();
}

// Cuts as many characters as the module's name has and then the dots in front. "pkg.mod.A.f" in
// the module "pkg.mod" loses 7 characters, leaving ".A.f", and becomes "A.f"; the module itself
// gives an empty text. The prefix is not compared, only its length counts.
py::object BaseObject::relative_name() {
  py::object full = full_name();
  py::object module_name = as<BaseObject>(module).full_name();
  Py_ssize_t length = PyObject_Length(module_name.ptr());
  if (length < 0) throw py::error_already_set();
  if (PyUnicode_CheckExact(full.ptr())) {
    // full[length:].lstrip(".") without the Python calls.
    const Py_ssize_t end = PyUnicode_GET_LENGTH(full.ptr());
    // A full name shorter than the module's name ends up empty here, instead of reading past the
    // end of the string.
    Py_ssize_t start = std::min(length, end);
    while (start < end && PyUnicode_READ_CHAR(full.ptr(), start) == '.') ++start;
    PyObject* rest = PyUnicode_Substring(full.ptr(), start, end);
    if (!rest) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(rest);
  }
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
    // The type has to match exactly, so a member of an IntEnum is not simple although it is an
    // int, and bool needs its own entry. The four types themselves count as simple values too.
    if (reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())) == type || obj.ptr() == type) return true;
  }
  return false;
}

py::object BaseObject::kind_name() const { return py::type::of(self()).attr("kind_name"); }

py::object BaseObject::namespace_name() const { return py::type::of(self()).attr("namespace"); }

// Identity decides and the key plays no part: two equal lists are different objects here. Kinds
// that know more about their objects override this.
bool BaseObject::do_refers_to(py::handle, py::handle obj) { return py_obj.is(obj); }

py::object BaseObject::do_full_name() { raise_not_implemented(); }

py::object BaseObject::do_public_view() { return to_public(public_views::kind("Object")); }

int BaseObject::traverse(visitproc visit, void* arg) const {
  // Every reference held must be reported, because parents and children point at each other and
  // the collector can free such a cycle only when it sees all of it. A nonzero answer ends the
  // walk at once, as the protocol asks.
  if (int error = visit_ref(module, visit, arg)) return error;
  if (int error = visit_ref(py_obj, visit, arg)) return error;
  return visit_ref(name, visit, arg);
}

void BaseObject::clear_references() {
  module = py::none();
  py_obj = py::none();
  // A name that was never set stays null, so get_name keeps reporting it as missing.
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
  // Moves an instance made by the new module over to the live version of its class, so that
  // isinstance checks against the live class hold for it. The class is looked up by its short name
  // from parent_node outwards; when nothing is found the object stays as it is.
  py::object current_class = probe_attr(py_obj, "__class__");
  if (current_class) {
    py::object class_name = py::str(current_class.attr("__name__"));
    try {
      py::object node = as<ContainerObject>(parent_node).resolve(class_name);
      if (node.is_none()) return;
      py::object live_class = as<BaseObject>(node).py_obj;
      // Only the new version of the very same class takes the instance over: a class of that
      // short name elsewhere (another module, another enclosing class) is not it.
      if (live_class.is(current_class)) return;
      if (!equal(live_class.attr("__module__"), current_class.attr("__module__")) ||
          !equal(live_class.attr("__qualname__"), current_class.attr("__qualname__"))) {
        return;
      }
      py_obj.attr("__class__") = live_class;
    } catch (py::error_already_set& error) {
      // An assignment to `__class__` is refused with TypeError for built-in types and for
      // differing layouts, and the object found may lack `__module__` or `__qualname__`. In these
      // cases the value keeps its class; other errors go on to the caller.
      if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_AttributeError)) throw;
    }
    return;
  }
  // Reached only for an object that yields no `__class__`. The node then takes over the live
  // object of the same name, which has to exist.
  py::object node = as<ContainerObject>(parent_node).resolve(get_name());
  if (node.is_none()) raise_assertion();
  py_obj = as<BaseObject>(node).py_obj;
}

bool WrappedObject::do_same_value(py::handle new_node) {
  py::object new_value = as<BaseObject>(new_node).py_obj;
  auto* rehoming = kind_support::rehoming_if_any(module, as<BaseObject>(new_node).module);
  // Functions and partials compare by what they do (a function's attribute dictionary, often
  // empty on both, says nothing).
  if (auto same = kind_support::callables_same(py_obj, new_value, rehoming)) return *same;
  py::object mine = probe_attr(py_obj, "__dict__");
  py::object theirs = mine ? probe_attr(new_value, "__dict__") : py::object();
  // Only real dictionaries are compared here. The `__dict__` of a class is a mappingproxy, so two
  // classes go on to the comparison of the values themselves.
  if (mine && theirs && PyDict_Check(mine.ptr()) && PyDict_Check(theirs.ptr())) {
    return kind_support::values_equal(mine, theirs, rehoming, /*strict=*/true);
  }
  return kind_support::values_equal(py_obj, new_value, rehoming);
}

py::list WrappedObject::do_update_actions(py::handle new_node) {
  py::list actions;
  // An empty list is the sign for "nothing changed", on which do_compare also relies.
  if (same_value(new_node)) return actions;
  // The action is fetched by name from the node's own class, so a kind that nests its own
  // UpdateAction gets that one and the others inherit the generic action.
  actions.append(class_of(self()).attr("UpdateAction")(py::arg("obj") = self(),
                                                       py::arg("new") = new_node));
  return actions;
}

py::list WrappedObject::do_compare(py::handle new_node) {
  py::list actions = update_actions(new_node);
  // A module that ran `from m import x` has its own reference to the old value, so its update has
  // to follow. The search is skipped when the value is unchanged.
  if (!actions.empty()) append_all(actions, find_users());
  return actions;
}

py::list WrappedObject::do_add_actions(py::handle parent_node) {
  py::list actions;
  actions.append(class_of(self()).attr("AddAction")(py::arg("obj") = self(),
                                                    py::arg("parent") = parent_node));
  // A new name has no importers to look for yet; only the modules that depend on this one as a
  // whole can be affected, and only by an exported name.
  if (is_exported()) append_all(actions, user_module_actions());
  return actions;
}

bool WrappedObject::do_is_exported() {
  py::object node_name = get_name();
  // `__all__` itself always counts as exported, whether or not it lists its own name.
  if (equal(node_name, py::str("__all__"))) return true;
  py::object exported = optional_attr(as<BaseObject>(module).py_obj, "__all__");
  // Without an `__all__` every name counts, including one that starts with an underscore.
  if (!exported) return true;
  int found = PySequence_Contains(exported.ptr(), node_name.ptr());
  if (found < 0) throw py::error_already_set();
  return found != 0;
}

py::list WrappedObject::do_delete_actions() {
  // The action removes the member through its parent, so a root node cannot be deleted this way.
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
  const bool logging = diagnostics::log_enabled(Level::Info);
  if (logging) {
    diagnostics::log(Level::Info, "Looking for use \"" + names.dotted_name(used_name) + "\"");
  }
  // Null for a module without a symbol table; in that case no importer is left out below.
  source_model::SymbolPtr own_key = module_symbol(module);
  std::vector<source_model::ModuleKeyPtr> keys;
  for (auto& key : support::core_accessor::running().source_registry().importers_of(used_name)) {
    // A module never updates itself for using its own names.
    if (!own_key || key->full_name != own_key->full_name) keys.push_back(std::move(key));
  }
  if (logging && !keys.empty()) {
    py::list shown;
    for (const auto& key : keys) shown.append(text_of_utf8(names.dotted_name(key->full_name)));
    diagnostics::log(Level::Info, "Modules with use \"" + text_of(py::repr(shown)) + "\"");
  } else if (logging) {
    diagnostics::log(Level::Info, "No modules with use");
  }
  // The registered factory turns the path of each importing module into its update actions, in the
  // order in which the registry named the modules.
  for (const auto& key : keys) append_all(result, module_updates_for(path_object(key->path)));
  return result;
}

py::object WrappedObject::do_is_equal(py::handle other) {
  // The answer is the object that the comparison returned, not a bool: a type whose == yields
  // something else, such as an array, passes it through to the caller. do_is_different does the
  // same with !=, without deriving it from ==.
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
  // Dependents are asked for by symbol, so a module without a symbol table has none to offer.
  if (!own_key) return result;
  auto& registry = support::core_accessor::running().source_registry();
  for (const auto& key : registry.dependents_of(*own_key)) {
    append_all(result, module_updates_for(path_object(key->path)));
  }
  return result;
}

py::object WrappedObject::do_full_name() {
  if (!parent.is_none()) {
    // Each step up asks the parent's overridable full_name. Under a root named "pkg.mod", the
    // method f of class A becomes "pkg.mod.A.f"; a parent with an empty name adds nothing, so no
    // name starts with a dot.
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
  // Letting go of the parent breaks the cycle between a container and its children.
  parent = py::none();
}

// ---- ForeignerObject

bool ForeignerObject::matches(py::handle key, py::handle obj, py::handle parent) {
  // Decides whether a member comes from elsewhere and not from its parent's source. The root never
  // does, nor does an entry whose key is no string.
  if (parent.is_none()) return false;
  if (!PyUnicode_Check(key.ptr())) return false;
  py::object relative = as<ContainerObject>(parent).child_relative_name(key);
  source_model::SymbolPtr symbol = module_symbol(as<BaseObject>(parent).module);
  // A module without a symbol table defines nothing of its own.
  if (!symbol) return true;
  source_model::SymbolPtr found = symbol->lookup(text_of(relative));
  // A name that the source does not bind was put there by something else, for example by the
  // program while running, and counts as foreign.
  if (!found) return true;
  if (!found->is_foreign()) return false;
  // The source says the name comes from elsewhere, and that settles it for anything but a
  // function. A function is foreign only when unwrap, given the file of the parent's module,
  // answers None.
  return !PyFunction_Check(obj.ptr()) ||
         kind_support::unwrap(obj, key, kind_support::module_file_of(parent)).is_none();
}

py::object ForeignerObject::do_public_view() { return to_public(public_views::kind("Foreigner")); }

// ---- ContainerObject

namespace {

// The registered class-level entries (held by their classes for the rest of the process).
NativeEntries<NativeMatches>& native_matches() {
  static auto* table = new NativeEntries<NativeMatches>("matches");
  return *table;
}
NativeEntries<int>& native_priorities() {
  static auto* table = new NativeEntries<int>("priority");
  return *table;
}
using FromObject = py::object (*)(py::handle kind, py::handle key, py::handle obj,
                                  py::handle parent);
NativeEntries<FromObject>& native_from_objects() {
  static auto* table = new NativeEntries<FromObject>("from_object");
  return *table;
}

bool kind_matches(py::handle kind, py::handle key, py::handle obj, py::handle parent) {
  // A registered pointer is asked in place of the Python method, so both must give the same answer
  // for a kind.
  if (auto* matches = native_matches().find(kind)) return (*matches)(key, obj, parent);
  return truthy(kind.attr("matches")(py::arg("key") = key, py::arg("py_obj") = obj,
                                     py::arg("parent") = parent));
}

py::object kind_priority(py::handle kind) {
  // The priority travels as a Python object, because a kind written in Python may answer any value
  // that can be compared, not just an int.
  if (auto* priority = native_priorities().find(kind)) return py::int_(*priority);
  return kind.attr("priority")();
}


}  // namespace

void register_native_matches(py::handle cls, NativeMatches matches) {
  native_matches().add(cls, matches);
}

void register_native_priority(py::handle cls, int priority) {
  native_priorities().add(cls, priority);
}

namespace {

// These lists name the same keywords as the two calls in make_node and have to change together
// with them.
const RecordArguments wrapped_arguments{{"module", "py_obj", "key", "parent"}};
const RecordArguments scope_arguments{{"module", "py_obj", "key", "parent", "symbol"}};

// The node of `kind` that kind(module=, py_obj=, key=, parent=[, symbol=]) makes; built natively
// when the kind is a class of the engine's own that its call would only construct.
py::object make_node(py::handle kind, py::handle key, py::handle obj, py::handle parent,
                     py::handle module, const py::object* symbol) {
  auto fill_wrapped = [&](WrappedObject& node) {
    node.module = py::reinterpret_borrow<py::object>(module);
    node.py_obj = py::reinterpret_borrow<py::object>(obj);
    node.key = py::reinterpret_borrow<py::object>(key);
    node.parent = py::reinterpret_borrow<py::object>(parent);
  };
  py::object node;
  // A null pointer means that the kind takes no symbol at all. A scope kind without a symbol
  // passes a pointer to None, so its symbol argument is still filled in.
  if (symbol) {
    node = build_record<ScopeContainer>(kind, scope_arguments, [&](ScopeContainer& scope) {
      fill_wrapped(scope);
      scope.symbol = *symbol;
    });
    // An empty result means that the node could not be built natively; the ordinary call then runs
    // whatever construction the Python class defines.
    if (node) return node;
    return kind(py::arg("module") = module, py::arg("py_obj") = obj, py::arg("key") = key,
                py::arg("parent") = parent, py::arg("symbol") = *symbol);
  }
  node = build_record<WrappedObject>(kind, wrapped_arguments, fill_wrapped);
  if (node) return node;
  return kind(py::arg("module") = module, py::arg("py_obj") = obj, py::arg("key") = key,
              py::arg("parent") = parent);
}

}  // namespace

py::object WrappedObject::from_object(py::handle kind, py::handle key, py::handle obj,
                                      py::handle parent) {
  // A child always belongs to the module of its parent, so one module node is shared by the whole
  // tree.
  return make_node(kind, key, obj, parent, as<BaseObject>(parent).module, nullptr);
}

void register_native_from_object(py::handle wrapped_kind, py::handle scope_kind) {
  native_from_objects().add(wrapped_kind, &WrappedObject::from_object);
  native_from_objects().add(scope_kind, &ScopeContainer::from_object);
}

py::object kind_from_object(py::handle kind, py::handle key, py::handle obj, py::handle parent) {
  if (auto* from_object = native_from_objects().find(kind)) {
    return (*from_object)(kind, key, obj, parent);
  }
  return kind.attr("from_object")(py::arg("key") = key, py::arg("py_obj") = obj,
                                  py::arg("parent") = parent);
}

py::object ContainerObject::classify_child(py::handle key, py::handle obj) {
  // The accepted kinds are held by reference, since the questions that follow may run Python code.
  std::vector<py::object> accepted;
  py::handle parent = self();
  for (py::handle kind : py::iter(child_kinds())) {
    if (kind_matches(kind, key, obj, parent)) accepted.push_back(py::reinterpret_borrow<py::object>(kind));
  }
  // None tells do_process to leave the member out of the tree.
  if (accepted.empty()) return py::none();
  // The highest priority wins; of equal priorities the kind that comes last.
  py::object best = accepted[0];
  py::object best_priority = kind_priority(best);
  for (std::size_t i = 1; i < accepted.size(); ++i) {
    py::object priority = kind_priority(accepted[i]);
    // Only a strictly lower priority loses. Of accepted kinds with 10, 30, 30 and 15 the second
    // replaces the first, the third replaces the second because 30 is not below 30, and the 15 is
    // refused.
    int lower = PyObject_RichCompareBool(priority.ptr(), best_priority.ptr(), Py_LT);
    if (lower < 0) throw py::error_already_set();
    if (!lower) {
      best = accepted[i];
      best_priority = priority;
    }
  }
  // The chosen kind may still answer None here, as ScopeContainer::from_object does for a parent
  // that is no symbolic container.
  return kind_from_object(best, key, obj, parent);
}

void ContainerObject::process() {
  RecursionGuard guard;
  VESSIK_PY_OVERRIDE_VOID("process");
  do_process();
}

namespace {

uint64_t dict_version(py::handle dict) {
  return interpreter::dict_version(dict.ptr());
}

}  // namespace

void ContainerObject::add_child(py::handle child) {
  if (child.is_none()) {
    diagnostics::log(Level::Error, "Attempted to add None as child");
    return;
  }
  // This has to be asked before the store below, because the store itself changes the dictionary's
  // version and would make the index look out of date.
  const bool current = index_current();
  py::object name = as<BaseObject>(child).get_name();
  const bool replaces = children.contains(name);
  children[name] = child;
  // When a name is replaced, the index still maps the old object to the old node, so it is rebuilt
  // and not extended. Outside do_process there is no index to maintain.
  if (object_index_) index_child(child, current && !replaces);
}

// The index may be trusted only while the same dictionary is in place and its version is the one
// noted last; any write past add_child shows as a new version.
bool ContainerObject::index_current() const {
  return object_index_ && PyDict_CheckExact(children.ptr()) &&
         object_index_->dict == children.ptr() && object_index_->version == dict_version(children);
}

bool ContainerObject::indexed_child(py::handle obj, PyObject*& child) const {
  // False means that the index cannot speak and the caller must scan. True with a null child is a
  // definite answer: no child was indexed for this object.
  if (!index_current()) return false;
  auto it = object_index_->first_child.find(obj.ptr());
  child = it == object_index_->first_child.end() ? nullptr : it->second;
  return true;
}

void ContainerObject::index_child(py::handle child, bool was_current) {
  auto& index = *object_index_;
  if (!was_current) {
    // Rebuilt from the children as they are: the dictionary changed in another way.
    index.first_child.clear();
    index.dict = children.ptr();
    // For a dictionary subclass the index stays empty and no version is noted; index_current
    // refuses it, so lookups scan the children.
    if (!PyDict_CheckExact(children.ptr())) return;
    for (auto [name, node] : children) {
      // emplace keeps the entry that is there already, so an object bound to two names leads to
      // the first, the same child that the scan in lookup_object would find.
      index.first_child.emplace(as<BaseObject>(node).py_obj.ptr(), node.ptr());
    }
  } else {
    index.first_child.emplace(as<BaseObject>(child).py_obj.ptr(), child.ptr());
  }
  // Noted last, after the store in add_child, so that the next question finds the index current.
  index.version = dict_version(children);
}

py::object ContainerObject::get_item(py::handle name) {
  PyObject* child = PyObject_GetItem(children.ptr(), name.ptr());
  if (!child) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(child);
}

// Follows a dotted name downwards from this node: "A.f" takes the child A and then its child f. A
// missing part, or a part below something that is no container, ends with None; unlike resolve, it
// does not turn to the parents.
py::object ContainerObject::lookup(py::handle full_name) {
  py::object current = self_object();
  for (py::handle part : py::list(full_name.attr("split")("."))) {
    if (!is_container(current)) return py::none();
    PyObject* child = dict_item(as<ContainerObject>(current).children, part);
    if (!child) return py::none();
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
    // The full name is the key, so members of the same short name in two classes do not displace
    // each other. A container comes before its own members.
    result[as<BaseObject>(child).full_name()] = child;
    if (is_container(child)) {
      for (auto [name, node] : as<ContainerObject>(child).collect_all()) result[name] = node;
    }
  }
  return result;
}

// Searches like nested scopes: the node's own children first, then those of each parent, so the
// nearest binding of a name hides those further out. None is the answer once the root has been
// searched.
py::object ContainerObject::resolve(py::handle name) {
  RecursionGuard guard;
  if (PyObject* child = dict_item(children, name)) return py::reinterpret_borrow<py::object>(child);
  if (parent.is_none()) return py::none();
  return as<ContainerObject>(parent).resolve(name);
}

// Looks for the node of an object by identity, first this node, then its children, then the same
// in each parent. Children of children are not searched.
py::object ContainerObject::lookup_object(py::handle obj) {
  RecursionGuard guard;
  if (py_obj.is(obj)) return self_object();
  PyObject* indexed = nullptr;
  if (indexed_child(obj, indexed)) {
    // The node's object may have been swapped since it was indexed, which the dictionary's version
    // does not show. An entry that no longer fits is ignored and the scan below decides.
    if (indexed && as<BaseObject>(indexed).py_obj.is(obj)) {
      return py::reinterpret_borrow<py::object>(indexed);
    }
    if (!indexed) {
      // The index knows of no such child, so the scan is skipped and the search goes straight to
      // the parent.
      if (parent.is_none()) return py::none();
      return as<ContainerObject>(parent).lookup_object(obj);
    }
  }
  for (auto [child_name, child] : children) {
    if (as<BaseObject>(child).py_obj.is(obj)) return py::reinterpret_borrow<py::object>(child);
  }
  if (parent.is_none()) return py::none();
  return as<ContainerObject>(parent).lookup_object(obj);
}

// All direct children are asked before any nested one, so a match at this level wins over a deeper
// one that comes earlier in the order. The search only goes down.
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
  // In class A the name "f" becomes "A.f"; in the module itself, whose relative name is empty, it
  // stays "f".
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
  // The index lives for this build only: outside it, nodes' objects may be swapped in place.
  ObjectIndex index;
  ObjectIndex* outer = object_index_;
  object_index_ = &index;
  // Puts the previous index back on every way out, also when a kind throws; otherwise
  // object_index_ would point at a local that is gone.
  struct Restore {
    ContainerObject& self;
    ObjectIndex* outer;
    ~Restore() { self.object_index_ = outer; }
  } restore{*this, outer};
  // Ties the new index to the children as they are before the first add. The rebuild does not read
  // the child argument, which is why None will do.
  index_child(py::none(), /*was_current=*/false);
  py::object member_map = members();
  // The items as they are now: the live namespace may change while kinds are asked.
  py::list items(member_map.attr("items")());
  for (py::handle item : items) {
    py::object member_name = item[py::int_(0)];
    py::object member = item[py::int_(1)];
    if (ignores(member_name, member)) continue;
    // A container that holds itself as a member would otherwise be processed without end.
    if (member.is(py_obj)) continue;
    py::object child = classify_child(member_name, member);
    if (child.is_none()) continue;
    // The child joins the tree before it is processed, so its own members can already find it and
    // the siblings handled so far through their parents.
    add_child(child);
    if (is_container(child)) as<ContainerObject>(child).process();
  }
}

py::object ContainerObject::do_members() { raise_not_implemented(); }

void ContainerObject::do_set_child_value(py::handle child) {
  auto& node = as<WrappedObject>(child);
  // The value has to be fitted to the live tree before it is stored. Rebinding may also replace
  // node.py_obj, so the object is read only afterwards.
  node.rebind(self());
  if (PyType_Check(py_obj.ptr())) {
    write_class_entry(py_obj, node.get_name(), node.py_obj, /*past_metaclass=*/false);
    return;
  }
  py::setattr(py_obj, node.get_name(), node.py_obj);
}

void ContainerObject::do_delete_child_value(py::handle child) {
  py::object name = as<BaseObject>(child).get_name();
  if (PyType_Check(py_obj.ptr())) {
    // The empty handle asks write_class_entry to remove the entry.
    write_class_entry(py_obj, name, py::handle(), /*past_metaclass=*/false);
    return;
  }
  if (PyObject_DelAttr(py_obj.ptr(), name.ptr()) < 0) throw py::error_already_set();
}

bool ContainerObject::do_holds_child_value(py::handle child) {
  auto& node = as<BaseObject>(child);
  py::object stored = stored_member(py_obj, node.get_name());
  // Identity is required: if the name has since been bound to another object, even an equal one,
  // the child's value is no longer held.
  return stored && stored.is(node.py_obj);
}

py::object ContainerObject::do_child_kinds() {
  return support::core_accessor::running().kind_registry().child_kinds(py::type::of(self()));
}

bool ContainerObject::do_ignores(py::handle, py::handle) { return false; }

py::list ContainerObject::do_compare(py::handle new_node) {
  if (!is_container(new_node)) raise_assertion();
  auto& other = as<ContainerObject>(new_node);
  if (diagnostics::log_enabled(Level::Info)) {
    auto& names = support::display_names::registry();
    py::dict data;
    data["container"] = display_dotted(full_name());
    data["old"] = support::display_names::format_pairs(names, children);
    data["new"] = support::display_names::format_pairs(names, other.children);
    diagnostics::log(Level::Info, "Comparing container objects", data);
  }

  // The rule for the values of the reloaded module and its classes, where it speaks.
  value_rule::EditRule* rule = nullptr;
  std::string scope;
  if (auto* context = kind_support::ReloadContext::current();
      context && context->edit && is_node_of(self(), symbolic_container_class()) &&
      module.is(context->edit_root)) {
    scope = text_of(relative_name());
    if (context->edit->covers(scope)) rule = context->edit.get();
  }

  py::list actions;
  for (auto [child_name, child] : other.children) {
    if (!children.contains(child_name)) {
      // The new child is added with the live container as its parent, not with the new tree's
      // container, because the store has to reach the live namespace.
      append_all(actions, as<WrappedObject>(child).add_actions(self()));
    }
  }
  for (auto [child_name, child] : children) {
    if (!other.children.contains(child_name)) {
      // A name that the old text did not bind (the program added it), or that the new text
      // binds too, stays.
      if (rule && !rule->deletes(scope, text_of(child_name))) continue;
      append_all(actions, as<WrappedObject>(child).delete_actions());
    }
  }
  for (auto [child_name, child] : children) {
    if (!other.children.contains(child_name)) continue;
    // A container listed among its own children would be compared with itself for ever.
    if (child.is(self())) continue;
    py::object new_child = other.children[child_name];
    // A value that the edit did not touch keeps its live state.
    if (rule && !is_definition(child) && !is_definition(new_child) &&
        rule->keeps(scope, text_of(child_name))) {
      continue;
    }
    auto& old_node = as<WrappedObject>(child);
    bool old_foreign = is_node_of(child, foreigner_object_class());
    bool new_foreign = is_node_of(new_child, foreigner_object_class());
    // A member that changed between defined here and taken from elsewhere, or a container
    // replaced by a value of another kind (a dictionary by a number), is replaced as a whole.
    bool replaced = old_foreign != new_foreign || (is_container(child) && !is_container(new_child));
    if (replaced) {
      append_all(actions, old_node.delete_actions());
      // The add needs the parent of the old node, which lies in the live tree; new_child's own
      // parent belongs to the new version.
      if (old_node.parent.is_none()) raise_assertion();
      append_all(actions, as<WrappedObject>(new_child).add_actions(old_node.parent));
    } else {
      append_all(actions, old_node.compare(new_child));
    }
  }

  // The sort is stable, so actions of equal order keep the sequence in which they were gathered:
  // additions, then deletions, then changes.
  return by_order(actions);
}

py::object ContainerObject::do_public_view() { return to_public(public_views::kind("Container")); }

int ContainerObject::traverse(visitproc visit, void* arg) const {
  if (int error = WrappedObject::traverse(visit, arg)) return error;
  return visit_ref(children, visit, arg);
}

void ContainerObject::clear_references() {
  WrappedObject::clear_references();
  children = py::dict();
}

// ---- ScopeContainer

source_model::SymbolPtr ScopeContainer::symbol_table() const {
  // The converted table is kept as long as the symbol field holds the same object. symbol_seen_
  // owns a reference to that object, so its address cannot be reused by another symbol and
  // mistaken for it.
  if (!symbol.is(symbol_seen_)) {
    symbol_table_ = source_model::symbol_ptr(symbol);
    symbol_seen_ = symbol;
  }
  return symbol_table_;
}

void ScopeContainer::refresh_symbol_table() {
  // With nothing noted as seen, the next symbol_table() converts again, even though the symbol
  // object itself is the same.
  symbol_seen_ = py::object();
  symbol_table_.reset();
}

py::object ScopeContainer::from_object(py::handle kind, py::handle key, py::handle obj,
                                       py::handle parent) {
  if (!is_node_of(parent, symbolic_container_class())) return py::none();
  source_model::SymbolPtr parent_symbol = as<ScopeContainer>(parent).symbol_table();
  // A parent without a symbol table is no failure; the child is made with None as its symbol.
  py::object found = parent_symbol ? source_model::symbol_object(parent_symbol->lookup(text_of(key)))
                                   : py::none();
  return make_node(kind, key, obj, parent, as<BaseObject>(parent).module, &found);
}

int ScopeContainer::traverse(visitproc visit, void* arg) const {
  if (int error = WrappedObject::traverse(visit, arg)) return error;
  // The remembered symbol owns a reference of its own beside the field, so it is reported
  // separately.
  if (int error = visit_ref(symbol_seen_, visit, arg)) return error;
  return visit_ref(symbol, visit, arg);
}

void ScopeContainer::clear_references() {
  WrappedObject::clear_references();
  symbol = py::none();
  symbol_seen_ = py::object();
  symbol_table_.reset();
}

// ---- SymbolicContainer

bool SymbolicContainer::is_foreign_child(py::handle name) {
  source_model::SymbolPtr table = symbol_table();
  // Without a symbol table every name counts as foreign, as in ForeignerObject::matches. Here the
  // name alone decides; the object behind it is not looked at.
  if (!table) return true;
  source_model::SymbolPtr found = table->lookup(text_of(name));
  return !found || found->is_foreign();
}

py::dict SymbolicContainer::order_by_source(py::handle members) {
  // Each name's first place among the symbol's children (the table stays held meanwhile).
  source_model::SymbolPtr table = symbol_table();
  std::unordered_map<std::string_view, long> source_position;
  if (table) {
    long position = 0;
    for (const auto& [source_name, child] : table->children()) {
      // emplace keeps the first place of a name, while the counter still advances for a repeated
      // one.
      source_position.emplace(source_name, position++);
    }
  }
  py::list names(members.attr("keys")());
  // The keys are distinct objects, so each name's sorted place is found by identity.
  std::unordered_map<PyObject*, long> sorted_position;
  long position = 0;
  for (py::handle member_name : tree_state().sorted(names)) {
    sorted_position.emplace(member_name.ptr(), position++);
  }
  std::vector<std::pair<long, py::object>> keyed;
  keyed.reserve(names.size());
  for (py::handle member_name : names) {
    // The place among the sorted names is the key of a member that the source does not name.
    long sort_key = sorted_position[member_name.ptr()];
    if (!source_position.empty() && PyUnicode_Check(member_name.ptr())) {
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(member_name.ptr(), &size);
      if (!text) {
        // A name that no source text can spell (a lone surrogate) is in no symbol.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) throw py::error_already_set();
        PyErr_Clear();
      } else if (auto it = source_position.find(std::string_view(text, size));
                 it != source_position.end()) {
        // Puts the names of the source behind the others, in source order. If the source has b and
        // then a, and the members are `__doc__`, a and b, the sorted places are 0, 1 and 2; b
        // becomes 10000 and a 20000, giving `__doc__`, b, a. The step of 10000 separates the two
        // groups as long as the sorted places stay below it.
        sort_key = (it->second + 1) * 10000;
      }
    }
    keyed.emplace_back(sort_key, py::reinterpret_borrow<py::object>(member_name));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  py::dict ordered;
  for (auto& [sort_key, member_name] : keyed) {
    // The members of a class arrive as a mappingproxy and not as a dictionary, so the general item
    // access is needed.
    PyObject* value = PyObject_GetItem(members.ptr(), member_name.ptr());
    if (!value) throw py::error_already_set();
    ordered[member_name] = py::reinterpret_steal<py::object>(value);
  }
  return ordered;
}

// The object's own `__dict__` holds what it defines itself; for a class, inherited members are not
// part of it and belong to the node of the base.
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

py::object BaseObject::AddAction::do_public_view() { return to_public(public_views::kind("Add")); }

void BaseObject::UpdateAction::do_execute(py::handle executed) { mark_executed(executed); }

void BaseObject::UpdateAction::do_rollback() {
  py::object parent = parent_of(obj);
  if (parent.is_none()) raise_assertion();
  // The old node still holds the old object, so storing it again under its name brings the former
  // value back.
  as<ContainerObject>(parent).set_child_value(obj);
}

py::object BaseObject::UpdateAction::do_public_view() {
  return to_public(public_views::kind("Update"));
}

int BaseObject::UpdateAction::traverse(visitproc visit, void* arg) const {
  if (int error = ActionBase::traverse(visit, arg)) return error;
  return visit_ref(new_node, visit, arg);
}

void BaseObject::UpdateAction::clear_references() {
  ActionBase::clear_references();
  new_node = py::none();
}

void BaseObject::DeleteAction::do_execute(py::handle executed) { mark_executed(executed); }

py::object BaseObject::DeleteAction::do_public_view() {
  return to_public(public_views::kind("Delete"));
}

void WrappedObject::AddAction::do_execute(py::handle executed) {
  // Listed before the store, so a store that fails is still rolled back; the rollback checks for
  // itself whether the value ever arrived.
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
  // The live parent receives the new node's value, which is rebound to the live classes on the
  // way.
  as<ContainerObject>(parent).set_child_value(new_node);
}

void WrappedObject::DeleteAction::do_execute(py::handle executed) {
  mark_executed(executed);
  as<ContainerObject>(parent).delete_child_value(obj);
}

// The node has kept the removed object alive all along, so the very same object returns to its
// name.
void WrappedObject::DeleteAction::do_rollback() { as<ContainerObject>(parent).set_child_value(obj); }

int WrappedObject::DeleteAction::traverse(visitproc visit, void* arg) const {
  if (int error = ActionBase::traverse(visit, arg)) return error;
  return visit_ref(parent, visit, arg);
}

void WrappedObject::DeleteAction::clear_references() {
  ActionBase::clear_references();
  parent = py::none();
}

// ---- Class namespaces

void write_class_entry(py::handle cls, py::handle name, py::handle value, bool past_metaclass) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  if (metaclass_descriptor(cls, name)) {
    // An assignment to a name like `__doc__` would end in the metaclass's setter, so the class
    // dictionary is written directly.
    int done = value ? PyDict_SetItem(type->tp_dict, name.ptr(), value.ptr())
                     : PyDict_DelItem(type->tp_dict, name.ptr());
    if (done < 0) throw py::error_already_set();
  } else {
    // The slot of type itself is called when a `__setattr__` or `__delattr__` of the metaclass
    // must not run; otherwise the metaclass has its say.
    int done = past_metaclass ? PyType_Type.tp_setattro(cls.ptr(), name.ptr(), value.ptr())
                              : PyObject_SetAttr(cls.ptr(), name.ptr(), value.ptr());
    if (done < 0) throw py::error_already_set();
  }
  // A direct write to the dictionary does not tell the interpreter, whose attribute cache would go
  // on serving the old entry to the class and its subclasses.
  PyType_Modified(type);
}

// ---- Order and rollback of one reload

py::list by_order(py::handle actions) {
  std::vector<std::pair<long, py::object>> keyed;
  for (py::handle action : actions) {
    // Each order is read once, ahead of the sort, so no Python attribute access, which could
    // throw, happens inside the comparison.
    keyed.emplace_back(as<ActionBase>(action).order(), py::reinterpret_borrow<py::object>(action));
  }
  // The highest order comes first. Actions with the orders 10, 100 and 10 run as 100 and then the
  // two tens in their former sequence.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  py::list sorted;
  for (auto& entry : keyed) sorted.append(entry.second);
  return sorted;
}

namespace {

// The failures of undo steps, reported once the pass has gone over every action.
[[noreturn]] void raise_incomplete_rollback(std::size_t steps, py::list failures) {
  // Every action counts for two steps, one to prepare and one to roll back, so three actions make
  // 6 and one failure reads "1 of 6".
  py::object message = py::str("Rollback incomplete: {} of {} undo steps failed")
                           .format(failures.size(), steps);
  raise(diagnostics::errors::engine_error()(message, failures));
}

}  // namespace

void rollback_actions(py::list executed, const std::function<void(py::handle)>& before_prepare) {
  py::list actions(executed);
  py::list failures;
  std::size_t steps = 0;
  // Runs one undo step and keeps its failure, so that one broken step does not stop the others
  // from being undone.
  auto attempt = [&](const char* step, py::handle action, auto&& run) {
    ++steps;
    try {
      run();
    } catch (py::error_already_set& error) {
      // KeyboardInterrupt and SystemExit do not derive from Exception; they end the rollback and
      // reach the caller.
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
  // The code swaps put back take effect together, once every step has run.
  kind_support::SwapBatch swaps;
  try {
    // Every action is prepared, in the order of execution, before the first one is rolled back.
    for (py::handle action : actions) {
      if (before_prepare) before_prepare(action);
      attempt("prepare_rollback", action, [&] { as<ActionBase>(action).prepare_rollback(); });
    }
    // Undone from the last to the first, since a later action may have built on an earlier one.
    // With an empty list the condition fails at once and the index does not wrap round.
    for (std::size_t i = actions.size(); i-- > 0;) {
      py::handle action = actions[i];
      attempt("rollback", action, [&] { as<ActionBase>(action).rollback(); });
    }
  } catch (...) {
    // The swaps gathered so far are still applied when the pass breaks off. The executed list is
    // not cleared on this path.
    swaps.apply();
    throw;
  }
  swaps.apply();
  // The caller's list is emptied before failures are reported, so a second call does not undo the
  // same actions again, even after an incomplete rollback.
  executed.attr("clear")();
  if (!failures.empty()) raise_incomplete_rollback(steps, failures);
}

}  // namespace vessik::objects::object_tree
