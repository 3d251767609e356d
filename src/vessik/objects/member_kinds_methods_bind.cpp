// The Python classes of the method kinds of tovarin.vessik.objects.member_kinds
// (member_kinds_bind.cpp binds the others and initialises the module).
#include "vessik/objects/member_kinds.h"
#include "vessik/objects/member_kinds_bind.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::objects::member_kinds::detail {

namespace vk = value_kinds;

// The order follows the inheritance: MethodNode first, DescriptorMethodNode before the class and
// static method kinds, and each of those before its decorated and cached forms. pybind11 needs
// every base registered before a class that names it, so a new kind goes below its base.
void bind_method_kinds(py::module_& m) {
  // Methods
  {
    auto cls = record_class<MethodNode, FunctionNode>(m, "MethodNode", vk::scope_fields(), false);
    // The one kind here that names its parents; the kinds below pass none of their own.
    vk::def_kind_values(cls, rows(), &in_class,
                        &MethodNode::matches);
    keep_class(cls);
  }
  {
    auto cls = method_kind<DecoratedMethodNode, MethodNode>(
        m, "DecoratedMethodNode", nullptr,
        &DecoratedMethodNode::matches);
    keep_class(cls);
  }
  {
    auto cls = method_kind<CachedMethodNode, MethodNode>(
        m, "CachedMethodNode", nullptr,
        &CachedMethodNode::matches);
    keep_class(cls);
  }
  {
    auto cls = method_kind<DecoratedMethodObjectNode, MethodNode>(
        m, "DecoratedMethodObjectNode", nullptr, &DecoratedMethodObjectNode::matches);
    keep_class(cls);
  }
  {
    auto cls = method_kind<LambdaMethodNode, MethodNode>(
        m, "LambdaMethodNode", nullptr,
        &LambdaMethodNode::matches);
    keep_class(cls);
  }
  {
    auto cls = record_class<DescriptorMethodNode, MethodNode>(m, "DescriptorMethodNode",
                                                             vk::scope_fields(), false);
    vk::def_kind_values(cls, rows(), nullptr, nullptr);
    // The class and static method kinds below bind no UpdateAction themselves, so an attribute
    // lookup on them finds this one through inheritance.
    auto update = record_class<DescriptorMethodNode::UpdateAction, FunctionNode::UpdateAction>(
        cls, "UpdateAction", {{"obj"}, {"new"}}, false);
    // The first argument is the class that a classmethod receives. It is not used, because the
    // answer depends on the two nodes alone.
    def_classmethod(
        update, "is_needed",
        [](py::handle, py::handle old_node, py::handle new_node) {
          return DescriptorMethodNode::UpdateAction::is_needed(old_node, new_node);
        },
        py::arg("old"), py::arg("new"));
    // The same predicate is registered natively beside the Python classmethod. Both ways of asking
    // must give one answer, so a change belongs in is_needed itself and not in the wrapper above.
    vk::register_native_is_needed(update, &DescriptorMethodNode::UpdateAction::is_needed);
    update.release();
    // Not a kind of its own (no export entry), but importable by plug-ins.
    keep_class(cls);
  }
  {
    auto cls = method_kind<ClassMethodNode, DescriptorMethodNode>(
        m, "ClassMethodNode", nullptr,
        &ClassMethodNode::matches);
    keep_class(cls);
  }
  {
    auto cls = method_kind<DecoratedClassMethodNode, ClassMethodNode>(
        m, "DecoratedClassMethodNode", nullptr, &DecoratedClassMethodNode::matches);
    keep_class(cls);
  }
  {
    auto cls = method_kind<CachedClassMethodNode, ClassMethodNode>(
        m, "CachedClassMethodNode", nullptr, &CachedClassMethodNode::matches);
    keep_class(cls);
  }
  {
    auto cls = method_kind<StaticMethodNode, DescriptorMethodNode>(
        m, "StaticMethodNode", nullptr,
        &StaticMethodNode::matches);
    keep_class(cls);
  }
  {
    auto cls = method_kind<DecoratedStaticMethodNode, StaticMethodNode>(
        m, "DecoratedStaticMethodNode", nullptr, &DecoratedStaticMethodNode::matches);
    keep_class(cls);
  }
  {
    auto cls = method_kind<CachedStaticMethodNode, StaticMethodNode>(
        m, "CachedStaticMethodNode", nullptr, &CachedStaticMethodNode::matches);
    keep_class(cls);
  }
}

}  // namespace vessik::objects::member_kinds::detail
