// The Python class of tovarin.vessik.frames.frame_records.
#include "vessik/frames/frame_records.h"

#include <vector>

#include "vessik/frames/frame_metadata.h"
#include "vessik/objects/records.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::frames::frame_records {

using detail::state;
using objects::Field;

void init(py::module_& m) {
  // Set before the early return below, because post_init needs the path class whether or not the
  // record class was bound earlier.
  state().path_class = keep(py::module_::import("pathlib").attr("Path"));
  if (already_bound<FrameRecord>(m, "FrameRecord")) {
    state().record_class = m.attr("FrameRecord");
    return;
  }
  const std::vector<Field> fields = {
      {"module", true, false},     {"py_obj", true, false},     {"name", false},
      {"frame_manager", true, false}, {"thread_id", true, false}, {"line", true, false},
      {"old_symbol", false},       {"new_symbol", false},       {"path", false},
      {"code_name", false}};
  auto cls = objects::record_class<FrameRecord, objects::object_tree::BaseObject>(
      m, "FrameRecord", fields, /*abstract=*/false,
      "One running frame of injected code (a function, class body or module body compiled "
      "with a frame-reload header); its live object is the frame.");
  cls.attr("kind_name") = py::str(FrameRecord::kKindName);
  // Only the record's own seven fields are bound here; module, py_obj and name belong to
  // BaseObject.
  objects::bind_object_field(cls, "frame_manager", &FrameRecord::frame_manager);
  objects::bind_object_field(cls, "thread_id", &FrameRecord::thread_id);
  objects::bind_object_field(cls, "line", &FrameRecord::line);
  objects::bind_object_field(cls, "old_symbol", &FrameRecord::old_symbol);
  objects::bind_object_field(cls, "new_symbol", &FrameRecord::new_symbol);
  objects::bind_object_field(cls, "path", &FrameRecord::path);
  objects::bind_object_field(cls, "code_name", &FrameRecord::code_name);
  // These are computed on each read and have no setter. Reading metadata, or a property built on
  // it, raises AssertionError for code without a metadata constant.
  cls.def_property_readonly("code", &FrameRecord::code)
      .def_property_readonly("metadata", &FrameRecord::metadata)
      .def_property_readonly("node", &FrameRecord::node)
      .def_property_readonly("full_name", &FrameRecord::do_full_name)
      .def_property_readonly("relative_name", &FrameRecord::relative_name)
      .def("stop_tracing", &FrameRecord::stop_tracing);
  // Looks for the mode text among the code's constants, not for metadata, so a frame can pass this
  // test and its record still raise when asked for metadata.
  objects::def_classmethod(
      cls, "is_injected",
      [](py::handle, py::handle frame) {
        return frame_metadata::is_injected_code(frame.attr("f_code"));
      },
      py::arg("frame"));
  // The other operand is taken as a bare handle, so an object of any type reaches same_frame and
  // gets False instead of a TypeError. A record compared with its own frame is therefore unequal
  // to it.
  cls.attr("__eq__") = py::cpp_function(
      [](const FrameRecord& self, py::handle other) { return self.same_frame(other); },
      py::name("__eq__"), py::is_method(cls));
  // Must agree with the equality above: records of one frame hash alike, so a set keeps one of
  // them.
  cls.attr("__hash__") = py::cpp_function(
      [](const FrameRecord& self) { return self.frame_hash(); }, py::name("__hash__"),
      py::is_method(cls));
  // release gives up the local reference without dropping it, so the plain handle in the state
  // stays valid after cls goes out of scope.
  state().record_class = cls.release();
}

}  // namespace vessik::frames::frame_records
