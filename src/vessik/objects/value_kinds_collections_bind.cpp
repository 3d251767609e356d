// The Python classes of the collection kinds of tovarin.vessik.objects.value_kinds and of the
// kinds bound after them (value_kinds_bind.cpp binds the others and initialises the module).
#include "vessik/objects/value_kinds.h"
#include "vessik/objects/value_kinds_bind.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::objects::value_kinds::detail {

// Binds the collection kinds and then the decorated and mocked function kinds, as the last step of
// bind_kinds. Each base is bound before the classes derived from it, and the list and tuple kinds
// carry their own nested action class.
void bind_collection_kinds(py::module_& m) {
  // CollectionBase, IterableNode, ListNode, TupleNode
  {
    auto cls = record_class<CollectionBase, WrappedObject>(m, "CollectionBase", wrapped_fields(),
                                                          true, py::multiple_inheritance());
    // With both pointers null and a row that holds only a priority, this class gets 100 and
    // nothing else.
    def_kind_values(cls, rows(), nullptr, nullptr);
    keep_class(cls);
  }
  {
    // Both C++ bases are named, so pybind11 notes the multiple inheritance itself and needs no
    // tag.
    auto cls = record_class<IterableNode, CollectionBase, ContainerObject>(
        m, "IterableNode", container_fields(), true);
    def_kind_values(cls, rows(), &container_parents, nullptr);
    keep_class(cls, &state().iterable_type);
  }
  {
    auto cls = record_class<ListNode, IterableNode>(m, "ListNode", container_fields(), false);
    // The null parents leave IterableNode's container parents in force; only matches is the list's
    // own.
    def_kind_values(cls, rows(), nullptr, &ListNode::matches);
    auto update = record_class<ListNode::UpdateAction, WrappedObject::UpdateAction>(
        cls, "UpdateAction", {{"obj"}, {"new"}}, false);
    update.release();
    keep_class(cls, &state().list_type);
  }
  {
    auto cls = record_class<TupleNode, IterableNode>(m, "TupleNode", container_fields(), false);
    def_kind_values(cls, rows(), nullptr, &TupleNode::matches);
    auto deep = record_class<TupleNode::DeepUpdateAction, WrappedObject::DeepUpdateAction>(
        cls, "DeepUpdateAction", {{"obj"}, {"new"}, {"undo_records", false}}, false);
    deep.release();
    keep_class(cls, &state().tuple_type);
  }
  {
    auto cls = function_kind<DecoratedFunctionNode, FunctionNode>(
        m, "DecoratedFunctionNode", &DecoratedFunctionNode::matches);
    keep_class(cls);
  }
  {
    auto cls = record_class<MockedFunctionNode, ScopeContainer>(
        m, "MockedFunctionNode", scope_fields(), false, py::multiple_inheritance());
    // function_kind would fix the parents to the module's, so this kind is bound by hand with a
    // longer list.
    def_kind_values(cls, rows(),
                    [] {
                      py::list kinds(module_parents());
                      // The slot is empty until register_class_kind has run. It is tested on every
                      // call, so a class kind registered after this binding still counts, and a
                      // null handle is never appended.
                      if (state().class_kind_type) kinds.append(state().class_kind_type);
                      return py::object(kinds);
                    },
                    &MockedFunctionNode::matches);
    keep_class(cls);
  }
  {
    auto cls = function_kind<DecoratedFunctionObjectNode, FunctionNode>(
        m, "DecoratedFunctionObjectNode", &DecoratedFunctionObjectNode::matches);
    keep_class(cls);
  }
}

}  // namespace vessik::objects::value_kinds::detail
