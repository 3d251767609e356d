// The parts of the binding code of tovarin.vessik.objects.object_tree that its two binding
// files share: object_tree_bind.cpp (the nodes, the module's initialisation) calls the binding of
// the actions in object_tree_actions_bind.cpp. Private to those files.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::objects::object_tree::detail {

namespace py = pybind11;

// The classes of the actions: ActionBase in the module, the generic actions nested in the node
// classes BaseObject and WrappedObject.
void bind_actions(py::module_& m);
void bind_base_actions(py::handle base);
void bind_wrapped_actions(py::handle wrapped);

// Gives the class the equality `equality` as its `__eq__`.
void bind_own_equality(py::handle cls, py::object (*equality)(py::handle, py::handle));

[[noreturn]] void raise_not_implemented();

}  // namespace vessik::objects::object_tree::detail
