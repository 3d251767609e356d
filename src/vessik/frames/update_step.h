// tovarin.vessik.frames.update_step: the action that moves one running frame onto its new code.
//
// The frame manager builds an `UpdateFrameStep` (action name "Update", public view
// `UpdateFrame`) for every frame it selects and executes it on the reload's thread while the
// frame's thread is suspended in the debugger: the frame's line is mapped from the old text of
// its definition to the new one (`map_line`), the frame is sent back to its injected header in
// restart mode, and its thread runs until it stops at the mapped line. The header then calls a
// frame-reload handler, which runs the new code. A step has no undo: a rollback of the reload
// leaves moved frames where they are.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "vessik/objects/object_tree.h"

namespace vessik::source_model {
class ScopeSpan;
}

namespace vessik::frames::update_step {

namespace py = pybind11;

class UpdateFrameStep : public objects::object_tree::ActionBase {
 public:
  static constexpr const char* kActionName = "Update";

  // Fields behind the base's `obj` (the FrameRecord).
  py::object frame_manager = py::none();
  py::object frame_restarter = py::none();
  py::object debugger = py::none();

  void do_execute(py::handle executed) override;
  py::object do_public_view() override;

  int traverse(visitproc visit, void* arg) const override;
  void clear_references() override;
};

// The line of the new body that stands where `line` stood in the old one: it keeps its place in
// an unchanged stretch, moves to the end of a replacement that covers it, stays at the start of a
// deletion that covers it, and shifts with every change before it. The texts are compared
// character by character by difflib's SequenceMatcher, line ends being junk.
std::int64_t map_line(const source_model::ScopeSpan& old_span,
                      const source_model::ScopeSpan& new_span, std::int64_t line);

// The class, valid once the module is initialised.
py::handle update_step_class();

namespace detail {
// The module's class and the objects it uses, set by its initialisation.
struct State {
  py::handle step_class;
  py::handle sequence_matcher;  // difflib.SequenceMatcher, imported on first use
  py::handle newline;           // "\n"
  py::handle is_newline;        // "\n".__eq__: the junk test
};
State& state();
}  // namespace detail

void init(py::module_& m);

}  // namespace vessik::frames::update_step
