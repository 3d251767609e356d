// The Python classes of the member kinds and the module's initialisation; the method kinds are
// bound in member_kinds_methods_bind.cpp. The kinds' logic is in member_kinds.cpp; the binding
// files hold the pybind11 class templates, so that a change of the logic does not compile them
// again.
#include <vector>

#include "vessik/objects/member_kinds.h"
#include "vessik/objects/member_kinds_bind.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::objects::member_kinds {

using detail::state;
namespace vk = value_kinds;

namespace detail {

// Builds a new list on each call and reads class_type at that moment, so a call made before the
// class kind is kept would hand out an empty handle.
py::object in_class() {
  py::list kinds;
  kinds.append(state().class_type);
  return kinds;
}

// The kinds of this module, in export order (their order in the kind registry); the method and
// property kinds that only others derive from come last.
const std::vector<vk::KindRow>& rows() {
  // The table is built on the first call and lives until the process ends, so the reference handed
  // out stays good for the kinds bound at different times and for exports().
  static const std::vector<vk::KindRow> table = {
      {"PropertyNode", "Property", 10, "Property"},
      {"PropertyGetNode", "PropertyGet", 10, "PropertyGet"},
      {"PropertySetNode", "PropertySet", 10, "PropertySet"},
      {"PropertyDelNode", "PropertyDel", 10, "PropertyDel"},
      {"ClassNode", "Class", 30, "Class"},
      {"DataClassNode", "DataClass", 30, "DataClass"},
      {"MethodNode", "Method", 10, "Method"},
      {"DecoratedMethodNode", "Method", 12, nullptr},
      {"CachedMethodNode", "Method", 30, nullptr},
      {"ClassMethodNode", "ClassMethod", 15, "ClassMethod"},
      {"DecoratedClassMethodNode", "ClassMethod", 30, nullptr},
      {"CachedClassMethodNode", "CachedClassMethod", 40, "CachedClassMethod"},
      {"StaticMethodNode", "StaticMethod", 20, "StaticMethod"},
      {"EnumNode", "Enum", 40, "Enum"},
      {"EnumAttrNode", "EnumAttr", 40, "EnumAttr"},
      {"LambdaMethodNode", "LambdaMethod", 20, "LambdaMethod"},
      {"DecoratedStaticMethodNode", "DecoratedStaticMethod", 30, "DecoratedStaticMethod"},
      {"CachedStaticMethodNode", "CachedStaticMethod", 40, "CachedStaticMethod"},
      {"DecoratedMethodObjectNode", "DecoratedMethodObject", 12, "DecoratedMethodObject"},
      {"DescriptorMethodNode", "Method", 0, nullptr, /*exported=*/false},
      {"PropertyMethodNode", "PropertyMethod", 0, "PropertyMethod", /*exported=*/false},
  };
  return table;
}

}  // namespace detail

using detail::keep_class;
using detail::method_kind;
using detail::rows;
using detail::in_class;

namespace {

// A class can sit directly in a module or inside another class, so the class kind joins the
// module's parent kinds. It is handed over as a function because class_type is filled by
// keep_class only after the def_kind_values call that takes it.
py::object class_parents() {
  py::list kinds(vk::module_parents());
  kinds.append(state().class_type);
  return kinds;
}

py::object in_enum() {
  py::list kinds;
  kinds.append(state().enum_type);
  return kinds;
}

py::object in_property() {
  py::list kinds;
  kinds.append(state().property_type);
  return kinds;
}


// Binds base classes before the classes that derive from them, because pybind11 refuses a class
// whose C++ base it does not know yet. The slots of the state are filled along the way, and
// in_class, in_enum and in_property read them.
void bind_kinds(py::module_& m) {
  // The class kinds first: the members name them as their parents.
  {
    auto cls = record_class<ClassNode, SymbolicContainer>(m, "ClassNode", vk::symbolic_fields(),
                                                         false);
    vk::def_kind_values(cls, rows(), &class_parents,
                        &ClassNode::matches);
    keep_class(cls, &state().class_type);
  }
  {
    auto cls = record_class<DataClassNode, ClassNode>(m, "DataClassNode", vk::symbolic_fields(),
                                                     false);
    vk::def_kind_values(cls, rows(), nullptr,
                        &DataClassNode::matches);
    auto update = record_class<DataClassNode::UpdateAttrsAction, WrappedObject::UpdateAction>(
        cls, "UpdateAttrsAction", {{"obj"}, {"new"}}, false);
    // release() gives up the reference without dropping it, so the nested class is never freed,
    // like the kinds themselves.
    update.release();
    keep_class(cls, &state().data_class_type);
  }
  {
    auto cls = record_class<EnumNode, ClassNode>(m, "EnumNode", vk::symbolic_fields(), false);
    vk::def_kind_values(cls, rows(), nullptr,
                        &EnumNode::matches);
    keep_class(cls, &state().enum_type);
  }
  {
    // EnumAttrNode derives virtually from WrappedObject, so a pointer to the base is not the same
    // address as one to the node. The tag keeps pybind11 from treating the two as interchangeable.
    auto cls = record_class<EnumAttrNode, WrappedObject>(m, "EnumAttrNode", vk::wrapped_fields(),
                                                        false, py::multiple_inheritance());
    vk::def_kind_values(cls, rows(), &in_enum,
                        &EnumAttrNode::matches);
    // The nested names matter: do_add_actions, do_update_actions and do_delete_actions of
    // WrappedObject fetch "AddAction", "UpdateAction" and "DeleteAction" from the node's class and
    // call them with the keywords obj and parent, or obj and new. A renamed class would leave the
    // generic action in force.
    record_class<EnumAttrNode::AddAction, WrappedObject::AddAction>(
        cls, "AddAction", {{"obj"}, {"parent"}}, false)
        .release();
    record_class<EnumAttrNode::UpdateAction, WrappedObject::UpdateAction>(
        cls, "UpdateAction", {{"obj"}, {"new"}}, false)
        .release();
    record_class<EnumAttrNode::DeleteAction, WrappedObject::DeleteAction>(
        cls, "DeleteAction", {{"obj"}, {"parent"}}, false)
        .release();
    keep_class(cls);
  }
  // This has to come after the class kinds, whose slot in_class reads, and before the accessors
  // below, since PropertyMethodNode derives from MethodNode.
  detail::bind_method_kinds(m);
  // Properties
  {
    auto cls = record_class<PropertyNode, SymbolicContainer>(m, "PropertyNode",
                                                            vk::symbolic_fields(), false);
    vk::def_kind_values(cls, rows(), &in_class,
                        &PropertyNode::matches);
    cls.def("accessors", &PropertyNode::accessors);
    record_class<PropertyNode::UpdateAction, WrappedObject::UpdateAction>(
        cls, "UpdateAction", {{"obj"}, {"new"}}, false)
        .release();
    // The slot must be filled here, because in_property names this class as the parent of the
    // three accessor kinds.
    keep_class(cls, &state().property_type);
  }
  {
    auto cls = record_class<PropertyMethodNode, MethodNode>(m, "PropertyMethodNode",
                                                           vk::scope_fields(), false);
    // No matches function is given: only the getter, setter and deleter kinds below decide whether
    // they take a member.
    vk::def_kind_values(cls, rows(), &in_property, nullptr);
    // Not a kind of its own (no export entry), but importable by plug-ins.
    keep_class(cls);
  }
  {
    auto cls = method_kind<PropertyGetNode, PropertyMethodNode>(
        m, "PropertyGetNode", nullptr,
        &PropertyGetNode::matches);
    // The index follows the order that State lays down: 0 for fget, 1 for fset, 2 for fdel.
    state().accessor_types[0] = cls.ptr();
    keep_class(cls);
  }
  {
    auto cls = method_kind<PropertySetNode, PropertyMethodNode>(
        m, "PropertySetNode", nullptr,
        &PropertySetNode::matches);
    state().accessor_types[1] = cls.ptr();
    keep_class(cls);
  }
  {
    auto cls = method_kind<PropertyDelNode, PropertyMethodNode>(
        m, "PropertyDelNode", nullptr,
        &PropertyDelNode::matches);
    state().accessor_types[2] = cls.ptr();
    keep_class(cls);
  }
}

}  // namespace

std::vector<std::string_view> exports() { return vk::export_names(rows()); }

void init(py::module_& m) {
  state().cached_property = keep_import("functools", "cached_property");
  state().enum_meta = keep_import("enum", "EnumMeta");
  // A fresh object() is identical to nothing else, so a saved entry whose value is None can still
  // be told from an entry that did not exist.
  state().missing = keep(py::module_::import("builtins").attr("object")());
  // A second initialisation puts the classes bound the first time into the new module.
  if (!restore_bound_classes(m)) bind_kinds(m);
  // This runs on both paths. When the classes were restored, class_type is still the one kept by
  // the first initialisation, since bind_kinds did not run again.
  vk::register_class_kind(state().class_type);
}

}  // namespace vessik::objects::member_kinds
