// The Python class of tovarin.vessik.frames.frame_manager.
#include "vessik/frames/frame_manager.h"

#include <utility>

#include "vessik/objects/records.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::frames::frame_manager {

using detail::state;

void init(py::module_& m) {
  state().path_class = keep_import("pathlib", "Path");
  state().current_frames = keep_import("sys", "_current_frames");
  if (already_bound<FrameManager>(m, "FrameManager")) {
    state().manager_class = m.attr("FrameManager");
    return;
  }
  auto cls = objects::record_class<FrameManager>(
      m, "FrameManager",
      {{"core"}, {"debugger"}, {"frame_restarter"}, {"records", false}}, /*abstract=*/false,
      objects::record_gc_support(),
      "Follows the frames of injected code that the IDE's debugger holds suspended and moves "
      "the live ones onto new code at each reload.");
  objects::bind_object_field(cls, "core", &FrameManager::core);
  objects::bind_object_field(cls, "debugger", &FrameManager::debugger);
  objects::bind_object_field(cls, "frame_restarter", &FrameManager::frame_restarter);
  cls.def_property(
      "records", [](const FrameManager& self) { return self.records; },
      [](FrameManager& self, py::dict value) { self.records = std::move(value); });
  cls.def("__post_init__", [](FrameManager&) {})
      .def("__repr__", [](py::handle self) { return objects::fields_repr(self); })
      .def("update_module_frames", &FrameManager::update_module_frames, py::arg("module"))
      .def("update_frames", &FrameManager::update_frames, py::arg("actions"))
      .def("refresh_thread_frames", &FrameManager::refresh_thread_frames)
      .def("collect_injected_frames", &FrameManager::collect_injected_frames)
      .def("current_frame_record", &FrameManager::current_frame_record)
      .def("is_frame_live", &FrameManager::is_frame_live, py::arg("record"));
  state().manager_class = cls.release();
}

}  // namespace vessik::frames::frame_manager
