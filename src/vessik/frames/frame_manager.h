// tovarin.vessik.frames.frame_manager: the frames of injected code that the IDE's debugger holds
// suspended, and which of them a reload moves onto new code.
//
// The core builds one `FrameManager`, only with the debugger bridge. At each reload of a module
// file it first asks `update_module_frames` for the running module and class bodies of that
// module (they run the new text themselves, so the core then skips the patcher), and otherwise,
// after the patch, `update_frames` for the function frames. Both first drop the records of
// frames that have ended and record the injected frames of the threads suspended in the
// debugger, from the debugger's wait frame outwards (frames of running threads are never
// moved); then each live record (the innermost recorded frame of its thread) gets one
// `UpdateFrameStep`, executed at once. The frame-reload handlers ask `current_frame_record` for
// the record of the frame that called them.
//
// A frame whose new code failed waits in its header's loop. Records hold their frames only
// until the next reload that finds them gone, so an ended frame's locals are freed then.
#pragma once

#include <pybind11/pybind11.h>

#include "vessik/objects/record_base.h"

namespace vessik::frames::frame_manager {

namespace py = pybind11;

class FrameManager : public objects::PyRecord {
 public:
  // Fields, in order.
  py::object core = py::none();
  py::object debugger = py::none();
  py::object frame_restarter = py::none();
  py::dict records;  // frame -> FrameRecord

  // The steps that moved the running module and class bodies of `module` (a module record).
  py::list update_module_frames(py::handle module);
  // The steps that moved the running function frames, after the patcher's `actions`; each step
  // appends itself to `actions`.
  py::list update_frames(py::handle actions);
  // Drops the records of frames that no thread runs any more.
  void refresh_thread_frames();
  // Records the injected frames of the threads suspended in the debugger.
  void collect_injected_frames();
  // The record of the nearest recorded frame of the calling thread's Python stack;
  // RuntimeError("Cannot retrieve current frame") when there is none.
  py::object current_frame_record();
  // Whether no other recorded frame runs above the record's frame.
  bool is_frame_live(py::handle record);

  // The handlers' account of parked frames: a frame whose new code failed waits in its header's
  // loop, and the next reload stops its thread in the debugger (unless it is suspended there
  // already), so that the reload can move it onto the newest code.
  void park(py::handle record);
  void unpark(py::handle frame);

  int traverse(visitproc visit, void* arg) const override;
  void clear_references() override;

 private:
  // Refresh, stop parked frames' threads in the debugger, collect: what both updates do first.
  // Answers the frames that the debugger holds now (those below its wait frame): only they are
  // moved, whatever older records say.
  py::set prepare();
  // collect_injected_frames, and the frames that the debugger holds into `held` when given.
  void collect(py::set* held);
  void suspend_parked_frames();
  py::object new_step(py::handle record);

  py::dict parked_;  // frame -> FrameRecord
};

// A new FrameManager for the core (its construction, after the frame restarter).
py::object make_frame_manager(py::handle core, py::handle debugger, py::handle frame_restarter);

// The running core's frame manager; AssertionError when the core has none.
FrameManager& running_frame_manager();

// The class, valid once the module is initialised.
py::handle frame_manager_class();

namespace detail {
// The module's class and the objects it uses, set by its initialisation.
struct State {
  py::handle manager_class;
  py::handle path_class;
  py::handle current_frames;  // sys._current_frames
};
State& state();
}  // namespace detail

void init(py::module_& m);

}  // namespace vessik::frames::frame_manager
