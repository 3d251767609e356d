// tovarin.vessik.objects.value_kinds: the node kinds for functions (plain, lambda, decorated,
// cached, mocked), variables, imports, dictionaries, lists, tuples and references.
//
// A function is patched in place: its update swaps the new code, defaults, annotations and
// documentation into the live function object, so every holder (other modules, aliases,
// registries, bound methods) runs the new code at once. When the new code needs other closure
// cells, or the decorators changed, the new object (re-homed onto the live module) replaces the
// old one wherever dictionaries and frames hold it. A deleted function cannot be patched.
// Dictionaries and lists are changed in place, item by item or as a whole; a tuple is replaced
// everywhere it is held. Every new object from the sandbox is re-homed before it is stored
// (objects/kind_support.h).
//
// Kinds are Python classes over C++ records (objects/records.h) that plug-in kinds may subclass;
// their class-level values and operations live on the classes.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string_view>
#include <vector>

#include "vessik/objects/kind_support.h"
#include "vessik/objects/object_tree.h"

namespace vessik::objects {
struct Field;  // objects/records.h
}  // namespace vessik::objects

namespace vessik::objects::value_kinds {

namespace py = pybind11;

using object_tree::ContainerObject;
using object_tree::ScopeContainer;
using object_tree::WrappedObject;

// A member stored into a container of another tree (a new node's value going into the running
// program) is re-homed first; then the object tree's rebind. Shared by every kind of the engine.
void rebind_into(WrappedObject& node, py::handle parent);
// The name of a member under `key`: the key itself when it is a text, "[" + repr(key) + "]"
// for the items of dictionaries (other keys) and of lists and tuples.
py::object member_name(py::handle key, py::handle parent);

class ReferenceNode : public virtual WrappedObject {
 public:

  // The relative name of the node that already holds the same object; none when there is none.
  py::object target = py::none();

  static bool matches(py::handle key, py::handle obj, py::handle parent);

  void post_init() override;
  void do_rebind(py::handle parent_node) override;
  py::list do_compare(py::handle new_node) override;

  int traverse(visitproc visit, void* arg) const override;
  void clear_references() override;
};

class FunctionNode : public ScopeContainer {
 public:
  class UpdateAction;
  class DeepUpdateAction;


  static bool matches(py::handle key, py::handle obj, py::handle parent);

  // The live function behind the node (none when the kind finds none) and its code.
  py::object get_function();  // overridable
  py::object get_code();

  virtual py::object do_get_function();
  // After the function's code changed or was put back (cached kinds empty their cache).
  virtual void after_code_change() {}
  // The new code needs other closure cells than the live function has: the re-homed new object
  // takes the live one's place. Answers what undoes that: an action (its rollback) or a
  // callable.
  virtual py::object replace_live(py::handle new_node);

  void do_rebind(py::handle parent_node) override;
  bool do_refers_to(py::handle key, py::handle obj) override;
  py::object do_is_equal(py::handle other) override;
  py::object do_is_different(py::handle other) override;
  py::list do_compare(py::handle new_node) override;
  py::list do_delete_actions() override;
};

// Patches the live function in place (see FunctionNode). Every function and method kind uses
// this class or one derived from it.
class FunctionNode::UpdateAction : public WrappedObject::UpdateAction {
 public:
  // Whether the two functions differ: their code, defaults, annotations or documentation, or
  // the source text of their definitions.
  static bool is_needed(py::handle old_node, py::handle new_node);

  void do_execute(py::handle executed) override;
  void do_rollback() override;

  int traverse(visitproc visit, void* arg) const override;
  void clear_references() override;

 private:
  py::object function_;                  // the live function whose state was saved
  std::optional<kind_support::FunctionState> saved_;
  py::object undo_;                      // undoes a replacement of the live object
};

class FunctionNode::DeepUpdateAction : public WrappedObject::DeepUpdateAction {
 public:
  // The new node is no function any more, the decorators changed, or the live objects are of
  // other types.
  static bool is_needed(py::handle old_node, py::handle new_node);

  void do_execute(py::handle executed) override;
};

class CachedFunctionNode : public FunctionNode {
 public:
  static bool matches(py::handle key, py::handle obj, py::handle parent);
  py::object do_get_function() override;
  void after_code_change() override;
};

class LambdaNode : public FunctionNode {
 public:
  static bool matches(py::handle key, py::handle obj, py::handle parent);
};

class DictionaryNode : public ContainerObject {
 public:
  static bool matches(py::handle key, py::handle obj, py::handle parent);

  void post_init() override;
  void do_rebind(py::handle parent_node) override;
  bool do_same_value(py::handle new_node) override;
  py::object do_members() override;
  void do_set_child_value(py::handle child) override;
  void do_delete_child_value(py::handle child) override;
  bool do_holds_child_value(py::handle child) override;
  py::list do_compare(py::handle new_node) override;
};

class VariableNode : public virtual WrappedObject {
 public:

  void post_init() override;
  void do_rebind(py::handle parent_node) override;
};

class DictionaryItemNode : public VariableNode {
 public:
  static bool matches(py::handle key, py::handle obj, py::handle parent);
};

class AllNode : public VariableNode {
 public:
  static bool matches(py::handle key, py::handle obj, py::handle parent);
  py::list do_compare(py::handle new_node) override;
};

class ImportNode : public virtual WrappedObject {
 public:
  static bool matches(py::handle key, py::handle obj, py::handle parent);

  void post_init() override;
  bool do_same_value(py::handle new_node) override;
};

// The base of kinds that compare a whole value collection (the pandas comparers among them).
class CollectionBase : public virtual WrappedObject {
 public:
  void do_rebind(py::handle parent_node) override;
};

// A list or tuple: its items are its children, named "[0]", "[1]", ...
class IterableNode : public CollectionBase, public ContainerObject {
 public:

  void post_init() override;
  void do_rebind(py::handle parent_node) override;
  // Equal lengths and equal items: an alias of the same definition counts as equal.
  bool do_same_value(py::handle new_node) override;
  py::object do_members() override;

  // The new node's items as the running program must hold them: each re-homed and moved onto
  // the live classes, under the old node's scope.
  py::list live_items(py::handle new_node);
};

class ListNode : public IterableNode {
 public:
  class UpdateAction;

  static bool matches(py::handle key, py::handle obj, py::handle parent);
  py::list do_compare(py::handle new_node) override;
};

// Writes the new items into the live list (old[:] = new), so that every holder sees them.
class ListNode::UpdateAction : public WrappedObject::UpdateAction {
 public:
  void do_execute(py::handle executed) override;
  void do_rollback() override;

  int traverse(visitproc visit, void* arg) const override;
  void clear_references() override;

 private:
  py::object saved_;  // the items before the update
};

class TupleNode : public IterableNode {
 public:
  class DeepUpdateAction;

  static bool matches(py::handle key, py::handle obj, py::handle parent);
  py::list do_compare(py::handle new_node) override;
};

// Replaces the tuple wherever it is held by one made of the live forms of the new items.
class TupleNode::DeepUpdateAction : public WrappedObject::DeepUpdateAction {
 public:
  void do_execute(py::handle executed) override;
};

class DecoratedFunctionNode : public FunctionNode {
 public:
  static bool matches(py::handle key, py::handle obj, py::handle parent);
  py::object do_get_function() override;
};

// A test double in place of a function: left as it is by every reload, while an edit of the
// function reaches the original that an active patch of unittest.mock puts back when it ends.
class MockedFunctionNode : public ScopeContainer {
 public:
  static bool matches(py::handle key, py::handle obj, py::handle parent);
  void do_rebind(py::handle parent_node) override;
  py::list do_compare(py::handle new_node) override;
};

// A decorated function that the decorator turned into another kind of object (a callable
// instance) which still leads to the user's function.
class DecoratedFunctionObjectNode : public FunctionNode {
 public:
  static bool matches(py::handle key, py::handle obj, py::handle parent);
  py::object do_get_function() override;
};

// The classes, valid once the module is initialised.
py::handle reference_node_class();
py::handle function_node_class();
py::handle dictionary_node_class();
py::handle variable_node_class();

// The class kind of the member kinds, under which test doubles may stand as well; set by the
// member kinds when they initialise.
void register_class_kind(py::handle class_kind);
// The `is_needed` classmethod of a function kind's action class `action` is `check`: the function
// kind's comparison calls it without Python.
void register_native_is_needed(py::handle action, bool (*check)(py::handle, py::handle));

// One row per kind class of a kinds module, in the module's export order: what the kind is
// called and its class-level values. The module binds each class under its row's name and
// finishes it from the row with def_kind_values.
struct KindRow {
  const char* name;         // the Python class, which the module exports when `exported`
  const char* kind_name;    // null: the one it inherits
  int priority;             // 0: the one it inherits
  const char* public_view;  // the class of tovarin.vessik.public of its nodes; null: inherited
  bool exported = true;
};

// The names of the exported rows, in order.
std::vector<std::string_view> export_names(const std::vector<KindRow>& rows);
// The export list of this module.
std::vector<std::string_view> exports();

// Binds a kind's class-level values: from the row of `rows` named like the class its kind_name,
// priority and public view, then parent_kinds and matches (null: inherited).
void def_kind_values(py::handle cls, const std::vector<KindRow>& rows,
                     py::object (*parent_kinds)(),
                     bool (*matches)(py::handle, py::handle, py::handle));

// The parent kinds: the module kind (when registered), ContainerObject.
py::object module_parents();
py::object container_parents();

// The fields of the wrapped, scope and container records, in field order.
std::vector<Field> wrapped_fields();
std::vector<Field> scope_fields();
std::vector<Field> container_fields();
std::vector<Field> symbolic_fields();

void init(py::module_& m);

namespace detail {

// The bound classes (value_kinds_bind.cpp; kept for the life of the process), and the member
// kinds' class kind.
struct State {
  py::handle reference_type;
  py::handle function_type;
  py::handle dictionary_type;
  py::handle iterable_type;
  py::handle list_type;
  py::handle tuple_type;
  py::handle class_kind_type;
  py::handle variable_type;
};
State& state();

}  // namespace detail

}  // namespace vessik::objects::value_kinds
