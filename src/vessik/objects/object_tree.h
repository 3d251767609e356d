// tovarin.vessik.objects.object_tree: the object tree of a loaded module and its actions.
//
// A module's live objects are mirrored as a tree of nodes: every node stands for one live object
// found under a key (attribute name or mapping key) in its parent's live object; containers hold
// their children by name. The kind of each node (a class derived from WrappedObject) is chosen
// by the kind registry among the kinds allowed under the parent. Comparing the tree of the
// running module with the tree of its newly executed code gives actions (add, update, delete,
// deep update) that change the live objects at once and can undo themselves; every node and
// action gives a public view (module tovarin.vessik.public) for the project's hooks.
//
// Nodes and actions are records (objects/records.h): C++ data inside Python instances of the
// classes bound here. Class-level values (kind_name, namespace, order, action_name) and
// class-level operations (matches, priority, parent_kinds, from_object, create, is_needed) live
// on the Python classes, so that kinds defined anywhere (C++ or Python) take part alike; a kind
// replaces an action by a nested class of the same name, looked up on the node at hand.
//
// Kinds derive from WrappedObject virtually (containers and scope containers meet again in
// SymbolicContainer). The declared-abstract mark of a class is `__abstract__` in its own
// namespace (true for the bases here); the kind registry passes such classes over.
//
// Everything here runs with the GIL, on the thread that builds trees or applies a reload. The
// sources: the nodes and the generic actions (object_tree.cpp), the deep update
// (deep_update.cpp) and the Python classes (object_tree_bind.cpp, object_tree_actions_bind.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <unordered_map>

#include "vessik/objects/record_base.h"
#include "vessik/pyutil.h"
#include "vessik/source_model/symbol_ptr.h"

namespace vessik::objects::object_tree {

namespace py = pybind11;

// ---- Actions

class ActionBase : public PyRecord {
 public:
  static constexpr int kOrder = 100;
  static constexpr const char* kActionName = "Action";

  // Fields: the node acted on.
  py::object obj = py::none();

  // The operations as engine code calls them (Python overrides included).
  void log();
  void prepare_rollback();
  void rollback();
  void execute(py::handle executed);
  void mark_executed(py::handle executed);
  void post_execute();
  py::object describe();
  py::object describe_display();
  py::object to_public(py::handle public_kind);
  py::object public_view();

  // The class-level values, read through the instance's class.
  py::object action_name() const;
  long order() const;

  // What the action does; kinds override these.
  virtual void post_init() {}
  virtual void do_prepare_rollback() {}
  virtual void do_rollback() {}
  // First mark_executed, then the change on the live objects.
  virtual void do_execute(py::handle executed);
  virtual void do_post_execute() {}
  virtual py::object do_public_view();

  int traverse(visitproc visit, void* arg) const override;
  void clear_references() override;
};

// ---- Nodes

class BaseObject : public PyRecord {
 public:
  // The generic actions, nested like the kinds' own (defined below).
  class AddAction;
  class UpdateAction;
  class DeleteAction;
  class DeepUpdateAction;

  static constexpr const char* kKindName = "BaseObject";

  // Fields. `name` is absent (null) until post-initialisation sets it.
  py::object module = py::none();
  py::object py_obj = py::none();
  py::object name;

  // `name`, or AttributeError while it is absent.
  py::object get_name() const;

  // The operations as engine code calls them (Python overrides included where noted).
  py::object label(py::handle text);
  bool refers_to(py::handle key, py::handle obj);  // overridable
  py::object full_name();                          // overridable (a property in Python)
  py::object describe();
  py::object describe_display();
  // The public kind built with the node's five fields and the extra keywords.
  py::object to_public(py::handle public_kind, py::dict extra = py::dict());
  py::object public_view();  // overridable
  // The public view without a Python override: the view that the nearest class of the node's
  // kind records (set_public_view), else do_public_view.
  py::object own_public_view();
  py::object relative_name();
  // str, bool, int, float (exact types or the types themselves) and None: values that two names
  // may share by accident.
  static bool is_simple_value(py::handle obj);

  // The class-level values, read through the instance's class.
  py::object kind_name() const;
  py::object namespace_name() const;

  virtual void post_init() {}
  virtual bool do_refers_to(py::handle key, py::handle obj);
  virtual py::object do_full_name();  // NotImplementedError
  virtual py::object do_public_view();

  int traverse(visitproc visit, void* arg) const override;
  void clear_references() override;
};

class WrappedObject : public BaseObject {
 public:
  class AddAction;
  class UpdateAction;
  class DeleteAction;
  class DeepUpdateAction;

  static constexpr const char* kKindName = "Object";
  static constexpr int kPriority = 1;

  // Fields.
  py::object key = py::none();
  py::object parent = py::none();

  void post_init() override;

  // The node of the kind `kind` for a member: kind(module=, py_obj=, key=, parent=).
  static py::object from_object(py::handle kind, py::handle key, py::handle obj, py::handle parent);

  // The operations as engine code calls them; each honours a Python override.
  void rebind(py::handle parent_node);
  // True when the old and the new live value are equal (also called `value_changed`).
  bool same_value(py::handle new_node);
  bool value_changed(py::handle new_node) { return same_value(new_node); }
  py::list update_actions(py::handle new_node);
  py::list compare(py::handle new_node);
  py::list add_actions(py::handle parent_node);
  bool is_exported();
  py::list delete_actions();
  py::list find_users();
  py::object is_equal(py::handle other);
  py::object is_different(py::handle other);
  py::list user_module_actions();
  py::object qualified_name();

  virtual void do_rebind(py::handle parent_node);
  virtual bool do_same_value(py::handle new_node);
  virtual py::list do_update_actions(py::handle new_node);
  virtual py::list do_compare(py::handle new_node);
  virtual py::list do_add_actions(py::handle parent_node);
  virtual bool do_is_exported();
  virtual py::list do_delete_actions();
  virtual py::list do_find_users();
  virtual py::object do_is_equal(py::handle other);
  virtual py::object do_is_different(py::handle other);
  virtual py::list do_user_module_actions();
  py::object do_full_name() override;

  int traverse(visitproc visit, void* arg) const override;
  void clear_references() override;
};

class ForeignerObject : public virtual WrappedObject {
 public:
  static constexpr const char* kKindName = "Foreigner";
  static constexpr int kPriority = 10000;

  // Whether a member under `key` in `parent` is one that the module's own source does not define.
  // A function that the module's own def made counts as defined even where an import binds
  // the name too (the import in a branch not taken).
  static bool matches(py::handle key, py::handle obj, py::handle parent);

  py::object do_public_view() override;
};

class ContainerObject : public virtual WrappedObject {
 public:
  static constexpr const char* kKindName = "Container";
  static constexpr int kPriority = 50;

  // Fields: the children by name, in the order they were added.
  py::dict children;

  // The operations as engine code calls them (Python overrides included where noted).
  py::object classify_child(py::handle key, py::handle obj);
  void process();  // overridable
  void add_child(py::handle child);
  py::object get_item(py::handle name);
  py::object lookup(py::handle full_name);
  py::list describe_tree();
  py::dict collect_all();
  py::object resolve(py::handle name);
  py::object lookup_object(py::handle obj);
  py::object find_member(py::handle key, py::handle obj);
  py::object members();                       // overridable
  void set_child_value(py::handle child);     // overridable
  void delete_child_value(py::handle child);  // overridable
  // Whether the live container holds the child's live object under the child's name (identity),
  // where set_child_value stores it; an add is undone only when it does.
  bool holds_child_value(py::handle child);  // overridable
  py::object child_relative_name(py::handle name);
  py::object child_kinds();                   // overridable (a property in Python)
  bool ignores(py::handle key, py::handle obj);  // overridable

  virtual void do_process();
  virtual py::object do_members();  // NotImplementedError
  virtual void do_set_child_value(py::handle child);
  virtual void do_delete_child_value(py::handle child);
  virtual bool do_holds_child_value(py::handle child);
  virtual py::object do_child_kinds();
  virtual bool do_ignores(py::handle key, py::handle obj);
  py::list do_compare(py::handle new_node) override;
  py::object do_public_view() override;

  int traverse(visitproc visit, void* arg) const override;
  void clear_references() override;

 private:
  // While do_process builds the children: each child's live object -> the first child that
  // holds it, for lookup_object (which would otherwise scan every sibling for each member).
  // Valid while `children` is the dictionary it was built for, unchanged since.
  struct ObjectIndex {
    std::unordered_map<PyObject*, PyObject*> first_child;
    PyObject* dict = nullptr;
    uint64_t version = 0;
  };
  ObjectIndex* object_index_ = nullptr;
  // Whether the index is there and was built for `children` as they are.
  bool index_current() const;
  // The index's entry for `obj` when the index is current: the child, or null for none; false
  // when the caller must scan.
  bool indexed_child(py::handle obj, PyObject*& child) const;
  void index_child(py::handle child, bool was_current);
};

class ScopeContainer : public virtual WrappedObject {
 public:
  // Fields: the member's source symbol, or none.
  py::object symbol = py::none();

  // The symbol behind `symbol`; null for none.
  source_model::SymbolPtr symbol_table() const;
  // Forgets the symbol last seen, so that after `symbol` changed the one before is not held
  // here (the next symbol_table() reads `symbol` again).
  void refresh_symbol_table();

  // The node of the kind `kind` for a member, or none when `parent` is not a symbolic container.
  static py::object from_object(py::handle kind, py::handle key, py::handle obj, py::handle parent);

  int traverse(visitproc visit, void* arg) const override;
  void clear_references() override;

 private:
  // symbol_table() of the `symbol` object last seen (held, so that its address is not reused).
  mutable py::object symbol_seen_;
  mutable source_model::SymbolPtr symbol_table_;
};

class SymbolicContainer : public ContainerObject, public ScopeContainer {
 public:
  static constexpr const char* kKindName = "SymbolicContainer";

  bool is_foreign_child(py::handle name);
  py::dict order_by_source(py::handle members);

  py::object do_members() override;

  int traverse(visitproc visit, void* arg) const override;
  void clear_references() override;
};

// ---- The generic actions

class BaseObject::AddAction : public ActionBase {
 public:
  static constexpr const char* kActionName = "Add";
  void do_execute(py::handle executed) override;
  py::object do_public_view() override;
};

class BaseObject::UpdateAction : public ActionBase {
 public:
  static constexpr const char* kActionName = "Update";
  py::object new_node = py::none();  // field `new`

  void do_execute(py::handle executed) override;
  // Writes the old node's value back into its parent.
  void do_rollback() override;
  py::object do_public_view() override;

  int traverse(visitproc visit, void* arg) const override;
  void clear_references() override;
};

class BaseObject::DeleteAction : public ActionBase {
 public:
  static constexpr const char* kActionName = "Delete";
  void do_execute(py::handle executed) override;
  py::object do_public_view() override;
};

// Replaces an object that cannot be changed in place by a new one wherever it is held: in
// dictionaries (namespaces of modules and classes, attribute dictionaries, any other), in the
// locals of frames (every thread's, suspended generators' and coroutines'), each rewrite with an
// undo record.
class BaseObject::DeepUpdateAction : public ActionBase {
 public:
  class UpdateFrameRecord;

  static constexpr const char* kActionName = "DeepUpdate";

  py::object new_node = py::none();  // field `new`
  py::list undo_records;

  // The holders of `obj` that a rewrite visits: dictionaries, frames and everything else the
  // collector reports, the frames of suspended generators and coroutines in place of them, and
  // the running frames of every thread that hold it; frames of code in the product package's
  // own directory are left out.
  py::list find_referrers(py::handle obj);
  // Points every reference to `old` held in a dictionary or a frame's locals at `new_obj`, with
  // one undo record per rewritten entry.
  void replace_references(py::handle old, py::handle new_obj);

  // Nothing to rewrite: the objects are the same, or equal.
  static bool same_object_or_equal(py::handle old, py::handle new_obj);
  // An object shared by unrelated code (the empty tuple), whose holders must never be rewritten.
  static bool is_shared_constant(py::handle obj);

  void do_execute(py::handle executed) override;
  void do_rollback() override;
  py::object do_public_view() override;

  int traverse(visitproc visit, void* arg) const override;
  void clear_references() override;

 private:
  bool plain_update_ = false;  // the member was stored directly instead (shared constant)
};

// The undo record of one rewritten entry.
class BaseObject::DeepUpdateAction::UpdateFrameRecord : public PyRecord {
 public:
  // Fields: the holder (a frame, or the mapping itself), the mapping written, the key, the
  // value to write back, the action; then the value written (its write back happens only while
  // the entry still holds it; none: always).
  py::object py_obj = py::none();
  py::object mapping = py::none();
  py::object key = py::none();
  py::object value = py::none();
  py::object action = py::none();
  py::object new_value = py::none();

  // The class whose namespace the mapping is, which must hear of the change.
  py::object owner_class;

  // Writes the old value back.
  void execute();

  int traverse(visitproc visit, void* arg) const override;
  void clear_references() override;
};

class WrappedObject::AddAction : public BaseObject::AddAction {
 public:
  py::object parent = py::none();  // the container of the old tree that receives the node

  void do_execute(py::handle executed) override;
  // Removes the member again, only where it still holds the added object.
  void do_rollback() override;

  int traverse(visitproc visit, void* arg) const override;
  void clear_references() override;
};

class WrappedObject::UpdateAction : public BaseObject::UpdateAction {
 public:
  void do_execute(py::handle executed) override;
};

class WrappedObject::DeleteAction : public BaseObject::DeleteAction {
 public:
  py::object parent = py::none();  // the container that holds the node

  void do_execute(py::handle executed) override;
  void do_rollback() override;

  int traverse(visitproc visit, void* arg) const override;
  void clear_references() override;
};

class WrappedObject::DeepUpdateAction : public BaseObject::DeepUpdateAction {};

// ---- For other engine code

// isinstance(node, kind) for a kind class of the engine's records (whose metaclass leaves the
// check to type), without the Python call.
bool is_node_of(py::handle node, py::handle kind);

// The record held by a Python node or action; TypeError for anything else.
template <typename T>
T& as(py::handle obj) {
  // The table of live records answers at once; a pybind11 cast would first try every other
  // way to load the type (each failing attempt formats an AttributeError).
  T* record = record_cast<T>(PyRecord::of(obj.ptr()));
  if (!record) {
    raise_error(PyExc_TypeError,
                std::string("expected an object-tree record, not ") + Py_TYPE(obj.ptr())->tp_name);
  }
  return *record;
}

// Stores `value` (removes the entry when null) as the entry `name` of the class `cls`'s own
// namespace, as the class body would have: through the metaclass's `__setattr__`
// (`type.__setattr__` itself with `past_metaclass`, which an enumeration's own refusals do not
// stop), except for a name that the metaclass defines as a data descriptor (`__class__`,
// `__doc__`, ...), which would change the class itself: that entry is written into the
// namespace directly. The interpreter's type cache is told of the change.
void write_class_entry(py::handle cls, py::handle name, py::handle value, bool past_metaclass);

// The `parent` of a wrapped node; none for any other node.
py::object parent_of(py::handle node);

// The nodes of a kind class and of the classes derived from it (unless one of those records its
// own) get the public view named `view` (a class of tovarin.vessik.public).
void set_public_view(py::handle kind_class, const char* view);

// The classes, valid once the module is initialised (objects/object_tree_bind.cpp).
py::handle action_base_class();
py::handle base_object_class();
py::handle wrapped_object_class();
py::handle foreigner_object_class();
py::handle container_object_class();
py::handle scope_container_class();
py::handle symbolic_container_class();
py::handle update_frame_record_class();

// The module records register the module kind (the root of every module's tree, and the one
// parent of foreigners) and the factory of module updates: called with the keyword `path`, it
// answers a list with one update per module loaded from that file. Until then no kind is the
// module kind and no file has module updates.
void register_module_records(py::handle module_kind, py::handle update_factory);
// The registered module kind, or none.
py::object module_kind();

// Kinds whose `matches` and `priority` are the engine's own: a class-level entry registered here
// (the classmethod object in the class's namespace) is called directly by classify_child; a
// Python subclass that defines its own is called through Python.
using NativeMatches = bool (*)(py::handle key, py::handle obj, py::handle parent);
void register_native_matches(py::handle cls, NativeMatches matches);
void register_native_priority(py::handle cls, int priority);
// The `from_object` classmethods of WrappedObject and ScopeContainer: kind_from_object calls
// them without Python.
void register_native_from_object(py::handle wrapped_kind, py::handle scope_kind);
// `kind.from_object(key=, py_obj=, parent=)`: the node of the kind for a member of `parent`.
py::object kind_from_object(py::handle kind, py::handle key, py::handle obj, py::handle parent);
// The module updates for the file at `path` (a path object); empty until registered.
py::list module_updates_for(py::handle path);

// The actions by their order, highest first; of equal orders in their given order (node actions
// come before the updates of other modules).
py::list by_order(py::handle actions);

// Undoes the actions of one reload in `executed` (one transaction): prepare_rollback of each from
// the first to the last (`before_prepare` first sees each action), then rollback of each from the
// last to the first. A step that fails with an Exception is logged and the pass goes on; the list
// is emptied at the end, so nothing is undone twice. When any step failed, the end raises an
// engine error that lists them. Other exceptions (an interrupt) stop the pass at once.
void rollback_actions(py::list executed,
                      const std::function<void(py::handle)>& before_prepare = nullptr);

void init(py::module_& m);

}  // namespace vessik::objects::object_tree
