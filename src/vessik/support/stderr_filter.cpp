#include "vessik/support/stderr_filter.h"

#include <string>

#include "vessik/base/engine_state.h"
#include "vessik/pyutil.h"
#include "vessik/support/colors.h"
#include "vessik/support/interpreter_frames.h"
#include "vessik/support/names_and_paths.h"
#include "vessik/support/trace_control.h"

namespace vessik::support::runtime_utils {

namespace detail {
StderrFilterState& stderr_filter_state() { return base::engine_state<StderrFilterState>(); }
}  // namespace detail

namespace {

using detail::stderr_filter_state;

struct QuietState {
  int depth = 0;  // quiet sections open on this thread
  int floor = 0;  // the depth when the innermost patched replacement started
};
thread_local QuietState quiet_state;

// True when a frame of the calling thread's stack runs code of the product package's own files
// in a namespace that `patch` has not marked.
bool package_frame_on_stack() {
  const std::string& package = product_package_dir();
  if (package.empty()) return false;
  PyFrameObject* current = PyEval_GetFrame();
  if (!current) return false;
  for (py::object frame = borrow(reinterpret_cast<PyObject*>(current)); !frame.is_none();
       frame = caller_of(frame)) {
    auto* raw = reinterpret_cast<PyFrameObject*>(frame.ptr());
    auto code =
        py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyFrame_GetCode(raw)));
    PyObject* filename = reinterpret_cast<PyCodeObject*>(code.ptr())->co_filename;
    Py_ssize_t size = 0;
    const char* text =
        PyUnicode_Check(filename) ? PyUnicode_AsUTF8AndSize(filename, &size) : nullptr;
    if (!text) PyErr_Clear();
    if (text && is_inside(std::string_view(text, size), package)) {
      auto globals = py::reinterpret_steal<py::object>(PyFrame_GetGlobals(raw));
      if (!PyDict_Check(globals.ptr()) ||
          !dict_contains(globals, stderr_filter_state().patch_marker)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

py::object real_stream() {
  py::object stream = sys_attr("__stderr__");
  return stream ? stream : py::none();
}

py::object filter_write(py::handle text) {
  if (in_quiet_section() || package_frame_on_stack()) return py::int_(0);
  return real_stream().attr("write")(text);
}

QuietSection::QuietSection() { ++quiet_state.depth; }
QuietSection::~QuietSection() { --quiet_state.depth; }

PatchedCall::PatchedCall() : saved_floor_(quiet_state.floor) {
  quiet_state.floor = quiet_state.depth;
}
PatchedCall::~PatchedCall() { quiet_state.floor = saved_floor_; }

bool in_quiet_section() { return quiet_state.depth > quiet_state.floor; }

Bracket stderr_filtered() {
  return swap_sys_attr("stderr", [] {
    return py::reinterpret_borrow<py::object>(stderr_filter_state().filter_class)();
  });
}

Bracket real_stderr() {
  return swap_sys_attr("stderr", [] { return real_stream(); });
}

void run(py::handle code, py::handle globals, py::handle locals) {
  QuietSection quiet;
  Scoped filtered(stderr_filtered());
  Scoped untraced(tracing_disabled());
  stderr_filter_state().exec(code, globals, locals);
}

py::object compile_filtered(py::handle source, py::handle filename, py::handle mode) {
  QuietSection quiet;
  Scoped filtered(stderr_filtered());
  return stderr_filter_state().compile(source, filename, mode);
}

void print_stderr(std::string_view text) {
  // The real standard error: sys.stderr may be the engine's own filter just now.
  py::object stream = real_stream();
  // Red on a terminal only: a log file or a pipe gets the plain text.
  stream.attr("write")(text_of_utf8(colors::paint(text, colors::kRed, stream) + "\n"));
  stream.attr("flush")();
}

void patch(py::handle owner, py::handle name, py::handle function) {
  py::setattr(owner, name, function);
  // A C++ replacement has no namespace (and no frames); it opens a PatchedCall instead.
  py::object globals = attr_or_none(function, "__globals__");
  if (!globals.is_none()) globals[stderr_filter_state().patch_marker] = true;
}

bool is_patched_frame(py::handle frame) {
  return frame.attr("f_globals").contains(stderr_filter_state().patch_marker);
}

}  // namespace vessik::support::runtime_utils
