// Part of tovarin.vessik.support.runtime_utils: frames. Walking a frame's callers, telling the
// debugger backend's frames apart, reading and writing a frame's locals, and reading its value
// stack; walking the threads' running frames and the collector's lists. The one file that
// includes the interpreter's internal headers (CPython 3.11: PyFrame_LocalsToFast is gone in
// 3.13, only the internal layout reads a frame's locals without refreshing them, and the
// collector's lists are walked without making a list of every object).
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vessik::support::runtime_utils {

namespace py = pybind11;

// The frame's caller (f_back), or none for the outermost frame.
py::object caller_of(py::handle frame);
// Writes the frame's locals mapping, as the caller left it, into the frame's fast locals; a
// local the mapping no longer holds is cleared. TypeError for anything but a frame.
void locals_to_fast(py::handle frame);
// Sets one local of the frame: the frame's locals mapping is refreshed from its fast locals, the
// entry `key` is written with `value` when it holds `expected` now (any value when `expected` is
// null), and the fast locals are updated from the mapping, with no Python code run in between
// (so a running frame of another thread loses none of its other locals). True when written.
bool replace_frame_local(py::handle frame, py::handle key, py::handle expected, py::handle value);
// True when a local variable of the frame (a cell's content included) holds `obj`, or, for a
// frame without fast locals (module and class bodies), a value of its locals mapping does. The
// frame's locals mapping is neither made nor refreshed.
bool frame_holds(py::handle frame, py::handle obj);
// The running frames of every thread of this interpreter whose locals hold one of `targets`
// (what frame_holds looks at), innermost first within each thread; each with the targets it
// holds, in the order of its locals. Frames whose code `skip` refuses are left out. The walk
// reads the interpreter's frames directly and makes frame objects only for the frames returned.
std::vector<std::pair<py::object, std::vector<PyObject*>>> running_frames_holding(
    const std::unordered_set<PyObject*>& targets, const std::function<bool(PyCodeObject*)>& skip);
// Calls `visit` with each object of the generations the collector collects (what
// gc.get_referrers looks at), borrowed; `visit` must neither run Python code nor make or free a
// container. False, without a call, when the collector's state is not where it is expected.
bool walk_collected(const std::function<void(PyObject*)>& visit);

// A mark in the collector's lists. Collections keep the order of each list and append a young
// list to an older one, so what is made after the mark follows the mark in its list or sits in
// a younger generation; a full collection (which appends the younger generations in the reverse
// order) or a freeze breaks that.
class CollectorMark {
 public:
  CollectorMark();
  // Calls `visit` (as walk_collected) with every object made since the mark and some older
  // ones, walking only the lists after the mark. False, without a call, when that cannot be told.
  bool walk_made_since(const std::function<void(PyObject*)>& visit) const;

 private:
  py::object marker_;  // a container made at the mark
  long full_collections_ = -1;
};

// The objects on the frame's value stack, bottom first (borrowed references; empty slots left
// out), read without running Python code. Empty optional while the stack is not in place: the
// interpreter sets it aside while it calls a line event's trace function.
std::optional<std::vector<PyObject*>> value_stack(py::handle frame);
bool is_pydevd_wait_frame(py::handle frame);

// The Python frame that called the running C function, as seen from C: an opaque key that stays
// the frame's own until the frame ends (null when no Python code runs), with the frame's code
// and its locals mapping as it stands, not refreshed (borrowed; null when the frame has none: a
// function frame whose locals nobody asked for). Makes no frame object.
struct RunningFrame {
  const void* key = nullptr;
  PyCodeObject* code = nullptr;
  PyObject* locals = nullptr;
};
RunningFrame running_frame();
bool is_pydev_frame(py::handle frame);

// Binds the frame iterator and the Python functions of this part.
void bind_frames(py::module_& m);

}  // namespace vessik::support::runtime_utils
