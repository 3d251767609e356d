// The Python class of tovarin.vessik.frames.update_step.
#include "vessik/frames/update_step.h"

#include <cstdint>
#include <memory>

#include "vessik/objects/records.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/source_model/symbols.h"

namespace vessik::frames::update_step {

using detail::state;
using source_model::ScopeSpan;

void init(py::module_& m) {
  py::str newline("\n");
  state().is_newline = keep(newline.attr("__eq__"));
  state().newline = keep(std::move(newline));
  if (already_bound<UpdateFrameStep>(m, "UpdateFrameStep")) {
    state().step_class = m.attr("UpdateFrameStep");
    return;
  }
  auto cls = objects::record_class<UpdateFrameStep, objects::object_tree::ActionBase>(
      m, "UpdateFrameStep",
      {{"obj"}, {"frame_manager"}, {"frame_restarter"}, {"debugger"}}, /*abstract=*/false,
      "Moves one running frame of injected code onto its new code: maps its line to the new "
      "text, sends it back to its header in restart mode and lets its thread run to that line.");
  objects::bind_object_field(cls, "frame_manager", &UpdateFrameStep::frame_manager);
  objects::bind_object_field(cls, "frame_restarter", &UpdateFrameStep::frame_restarter);
  objects::bind_object_field(cls, "debugger", &UpdateFrameStep::debugger);
  cls.attr("action_name") = py::str(UpdateFrameStep::kActionName);
  cls.def_static(
      "map_line",
      [](std::shared_ptr<ScopeSpan> old_span, std::shared_ptr<ScopeSpan> new_span,
         std::int64_t line) { return map_line(*old_span, *new_span, line); },
      py::arg("old_span"), py::arg("new_span"), py::arg("line"));
  state().step_class = cls.release();
}

}  // namespace vessik::frames::update_step
