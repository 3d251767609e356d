/*
 * Derives what a frame record knows from the live frame in py_obj. Setup copies the path and name
 * out of the frame's code once, while the code tree and the metadata are computed anew on each
 * call, and the definition's names and symbol node come from that metadata. Equality and hash both
 * rest on the frame.
 */
#include "vessik/frames/frame_records.h"

#include <utility>
#include <vector>

#include "vessik/base/engine_state.h"
#include "vessik/frames/frame_metadata.h"
#include "vessik/pyutil.h"

namespace vessik::frames::frame_records {

namespace detail {
State& state() { return base::engine_state<State>(); }
}  // namespace detail

namespace {

using detail::state;
using objects::visit_ref;

// Every field of a record but the base's: what the garbage collector is shown.
constexpr py::object FrameRecord::*kOwnFields[] = {
    &FrameRecord::frame_manager, &FrameRecord::thread_id, &FrameRecord::line,
    &FrameRecord::old_symbol,    &FrameRecord::new_symbol, &FrameRecord::path,
    &FrameRecord::code_name};

}  // namespace

// Overrides any name given at construction. A relative co_filename is joined to the current
// directory at this moment: app/m.py under /srv becomes /srv/app/m.py, with symbolic links left as
// they are.
void FrameRecord::post_init() {
  py::object code = py_obj.attr("f_code");
  path = py::reinterpret_borrow<py::object>(state().path_class)(code.attr("co_filename"))
             .attr("absolute")();
  code_name = code.attr("co_name");
  name = code_name;
}

py::object FrameRecord::code() const {
  return frame_metadata::injected_code_tree(py_obj.attr("f_code"));
}

// relative_name, node and do_full_name all pass through here, so they raise the same
// AssertionError.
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

// The class test comes first because record_cast needs an object that is a record.
bool FrameRecord::same_frame(py::handle other) const {
  if (!is_instance(other, state().record_class)) return false;
  auto* theirs = objects::record_cast<FrameRecord>(objects::PyRecord::of(other.ptr()));
  return theirs && equal(theirs->py_obj, py_obj);
}

py::int_ FrameRecord::frame_hash() const { return py::int_(py::hash(py_obj)); }

void FrameRecord::stop_tracing() { py_obj.attr("f_trace") = py::none(); }

int FrameRecord::traverse(visitproc visit, void* arg) const {
  if (int error = BaseObject::traverse(visit, arg)) return error;
  // A nonzero result from visit must end the walk at once. A new object field belongs in
  // kOwnFields, or cycles through it stay hidden from the collector.
  for (auto member : kOwnFields) {
    if (int error = visit_ref(this->*member, visit, arg)) return error;
  }
  return 0;
}

void FrameRecord::clear_references() {
  BaseObject::clear_references();
  // Fields become None, not null, so they remain valid Python objects after clearing.
  for (auto member : kOwnFields) this->*member = py::none();
}

py::handle frame_record_class() { return state().record_class; }

}  // namespace vessik::frames::frame_records
