/*
 * Implements the object-tree nodes for functions, aliases, variables, imports and collections,
 * together with the actions that carry an edit over to the live Python objects. A node's
 * do_compare() receives the node built from the new code and answers a list of actions, which is
 * empty when nothing has to change. An action's do_execute() either alters the live object in
 * place, as for function code and list contents, or puts a new object in its place, as for tuples;
 * do_rollback() works from what execution kept. Values that come from another module object pass
 * through a rehoming between the two modules before they enter the live one. The node classes that
 * the kinds test each other against are held in the shared state().
 */
#include "vessik/objects/value_kinds.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vessik/base/engine_state.h"
#include "vessik/base/interpreter.h"
#include "vessik/diagnostics/errors.h"
#include "vessik/objects/records.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/source_model/symbols.h"

namespace vessik::objects::value_kinds {

using detail::state;

detail::State& detail::state() { return base::engine_state<detail::State>(); }

namespace {

using object_tree::as;
using object_tree::is_node_of;
using object_tree::ActionBase;
using object_tree::BaseObject;
namespace ks = kind_support;



[[noreturn]] void raise_assertion() { raise_bare(PyExc_AssertionError); }

// The source symbol of a function node.
source_model::SymbolPtr symbol_field(py::handle node) {
  // The symbol may be null, so callers test it before they rely on it.
  return as<ScopeContainer>(node).symbol_table();
}

// Two items of collections are equal: two aliases of the same definition, or equal values.
bool items_equal(py::handle old_child, py::handle new_child) {
  // An alias on one side alone counts as a change, even if the value behind it is equal: the two
  // sides must both be aliases with the same target, or both be plain values.
  bool old_reference = is_node_of(old_child, state().reference_type);
  bool new_reference = is_node_of(new_child, state().reference_type);
  if (old_reference || new_reference) {
    return old_reference && new_reference &&
           equal(as<ReferenceNode>(old_child).target, as<ReferenceNode>(new_child).target);
  }
  return as<WrappedObject>(old_child).same_value(new_child);
}

// Answers a null object, not None, when there is no such child; callers test the result as a
// condition.
py::object child_named(const py::dict& children, py::handle name) {
  PyObject* child = dict_item(children, name);
  return py::reinterpret_borrow<py::object>(child);
}

}  // namespace

// ---- Shared by the kinds

std::vector<Field> wrapped_fields() {
  // The order is that of the positional constructor arguments. `name` is no argument, because the
  // post_init() of each kind derives it from key and parent.
  return {{"module"}, {"py_obj"}, {"name", false}, {"key"}, {"parent"}};
}
std::vector<Field> scope_fields() {
  auto fields = wrapped_fields();
  fields.push_back({"symbol"});
  return fields;
}
std::vector<Field> container_fields() {
  auto fields = wrapped_fields();
  fields.push_back({"children", false});
  return fields;
}
// Builds on scope_fields(), which gives the order module, py_obj, name, key, parent, symbol,
// children; `children` is no constructor argument.
std::vector<Field> symbolic_fields() {
  auto fields = scope_fields();
  fields.push_back({"children", false});
  return fields;
}

void rebind_into(WrappedObject& node, py::handle parent) {
  py::object parent_module = as<BaseObject>(parent).module;
  // Translation is needed only between two known, different modules. The test reads the node's own
  // module, so it comes before the base class rebinds the node.
  if (!parent_module.is_none() && !node.module.is_none() && !node.module.is(parent_module)) {
    node.py_obj = ks::rehoming_for(parent_module, node.module).translate(node.py_obj);
  }
  // The qualified name bypasses virtual dispatch. A plain do_rebind() call would reach the kind's
  // override, which calls this function again without end.
  node.WrappedObject::do_rebind(parent);
}

// String keys are used as they are. Inside a dictionary or iterable another key becomes its repr
// in brackets: 3 gives "[3]" and (1, 2) gives "[(1, 2)]". IterableNode looks its children up under
// exactly this form, so the two must change together.
py::object member_name(py::handle key, py::handle parent) {
  if (PyUnicode_Check(key.ptr())) return py::reinterpret_borrow<py::object>(key);
  if (is_node_of(parent, state().dictionary_type) || is_node_of(parent, state().iterable_type)) {
    return py::str("[{}]").format(py::repr(key));
  }
  return py::reinterpret_borrow<py::object>(key);
}

// The module kind may still be None; the list is then empty rather than holding None.
py::object module_parents() {
  py::list kinds;
  py::object kind = object_tree::module_kind();
  if (!kind.is_none()) kinds.append(kind);
  return kinds;
}

py::object container_parents() {
  py::list kinds;
  kinds.append(object_tree::container_object_class());
  return kinds;
}

py::handle reference_node_class() { return state().reference_type; }
py::handle function_node_class() { return state().function_type; }
py::handle dictionary_node_class() { return state().dictionary_type; }
py::handle variable_node_class() { return state().variable_type; }

void register_class_kind(py::handle class_kind) { state().class_kind_type = class_kind; }

// ---- ReferenceNode

bool ReferenceNode::matches(py::handle, py::handle obj, py::handle parent) {
  // An object is an alias when the parent container finds a holder for it. Simple values are ruled
  // out first, since equal small values can be one shared object without being aliases.
  if (parent.is_none()) return false;
  if (BaseObject::is_simple_value(obj)) return false;
  return !as<ContainerObject>(parent).lookup_object(obj).is_none();
}

// Keeps the relative name of the definition instead of the object, so that aliases from the old
// and the new tree can be compared through `target`. Without a parent or a holder, `target` keeps
// its default.
void ReferenceNode::post_init() {
  name = member_name(key, parent);
  if (parent.is_none()) return;
  py::object holder = as<ContainerObject>(parent).lookup_object(py_obj);
  if (!holder.is_none()) target = as<BaseObject>(holder).relative_name();
}

void ReferenceNode::do_rebind(py::handle parent_node) { rebind_into(*this, parent_node); }

py::list ReferenceNode::do_compare(py::handle new_node) {
  // Two aliases with equal targets need no action here, even if the objects behind them differ.
  if (is_node_of(new_node, state().reference_type) &&
      equal(target, as<ReferenceNode>(new_node).target)) {
    return py::list();
  }
  py::list actions;
  actions.append(class_of(self()).attr("UpdateAction")(py::arg("obj") = self(),
                                                       py::arg("new") = new_node));
  append_all(actions, find_users());
  return actions;
}

int ReferenceNode::traverse(visitproc visit, void* arg) const {
  if (int error = WrappedObject::traverse(visit, arg)) return error;
  return visit_ref(target, visit, arg);
}

// Resets `target` to None instead of a null object, so the member still holds a Python value
// afterwards.
void ReferenceNode::clear_references() {
  WrappedObject::clear_references();
  target = py::none();
}

// ---- FunctionNode

bool FunctionNode::matches(py::handle, py::handle obj, py::handle) {
  return ks::is_plain_function(obj);
}

py::object FunctionNode::get_function() {
  VESSIK_PY_OVERRIDE(py::object, "get_function");
  return do_get_function();
}

// Answers None when the node has no function behind it, so callers need not test get_function()
// first.
py::object FunctionNode::get_code() {
  py::object fn = get_function();
  if (fn.is_none()) return py::none();
  return fn.attr("__code__");
}

py::object FunctionNode::do_get_function() { return py_obj; }

// Replaces the live object when its code cannot be swapped. The new object is rehomed first and
// written back to the new node, so the references end up at the rehomed one. The deep action is
// not executed: replace_references() is called on it directly, and the action is returned so that
// the caller can roll it back.
py::object FunctionNode::replace_live(py::handle new_node) {
  auto& fresh = as<BaseObject>(new_node);
  fresh.py_obj = ks::rehoming_for(module, fresh.module).rehome(fresh.py_obj);
  py::object rewrite = class_of(self()).attr("DeepUpdateAction")(py::arg("obj") = self(),
                                                                 py::arg("new") = new_node);
  as<BaseObject::DeepUpdateAction>(rewrite).replace_references(py_obj, fresh.py_obj);
  return rewrite;
}

void FunctionNode::do_rebind(py::handle parent_node) { rebind_into(*this, parent_node); }

// The object in the namespace and the function behind it can differ, as with a cached function and
// its `__wrapped__`, so a reference to either one counts.
bool FunctionNode::do_refers_to(py::handle, py::handle obj) {
  if (obj.is(py_obj)) return true;
  py::object fn = get_function();
  if (obj.is(fn)) return true;
  // A bound method of the function.
  if (PyMethod_Check(obj.ptr())) {
    py::handle bound(PyMethod_GET_FUNCTION(obj.ptr()));
    return bound.is(py_obj) || bound.is(fn);
  }
  return false;
}

py::object FunctionNode::do_is_different(py::handle other) {
  py::object mine = get_function();
  py::object theirs = as<FunctionNode>(other).get_function();
  // No function behind either object: only the source text tells a change (see is_needed).
  if (mine.is_none() || theirs.is_none()) return py::bool_(!(mine.is_none() && theirs.is_none()));
  // Stays null when a module is unknown or both nodes share one; the functions are then compared
  // without any mapping between modules.
  ks::Rehoming* rehoming = nullptr;
  py::object other_module = as<BaseObject>(other).module;
  if (!module.is_none() && !other_module.is_none() && !module.is(other_module)) {
    rehoming = &ks::rehoming_for(module, other_module);
  }
  return py::bool_(ks::functions_differ(mine, theirs, rehoming));
}

py::object FunctionNode::do_is_equal(py::handle other) {
  return py::bool_(!truthy(is_different(other)));
}

namespace {

// The registered `is_needed` entries of actions.
NativeEntries<bool (*)(py::handle, py::handle)>& native_is_needed() {
  // Allocated once and never destroyed, which matches its entries: they are held for the life of
  // the process.
  static auto* table = new NativeEntries<bool (*)(py::handle, py::handle)>("is_needed");
  return *table;
}
PyObject* update_action_name = nullptr;
PyObject* deep_action_name = nullptr;

// `cls.<name>` for a class-level entry that is no descriptor (a nested action class), found by
// the class's order as the attribute lookup would find it; through the lookup otherwise.
py::object class_member(py::handle cls, PyObject*& name, const char* text) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  if (PyType_Check(cls.ptr())) {
    PyObject* key = interned(name, text);
    PyObject* found = interpreter::type_lookup(type, key);
    // The shortcut is valid only if normal attribute lookup would give the same object: the entry
    // must not be a descriptor, which would be bound on access, and the metaclass must not define
    // the name, since it could take precedence. A nested class passes both tests; a plain function
    // has tp_descr_get and takes the slow path.
    if (found && !Py_TYPE(found)->tp_descr_get &&
        !interpreter::type_lookup(Py_TYPE(cls.ptr()), key)) {
      return py::reinterpret_borrow<py::object>(found);
    }
  }
  return cls.attr(text);
}

// `action.is_needed(old, new)`: the engine's own check without the Python call.
bool action_needed(py::handle action, py::handle old_node, py::handle new_node) {
  if (auto* check = native_is_needed().find(action)) return (*check)(old_node, new_node);
  return truthy(action.attr("is_needed")(old_node, new_node));
}

}  // namespace

void register_native_is_needed(py::handle action, bool (*check)(py::handle, py::handle)) {
  native_is_needed().add(action, check);
}

py::list FunctionNode::do_compare(py::handle new_node) {
  py::object cls = class_of(self());
  py::list actions;
  py::object deep = class_member(cls, deep_action_name, "DeepUpdateAction");
  // The deep check has to come first. It answers true for a new node that is no function, and the
  // update check below would treat that node as one. A replacement also covers a changed body, so
  // at most one action results: a new decorator list gives the deep action alone, an edited body
  // under the same decorators and type the update.
  if (action_needed(deep, self(), new_node)) {
    actions.append(deep(py::arg("obj") = self(), py::arg("new") = new_node));
    return actions;
  }
  py::object update = class_member(cls, update_action_name, "UpdateAction");
  if (action_needed(update, self(), new_node)) {
    // Without a function on both sides there is nothing to swap the code of: the new object
    // takes the old one's place instead.
    if (get_function().is_none() || as<FunctionNode>(new_node).get_function().is_none()) {
      actions.append(deep(py::arg("obj") = self(), py::arg("new") = new_node));
    } else {
      actions.append(update(py::arg("obj") = self(), py::arg("new") = new_node));
    }
  }
  return actions;
}

// Answers no list: deleting a function is reported as an unpatchable change, with the reason and
// the full name as data.
py::list FunctionNode::do_delete_actions() {
  py::dict data;
  data["reason"] = py::str("Function deleted");
  data["function"] = full_name();
  raise(diagnostics::errors::unpatchable_change_error()(data));
}


// ---- FunctionNode.UpdateAction

bool FunctionNode::UpdateAction::is_needed(py::handle old_node, py::handle new_node) {
  if (truthy(as<WrappedObject>(old_node).is_different(new_node))) return true;
  // The source text is compared as well because is_different() answers false when neither node has
  // a function behind it.
  return ks::source_of(symbol_field(old_node)) != ks::source_of(symbol_field(new_node));
}

void FunctionNode::UpdateAction::do_execute(py::handle executed) {
  mark_executed(executed);
  auto& old = as<FunctionNode>(obj);
  auto& fresh = as<FunctionNode>(new_node);
  py::object f = old.get_function();
  py::object g = fresh.get_function();
  // do_compare() chooses this action only when both sides have a function; a missing one here
  // means that the action was built in another way.
  if (f.is_none() || g.is_none()) raise_assertion();
  // If the code fits, the live function object is kept and receives the new contents, so existing
  // references to it see the edit. Otherwise the object itself has to be replaced wherever it is
  // held.
  if (ks::code_fits(f, g)) {
    function_ = f;
    // Taken before the swap, so that a swap that fails halfway can still be rolled back.
    saved_ = ks::snapshot(f);
    if (auto* reload = ks::ReloadContext::current()) {
      reload->swapped_code.emplace_back(text_of(old.full_name()), saved_->code);
    }
    ks::swap_in(f, g, ks::rehoming_for(old.module, fresh.module));
  } else {
    undo_ = old.replace_live(new_node);
  }
  py::object node = obj;
  // The callback owns a reference to the node and does not capture `this`, so it does not depend
  // on the action staying alive.
  ks::after_swaps([node] { as<FunctionNode>(node).after_code_change(); });
}

void FunctionNode::UpdateAction::do_rollback() {
  if (undo_) {
    // The action that replaced the live object, or a callable that undoes the replacement.
    if (objects::PyRecord::of(undo_.ptr())) {
      as<ActionBase>(undo_).rollback();
    } else {
      undo_();
    }
  }
  // A completed execution sets either `undo_` or `saved_`, depending on its route. If it failed
  // before reaching either, both are empty and nothing is restored.
  if (saved_) ks::restore(function_, *saved_);
  py::object node = obj;
  // The hook is needed after a rollback too: a cached function may by now hold results computed by
  // the code that was just taken out.
  ks::after_swaps([node] { as<FunctionNode>(node).after_code_change(); });
}

int FunctionNode::UpdateAction::traverse(visitproc visit, void* arg) const {
  if (int error = WrappedObject::UpdateAction::traverse(visit, arg)) return error;
  if (int error = visit_ref(function_, visit, arg)) return error;
  if (saved_) {
    // The collector learns of the snapshot's references only from here. One left out would keep a
    // cycle that runs through it from being freed.
    for (const py::object* ref : {&saved_->code, &saved_->defaults, &saved_->kwdefaults,
                                  &saved_->annotations, &saved_->doc}) {
      if (int error = visit_ref(*ref, visit, arg)) return error;
    }
    if (int error = visit_ref(saved_->attributes, visit, arg)) return error;
  }
  return visit_ref(undo_, visit, arg);
}

void FunctionNode::UpdateAction::clear_references() {
  WrappedObject::UpdateAction::clear_references();
  function_ = py::object();
  saved_.reset();
  undo_ = py::object();
}

// ---- FunctionNode.DeepUpdateAction

bool FunctionNode::DeepUpdateAction::is_needed(py::handle old_node, py::handle new_node) {
  bool old_function = is_node_of(old_node, state().function_type);
  bool new_function = is_node_of(new_node, state().function_type);
  if (old_function && !new_function) return true;
  // An old node that is no function is a caller error. The opposite case, a function that became
  // something else, has already been answered with true above.
  if (!old_function || !new_function) raise_assertion();
  source_model::SymbolPtr old_symbol = symbol_field(old_node);
  source_model::SymbolPtr new_symbol = symbol_field(new_node);
  if (old_symbol && new_symbol &&
      ks::decorators_of(old_symbol) != ks::decorators_of(new_symbol)) {
    return true;
  }
  // The new object's type as the running program knows it: a class of the new code stands for
  // the live class of the same name.
  auto& old = as<BaseObject>(old_node);
  auto& fresh = as<BaseObject>(new_node);
  py::object new_type = py::reinterpret_borrow<py::object>(py::type::of(fresh.py_obj));
  if (!old.module.is_none() && !fresh.module.is_none() && !old.module.is(fresh.module)) {
    new_type = ks::rehoming_for(old.module, fresh.module).translate(new_type);
  }
  // The types are compared by identity. A plain function that gains an lru_cache changes from
  // `function` to the cache wrapper type, and swapping code cannot turn one into the other.
  return !new_type.is(py::type::of(old.py_obj));
}

void FunctionNode::DeepUpdateAction::do_execute(py::handle executed) {
  auto& old = as<BaseObject>(obj);
  auto& fresh = as<BaseObject>(new_node);
  // Must precede the base class's execution, which is to work with the rehomed object.
  fresh.py_obj = ks::rehoming_for(old.module, fresh.module).rehome(fresh.py_obj);
  WrappedObject::DeepUpdateAction::do_execute(executed);
}

// ---- CachedFunctionNode, LambdaNode, DecoratedFunctionNode, DecoratedFunctionObjectNode

bool CachedFunctionNode::matches(py::handle, py::handle obj, py::handle) { return ks::is_lru(obj); }

// Without `__wrapped__` this is None, and the node is handled as one with no function behind it.
py::object CachedFunctionNode::do_get_function() {
  return attr_or_none(py_obj, "__wrapped__");
}

// Drops results computed by the earlier code; cached calls would otherwise go on returning them
// after the swap.
void CachedFunctionNode::after_code_change() { py_obj.attr("cache_clear")(); }


bool LambdaNode::matches(py::handle, py::handle obj, py::handle) {
  return ks::is_plain_function(obj) && py::str(obj.attr("__name__")).equal(py::str("<lambda>"));
}


bool DecoratedFunctionNode::matches(py::handle key, py::handle obj, py::handle parent) {
  if (!ks::is_plain_function(obj)) return false;
  if (ks::decorators_of(ks::symbol_of(key, parent)).empty()) return false;
  return ks::is_wrapper(obj, key, ks::module_file_of(parent));
}

py::object DecoratedFunctionNode::do_get_function() {
  return ks::unwrap(py_obj, key, ks::module_file_of(self()));
}


// Covers a decorated function whose decorator returned some other object, such as a callable
// instance. The symbol must be a function with decorators, and the original function must be found
// inside the object; otherwise the kind declines it.
bool DecoratedFunctionObjectNode::matches(py::handle key, py::handle obj, py::handle parent) {
  if (ks::is_plain_function(obj) || PyType_Check(obj.ptr())) return false;
  source_model::SymbolPtr symbol = ks::symbol_of(key, parent);
  if (!symbol || symbol->owner != "Function") return false;
  if (ks::decorators_of(symbol).empty()) return false;
  return !ks::unwrap(obj, key, ks::module_file_of(parent)).is_none();
}

py::object DecoratedFunctionObjectNode::do_get_function() {
  return ks::unwrap(py_obj, key, ks::module_file_of(self()));
}


// ---- MockedFunctionNode

bool MockedFunctionNode::matches(py::handle, py::handle obj, py::handle) {
  return ks::is_mock(obj);
}

void MockedFunctionNode::do_rebind(py::handle parent_node) { rebind_into(*this, parent_node); }

py::list MockedFunctionNode::do_compare(py::handle new_node) {
  // The test double stays; the edit reaches the function that the patch puts back when it ends.
  if (parent.is_none() || !is_node_of(new_node, state().function_type)) return py::list();
  py::object original = ks::patched_original(as<BaseObject>(parent).py_obj, key);
  if (!original || !ks::is_plain_function(original)) return py::list();
  // Builds a node of the new node's class around the original function, with this node's key,
  // parent and symbol. Comparing that node yields actions on the original instead of the test
  // double.
  py::object standing_in = class_of(new_node)(py::arg("module") = module,
                                              py::arg("py_obj") = original, py::arg("key") = key,
                                              py::arg("parent") = parent,
                                              py::arg("symbol") = symbol);
  return as<WrappedObject>(standing_in).compare(new_node);
}


// ---- VariableNode, DictionaryItemNode, AllNode, ImportNode

void VariableNode::post_init() { name = member_name(key, parent); }

void VariableNode::do_rebind(py::handle parent_node) { rebind_into(*this, parent_node); }


bool DictionaryItemNode::matches(py::handle, py::handle, py::handle parent) {
  return is_node_of(parent, state().dictionary_type);
}

bool AllNode::matches(py::handle key, py::handle, py::handle) {
  return PyUnicode_Check(key.ptr()) && py::str(key).equal(py::str("__all__"));
}

py::list AllNode::do_compare(py::handle new_node) {
  py::list actions = update_actions(new_node);
  if (!actions.empty()) {
    append_all(actions, find_users());
    // Modules that star-import this one take their names from the new list.
    append_all(actions, user_module_actions());
  }
  return actions;
}


bool ImportNode::matches(py::handle, py::handle obj, py::handle) {
  return PyModule_Check(obj.ptr());
}

void ImportNode::post_init() { name = member_name(key, parent); }

bool ImportNode::do_same_value(py::handle new_node) {
  // Modules are compared by identity: another module object is a change, whatever it contains.
  return py_obj.is(as<BaseObject>(new_node).py_obj);
}


// ---- DictionaryNode

bool DictionaryNode::matches(py::handle, py::handle obj, py::handle) {
  return PyDict_Check(obj.ptr());
}

void DictionaryNode::post_init() { name = member_name(key, parent); }

void DictionaryNode::do_rebind(py::handle parent_node) { rebind_into(*this, parent_node); }

bool DictionaryNode::do_same_value(py::handle new_node) {
  if (!is_node_of(new_node, state().dictionary_type)) return WrappedObject::do_same_value(new_node);
  auto& other = as<DictionaryNode>(new_node);
  // The first test catches entries that have no child node. With equal child counts, looking up
  // the old children in the new ones is enough: for children a, b against a, c the counts match,
  // but the lookup of b fails.
  if (py::len(py_obj) != py::len(other.py_obj)) return false;
  if (py::len(children) != py::len(other.children)) return false;
  for (auto [child_name, child] : children) {
    py::object counterpart = child_named(other.children, child_name);
    if (!counterpart || !items_equal(child, counterpart)) return false;
  }
  return true;
}

// This is the live dictionary itself, not a copy.
py::object DictionaryNode::do_members() { return py_obj; }

void DictionaryNode::do_set_child_value(py::handle child) {
  auto& node = as<WrappedObject>(child);
  // Rebinding may translate the node's py_obj, so it has to happen before the value is stored.
  node.rebind(self());
  if (PyObject_SetItem(py_obj.ptr(), node.key.ptr(), node.py_obj.ptr()) < 0) {
    throw py::error_already_set();
  }
}

void DictionaryNode::do_delete_child_value(py::handle child) {
  if (PyObject_DelItem(py_obj.ptr(), as<WrappedObject>(child).key.ptr()) < 0) {
    throw py::error_already_set();
  }
}

bool DictionaryNode::do_holds_child_value(py::handle child) {
  auto& node = as<WrappedObject>(child);
  if (!PyDict_Check(py_obj.ptr())) return false;
  PyObject* stored = dict_item(py_obj, node.key);
  // Tests identity, not equality. A missing key gives null, which matches no real object.
  return stored == node.py_obj.ptr();
}

py::list DictionaryNode::do_compare(py::handle new_node) {
  // A dictionary that became another kind of value is replaced as a whole.
  if (!is_node_of(new_node, state().dictionary_type)) return WrappedObject::do_compare(new_node);
  return ContainerObject::do_compare(new_node);
}


// ---- CollectionBase, IterableNode, ListNode, TupleNode

void CollectionBase::do_rebind(py::handle parent_node) { rebind_into(*this, parent_node); }

void IterableNode::post_init() { name = member_name(key, parent); }

void IterableNode::do_rebind(py::handle parent_node) { rebind_into(*this, parent_node); }

bool IterableNode::do_same_value(py::handle new_node) {
  if (Py_TYPE(new_node.ptr()) != Py_TYPE(self().ptr())) {
    return WrappedObject::do_same_value(new_node);
  }
  auto& other = as<IterableNode>(new_node);
  const std::size_t size = py::len(py_obj);
  if (size != py::len(other.py_obj)) return false;
  py::sequence mine = py::reinterpret_borrow<py::sequence>(py_obj);
  py::sequence theirs = py::reinterpret_borrow<py::sequence>(other.py_obj);
  for (std::size_t i = 0; i < size; ++i) {
    py::str item_name("[{}]");
    item_name = item_name.format(i);
    py::object old_child = child_named(children, item_name);
    py::object new_child = child_named(other.children, item_name);
    // Items are compared as nodes when both sides have one under the name "[i]". If either side
    // lacks it, the raw values are compared instead, with the module mapping if there is one.
    if (old_child && new_child) {
      if (!items_equal(old_child, new_child)) return false;
    } else if (!ks::values_equal(mine[i], theirs[i],
                                 ks::rehoming_if_any(module, other.module))) {
      return false;
    }
  }
  return true;
}

// Uses the positions as keys: ("a", "b") gives {0: "a", 1: "b"}, whose children are then named
// "[0]" and "[1]".
py::object IterableNode::do_members() {
  py::dict items;
  std::size_t index = 0;
  for (py::handle item : py::iter(py_obj)) items[py::int_(index++)] = item;
  return items;
}


// Builds the new contents, in order, as they should appear in the live module. This has a side
// effect: child nodes of the new tree are rebound to this node, and their py_obj is read only
// after that. Items without a node are translated directly.
py::list IterableNode::live_items(py::handle new_node) {
  auto& fresh = as<IterableNode>(new_node);
  py::list items;
  std::size_t index = 0;
  for (py::handle item : py::iter(fresh.py_obj)) {
    py::object child = child_named(fresh.children, py::str("[{}]").format(index++));
    if (child) {
      auto& node = as<WrappedObject>(child);
      node.rebind(self());
      items.append(node.py_obj);
    } else {
      items.append(ks::rehoming_for(module, fresh.module).translate(item));
    }
  }
  return items;
}

bool ListNode::matches(py::handle key, py::handle obj, py::handle) {
  if (!PyList_CheckExact(obj.ptr())) return false;
  // The name `__all__` is left to AllNode, which also updates the modules that star-import this
  // one; TupleNode declines it likewise.
  return !(PyUnicode_Check(key.ptr()) && py::str(key).equal(py::str("__all__")));
}

py::list ListNode::do_compare(py::handle new_node) {
  // A list that became another kind of value is replaced as a whole.
  if (!is_node_of(new_node, state().list_type)) return WrappedObject::do_compare(new_node);
  py::list actions;
  if (same_value(new_node)) return actions;
  actions.append(class_of(self()).attr("UpdateAction")(py::arg("obj") = self(),
                                                       py::arg("new") = new_node));
  append_all(actions, find_users());
  return actions;
}


void ListNode::UpdateAction::do_execute(py::handle executed) {
  mark_executed(executed);
  auto& old = as<IterableNode>(obj);
  // The new items are built before anything is saved or changed. If that fails, the live list is
  // untouched and `saved_` is empty, so a rollback does nothing.
  py::list items = old.live_items(new_node);
  saved_ = py::reinterpret_steal<py::object>(PySequence_List(old.py_obj.ptr()));
  if (!saved_) throw py::error_already_set();
  // Replaces the whole contents, as the end index is cut to the length, but keeps the list object.
  // With [1, 2] becoming [1, 2, 3], each holder of the list sees the third item without being
  // visited.
  if (PySequence_SetSlice(old.py_obj.ptr(), 0, PY_SSIZE_T_MAX, items.ptr()) < 0) {
    throw py::error_already_set();
  }
}

void ListNode::UpdateAction::do_rollback() {
  if (!saved_) return;
  auto& old = as<BaseObject>(obj);
  if (PySequence_SetSlice(old.py_obj.ptr(), 0, PY_SSIZE_T_MAX, saved_.ptr()) < 0) {
    throw py::error_already_set();
  }
}

int ListNode::UpdateAction::traverse(visitproc visit, void* arg) const {
  if (int error = WrappedObject::UpdateAction::traverse(visit, arg)) return error;
  return visit_ref(saved_, visit, arg);
}

void ListNode::UpdateAction::clear_references() {
  WrappedObject::UpdateAction::clear_references();
  saved_ = py::object();
}

bool TupleNode::matches(py::handle key, py::handle obj, py::handle) {
  if (!PyTuple_CheckExact(obj.ptr())) return false;
  return !(PyUnicode_Check(key.ptr()) && py::str(key).equal(py::str("__all__")));
}

py::list TupleNode::do_compare(py::handle new_node) {
  // Unlike ListNode, this kind does not accept a new value of another kind and raises
  // AssertionError.
  if (!is_node_of(new_node, state().tuple_type)) raise_assertion();
  py::list actions;
  // Only a changed tuple is replaced: the replacement visits every holder in the program.
  if (same_value(new_node)) return actions;
  actions.append(class_of(self()).attr("DeepUpdateAction")(py::arg("obj") = self(),
                                                           py::arg("new") = new_node));
  return actions;
}


void TupleNode::DeepUpdateAction::do_execute(py::handle executed) {
  auto& old = as<IterableNode>(obj);
  py::list items = old.live_items(new_node);
  // A tuple cannot be changed in place, so a new one is made from the live items. It must be
  // stored in the new node before the base class carries out the replacement.
  as<BaseObject>(new_node).py_obj = py::tuple(items);
  WrappedObject::DeepUpdateAction::do_execute(executed);
}

}  // namespace vessik::objects::value_kinds
