// Part of tovarin.vessik.support.runtime_utils: frames. Walking a frame's callers, telling the
// debugger backend's frames apart, reading and writing a frame's locals, and reading its value
// stack. The one file that includes the interpreter's internal frame header (CPython 3.11: PyFrame_LocalsToFast is gone
// in 3.13, and only the internal layout reads a frame's locals without refreshing them).
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <vector>

namespace vessik::support::runtime_utils {

namespace py = pybind11;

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
// The objects on the frame's value stack, bottom first (borrowed references; empty slots left
// out), read without running Python code. Empty optional while the stack is not in place: the
// interpreter sets it aside while it calls a line event's trace function.
std::optional<std::vector<PyObject*>> value_stack(py::handle frame);
bool is_pydevd_wait_frame(py::handle frame);
bool is_pydev_frame(py::handle frame);

// Binds the frame iterator and the Python functions of this part.
void bind_frames(py::module_& m);

}  // namespace vessik::support::runtime_utils
