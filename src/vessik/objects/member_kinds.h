// tovarin.vessik.objects.member_kinds: the node kinds for classes, data classes and enumerations,
// and for the members that classes define: methods (plain, decorated, cached, lambda, decorator
// objects), class and static methods, properties and their accessors, enumeration members.
//
// A class is patched in place: its members are compared one by one, a new method is re-homed
// (live globals, `super()` bound to the live class) and set on the live class, so that existing
// instances have it at once. Methods are functions (value_kinds.h): a changed one gets its new
// code in place, also inside class and static methods and property accessors. A class whose
// bases or metaclass changed, a deleted class of the module and a deleted method cannot be
// patched, nor one whose slots changed; the live class keeps its slot descriptors. A data class
// takes over the generated methods and field tables of its new version;
// enumeration members keep their identity when their value changes.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>
#include <vector>

#include "vessik/objects/object_tree.h"
#include "vessik/objects/value_kinds.h"

namespace vessik::objects::member_kinds {

namespace py = pybind11;

using object_tree::SymbolicContainer;
using object_tree::WrappedObject;
using value_kinds::FunctionNode;

class ClassNode : public SymbolicContainer {
 public:
  static bool matches(py::handle key, py::handle obj, py::handle parent);

  void do_rebind(py::handle parent_node) override;
  bool do_ignores(py::handle key, py::handle obj) override;
  py::list do_delete_actions() override;
  py::list do_compare(py::handle new_node) override;

 protected:
  // Fails with "Class Deleted" for a class directly under the module.
  void refuse_deletion();
  // Fails with "Changed base class" when the bases or the metaclass are others.
  void check_bases(py::handle new_node);
  // Fails with "Changed slots" when the slots of the class (its instances' layout) are others;
  // answers the live class's slot layout.
  py::list check_slots(py::handle new_node);
  // The names of the class's own slots, in order.
  static py::list slot_layout(py::handle cls);
  // The comparison of the members (a data class's generated parts as one update), given the
  // slot layout that check_slots answered (the list is taken over).
  py::list compare_members(py::handle new_node, py::list layout);
};

class DataClassNode : public ClassNode {
 public:
  class UpdateAttrsAction;

  static bool matches(py::handle key, py::handle obj, py::handle parent);

  void do_process() override;
};

// Copies the generated parts of the new data class (field tables, parameters, annotations and
// the generated methods) onto the live class; entries the new class lacks are removed (also
// when a class becomes a data class or stops being one).
class DataClassNode::UpdateAttrsAction : public WrappedObject::UpdateAction {
 public:
  void do_execute(py::handle executed) override;
  void do_rollback() override;

  int traverse(visitproc visit, void* arg) const override;
  void clear_references() override;

 private:
  py::list saved_;  // (name, value or the missing marker) of every entry written
};

class EnumNode : public ClassNode {
 public:
  static bool matches(py::handle key, py::handle obj, py::handle parent);
};

// A member of an enumeration. The enumeration refuses reassigned members, so the member's own
// actions change it and the enumeration's tables (each saving them for the rollback).
class EnumAttrNode : public virtual WrappedObject {
 public:
  class AddAction;
  class UpdateAction;
  class DeleteAction;

  static bool matches(py::handle key, py::handle obj, py::handle parent);

  bool do_same_value(py::handle new_node) override;
};

// The saved tables of an enumeration (with a flag enumeration's masks), put back in place by a
// rollback.
struct EnumTables {
  py::object member_map;
  py::object member_names;
  py::object value_map;
  py::object flag_mask;  // null when the enumeration has no masks
  py::object all_bits;
  py::object inversions;  // (member, its cached `_inverted_`) of the members that had one
  bool saved = false;

  void save(py::handle enumeration);
  void restore(py::handle enumeration) const;
  // A flag enumeration's masks follow its members again (and no member keeps a cached
  // inversion), as the enumeration's class statement computes them.
  static void refresh_flags(py::handle enumeration);
  int traverse(visitproc visit, void* arg) const;
  void clear();
};

// Adopts the new member: it becomes a member of the live enumeration.
class EnumAttrNode::AddAction : public WrappedObject::AddAction {
 public:
  void do_execute(py::handle executed) override;
  void do_rollback() override;
  int traverse(visitproc visit, void* arg) const override;
  void clear_references() override;

 private:
  EnumTables tables_;
  py::object previous_class_;
};

// The member keeps its identity and takes the new value. A member that is also a value of a
// built-in type (IntEnum, StrEnum) cannot change that value: the new member takes its place
// instead, wherever dictionaries and frames hold it.
class EnumAttrNode::UpdateAction : public WrappedObject::UpdateAction {
 public:
  void do_execute(py::handle executed) override;
  void do_rollback() override;
  int traverse(visitproc visit, void* arg) const override;
  void clear_references() override;

 private:
  EnumTables tables_;
  py::object old_value_;
  bool value_changed_ = false;
  py::object replacement_;  // the adopted member, when the member was replaced
  py::object previous_class_;
  py::object rewrite_;      // the rewrite of the holders of the replaced member
};

class EnumAttrNode::DeleteAction : public WrappedObject::DeleteAction {
 public:
  void do_execute(py::handle executed) override;
  void do_rollback() override;
  int traverse(visitproc visit, void* arg) const override;
  void clear_references() override;

 private:
  EnumTables tables_;
  bool removed_ = false;
};

class MethodNode : public FunctionNode {
 public:
  static bool matches(py::handle key, py::handle obj, py::handle parent);
};

class DecoratedMethodNode : public MethodNode {
 public:
  static bool matches(py::handle key, py::handle obj, py::handle parent);
  py::object do_get_function() override;
};

class CachedMethodNode : public MethodNode {
 public:
  static bool matches(py::handle key, py::handle obj, py::handle parent);
  py::object do_get_function() override;
  void after_code_change() override;
};

class DecoratedMethodObjectNode : public MethodNode {
 public:
  static bool matches(py::handle key, py::handle obj, py::handle parent);
  py::object do_get_function() override;
};

class LambdaMethodNode : public MethodNode {
 public:
  static bool matches(py::handle key, py::handle obj, py::handle parent);
};

// A class or static method: the user's function is the descriptor's `__func__` (unwrapped).
class DescriptorMethodNode : public MethodNode {
 public:
  class UpdateAction;

  py::object do_get_function() override;
  // Stores a new descriptor (re-homed) in place of the live one.
  py::object replace_live(py::handle new_node) override;
  void after_code_change() override;
};

class DescriptorMethodNode::UpdateAction : public FunctionNode::UpdateAction {
 public:
  // The same descriptor type and different functions.
  static bool is_needed(py::handle old_node, py::handle new_node);
};

class ClassMethodNode : public DescriptorMethodNode {
 public:
  static bool matches(py::handle key, py::handle obj, py::handle parent);
};

class DecoratedClassMethodNode : public ClassMethodNode {
 public:
  static bool matches(py::handle key, py::handle obj, py::handle parent);
};

class CachedClassMethodNode : public ClassMethodNode {
 public:
  static bool matches(py::handle key, py::handle obj, py::handle parent);
};

class StaticMethodNode : public DescriptorMethodNode {
 public:
  static bool matches(py::handle key, py::handle obj, py::handle parent);
};

class DecoratedStaticMethodNode : public StaticMethodNode {
 public:
  static bool matches(py::handle key, py::handle obj, py::handle parent);
};

class CachedStaticMethodNode : public StaticMethodNode {
 public:
  static bool matches(py::handle key, py::handle obj, py::handle parent);
};

// A property (or functools.cached_property): its accessors are its children.
class PropertyNode : public SymbolicContainer {
 public:
  class UpdateAction;

  static bool matches(py::handle key, py::handle obj, py::handle parent);

  // The accessor functions by name ("fget", "fset", "fdel"); none for an absent one.
  py::dict accessors();

  void do_rebind(py::handle parent_node) override;
  void do_process() override;
  py::list do_compare(py::handle new_node) override;
};

// Stores a new property built from the new accessors, the kept ones being the live functions.
class PropertyNode::UpdateAction : public WrappedObject::UpdateAction {
 public:
  void do_execute(py::handle executed) override;
  void do_rollback() override;
  int traverse(visitproc visit, void* arg) const override;
  void clear_references() override;

 private:
  py::object saved_;  // the live property before the update
};

// A property's getter, setter or deleter.
class PropertyMethodNode : public MethodNode {
 public:
  // Stores a new property with this accessor replaced.
  py::object replace_live(py::handle new_node) override;
};

class PropertyGetNode : public PropertyMethodNode {
 public:
  static bool matches(py::handle key, py::handle obj, py::handle parent);
};

class PropertySetNode : public PropertyMethodNode {
 public:
  static bool matches(py::handle key, py::handle obj, py::handle parent);
};

class PropertyDelNode : public PropertyMethodNode {
 public:
  static bool matches(py::handle key, py::handle obj, py::handle parent);
};

// The classes, valid once the module is initialised.
py::handle class_node_class();

// The export list of this module.
std::vector<std::string_view> exports();

void init(py::module_& m);

namespace detail {

// The module's Python objects, resolved when it initialises (member_kinds_bind.cpp); the classes
// are kept for the life of the process.
struct State {
  py::handle class_type;
  py::handle data_class_type;
  py::handle enum_type;
  py::handle property_type;
  py::handle accessor_types[3];  // fget, fset, fdel
  py::handle cached_property;
  py::handle enum_meta;
  py::handle missing;  // a marker for "no entry" in saved class namespaces
};
State& state();

}  // namespace detail

}  // namespace vessik::objects::member_kinds
