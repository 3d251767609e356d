// The Python objects of the module tovarin.vessik.objects.object_tree, shared by its sources and
// resolved when the module initialises (object_tree_bind.cpp). The classes are kept for the
// life of the process and are the same objects after a second initialisation.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::objects::object_tree {

namespace py = pybind11;

struct TreeState {
  py::handle action_base;
  py::handle base_object;
  py::handle wrapped_object;
  py::handle foreigner_object;
  py::handle container_object;
  py::handle scope_container;
  py::handle symbolic_container;
  py::handle update_frame_record;

  py::handle missing;         // a marker that no namespace holds
  py::handle getattr_static;  // inspect.getattr_static
  py::handle sorted;
  py::handle get_objects;  // gc.get_objects

  // What the module records registered: the module kind and the factory of module updates.
  py::handle registered_module_kind;
  py::handle registered_update_factory;
};

TreeState& tree_state();

}  // namespace vessik::objects::object_tree
