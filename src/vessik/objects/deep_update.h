// The deep update's pass over the heap: the holders of any number of replaced objects found in
// one walk over the collector's objects and the threads' running frames, and the batch that
// gathers the deep updates of one reload for that one walk. Also the objects made since a mark,
// found without walking the older ones.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "vessik/support/interpreter_frames.h"

namespace vessik::objects::object_tree {

namespace py = pybind11;

// Gathers the deep updates executed on this thread while it is the innermost open batch; apply()
// rewrites the holders of all of them, in the order they were executed, after one pass over the
// heap. A batch closed without apply() drops what it gathered: those updates changed nothing
// yet, and their rollback has nothing to undo.
class DeepUpdateBatch {
 public:
  DeepUpdateBatch();
  ~DeepUpdateBatch();
  DeepUpdateBatch(const DeepUpdateBatch&) = delete;
  DeepUpdateBatch& operator=(const DeepUpdateBatch&) = delete;

  // The batch open on this thread, or null.
  static DeepUpdateBatch* current();
  // Applies the open batch's updates now (before code that must see them runs); none: nothing.
  static void apply_current();

  // An update whose holders of `old` get `fresh` at apply().
  void add(py::handle action, py::handle old, py::handle fresh);
  void apply();

 private:
  struct Pending {
    py::object action;
    py::object old;
    py::object fresh;
  };
  DeepUpdateBatch* outer_;
  std::vector<Pending> pending_;
};

// A mark in the collector's lists: functions_with_globals() then finds the functions made since
// the mark by walking only what was made or moved since (the whole heap when a full collection
// or a freeze came in between).
class HeapMark {
 public:
  // The functions made since the mark whose globals are `globals` (some older ones too, which
  // the caller must accept: the same test holds for them).
  std::vector<py::object> functions_with_globals(py::handle globals) const;

 private:
  support::runtime_utils::CollectorMark mark_;
};

}  // namespace vessik::objects::object_tree
