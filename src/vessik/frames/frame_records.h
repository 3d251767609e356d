// tovarin.vessik.frames.frame_records: the record of one running frame of injected code.
//
// `FrameRecord` is a node of the object tree (a `BaseObject`, kind name "Frame") whose live
// object is the frame: the frame manager makes one for every frame of injected code it finds on
// the program's threads, fills in the definition's old and new source symbols when a reload
// changes it, and hands it to the update step and to the jump to the reload handler. The frame's
// names come from the metadata in its code; the record compares and hashes by its frame.
#pragma once

#include <pybind11/pybind11.h>

#include "vessik/objects/object_tree.h"

namespace vessik::frames::frame_records {

namespace py = pybind11;

class FrameRecord : public objects::object_tree::BaseObject {
 public:
  static constexpr const char* kKindName = "Frame";

  // Fields behind the base's module, py_obj (the frame) and name.
  py::object frame_manager = py::none();
  py::object thread_id = py::none();
  py::object line = py::none();
  py::object old_symbol = py::none();
  py::object new_symbol = py::none();
  py::object path = py::none();
  py::object code_name = py::none();

  // path (absolute), code_name and name from the frame's code; the base's step does not run.
  void post_init() override;
  // A new InjectedCodeTree over the frame's code, on every call.
  py::object code() const;
  // The frame metadata of the frame's code; AssertionError when the code carries none.
  py::object metadata() const;
  // The source symbol of the frame's definition in the module's symbol tree, or none.
  py::object node() const;
  py::object relative_name() const;
  // Equality and hash: by the frame (equal to no other object).
  bool same_frame(py::handle other) const;
  py::int_ frame_hash() const;
  // The frame stops being traced.
  void stop_tracing();

  py::object do_full_name() override;

  int traverse(visitproc visit, void* arg) const override;
  void clear_references() override;
};

// The class, valid once the module is initialised.
py::handle frame_record_class();

namespace detail {
// The module's class and the objects it uses, set by its initialisation.
struct State {
  py::handle record_class;
  py::handle path_class;
};
State& state();
}  // namespace detail

void init(py::module_& m);

}  // namespace vessik::frames::frame_records
