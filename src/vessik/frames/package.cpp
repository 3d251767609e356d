#include "vessik/frames/package.h"

namespace vessik::frames::package {

void init(py::module_& m) {
  py::module_ manager = py::module_::import("tovarin.vessik.frames.frame_manager");
  py::module_ step = py::module_::import("tovarin.vessik.frames.update_step");
  py::module_ restarter = py::module_::import("tovarin.vessik.frames.frame_restarter");
  py::module_ metadata = py::module_::import("tovarin.vessik.frames.frame_metadata");
  m.attr("FrameManager") = manager.attr("FrameManager");
  m.attr("UpdateFrameStep") = step.attr("UpdateFrameStep");
  m.attr("FrameRestarter") = restarter.attr("FrameRestarter");
  m.attr("InjectedCodeTree") = metadata.attr("InjectedCodeTree");
}

}  // namespace vessik::frames::package
