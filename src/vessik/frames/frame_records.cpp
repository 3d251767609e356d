#include "vessik/frames/frame_records.h"

#include <utility>
#include <vector>

#include "vessik/frames/frame_metadata.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::frames::frame_records {

namespace {

using objects::Field;
using objects::visit_ref;

struct State {
  py::handle record_class;
  py::handle path_class;
};
State state;

// Every field of a record but the base's: what the garbage collector is shown.
constexpr py::object FrameRecord::*kOwnFields[] = {
    &FrameRecord::frame_manager, &FrameRecord::thread_id, &FrameRecord::line,
    &FrameRecord::old_symbol,    &FrameRecord::new_symbol, &FrameRecord::path,
    &FrameRecord::code_name};

py::object own_equality(const FrameRecord& self, py::handle other) {
  if (!is_instance(other, state.record_class)) return py::bool_(false);
  auto* theirs = objects::record_cast<FrameRecord>(objects::PyRecord::of(other.ptr()));
  return py::bool_(theirs && equal(theirs->py_obj, self.py_obj));
}

py::int_ own_hash(const FrameRecord& self) { return py::int_(py::hash(self.py_obj)); }

}  // namespace

void FrameRecord::post_init() {
  py::object code = py_obj.attr("f_code");
  path = py::reinterpret_borrow<py::object>(state.path_class)(code.attr("co_filename"))
             .attr("absolute")();
  code_name = code.attr("co_name");
  name = code_name;
}

py::object FrameRecord::code() const {
  return frame_metadata::injected_code_tree(py_obj.attr("f_code"));
}

py::object FrameRecord::metadata() const {
  auto names = frame_metadata::metadata_of(py_obj.attr("f_code"));
  if (!names) objects::raise_bare(PyExc_AssertionError);
  return frame_metadata::metadata_record(frame_metadata::frame_metadata_class(), *names);
}

py::object FrameRecord::node() const {
  return module.attr("symbol").attr("lookup")(relative_name());
}

py::object FrameRecord::relative_name() const { return metadata().attr("relative_name"); }

py::object FrameRecord::do_full_name() { return metadata().attr("full_name"); }

void FrameRecord::stop_tracing() { py_obj.attr("f_trace") = py::none(); }

int FrameRecord::traverse(visitproc visit, void* arg) const {
  if (int error = BaseObject::traverse(visit, arg)) return error;
  for (auto member : kOwnFields) {
    if (int error = visit_ref(this->*member, visit, arg)) return error;
  }
  return 0;
}

void FrameRecord::clear_references() {
  BaseObject::clear_references();
  for (auto member : kOwnFields) this->*member = py::none();
}

py::handle frame_record_class() { return state.record_class; }

void init(py::module_& m) {
  state.path_class = keep(py::module_::import("pathlib").attr("Path"));
  if (already_bound<FrameRecord>(m, "FrameRecord")) {
    state.record_class = m.attr("FrameRecord");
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
  objects::bind_object_field(cls, "frame_manager", &FrameRecord::frame_manager);
  objects::bind_object_field(cls, "thread_id", &FrameRecord::thread_id);
  objects::bind_object_field(cls, "line", &FrameRecord::line);
  objects::bind_object_field(cls, "old_symbol", &FrameRecord::old_symbol);
  objects::bind_object_field(cls, "new_symbol", &FrameRecord::new_symbol);
  objects::bind_object_field(cls, "path", &FrameRecord::path);
  objects::bind_object_field(cls, "code_name", &FrameRecord::code_name);
  cls.def_property_readonly("code", &FrameRecord::code)
      .def_property_readonly("metadata", &FrameRecord::metadata)
      .def_property_readonly("node", &FrameRecord::node)
      .def_property_readonly("full_name", &FrameRecord::do_full_name)
      .def_property_readonly("relative_name", &FrameRecord::relative_name)
      .def("stop_tracing", &FrameRecord::stop_tracing);
  objects::def_classmethod(
      cls, "is_injected",
      [](py::handle, py::handle frame) {
        return frame_metadata::is_injected_code(frame.attr("f_code"));
      },
      py::arg("frame"));
  cls.attr("__eq__") = py::cpp_function(&own_equality, py::name("__eq__"), py::is_method(cls));
  cls.attr("__hash__") = py::cpp_function(&own_hash, py::name("__hash__"), py::is_method(cls));
  state.record_class = cls.release();
}

}  // namespace vessik::frames::frame_records
