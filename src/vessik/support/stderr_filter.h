// Part of tovarin.vessik.support.runtime_utils: the filter that keeps the engine's own noise off
// the standard error stream, the quiet runners, red messages on the real standard error, and the
// marks that tell a patched framework function's output from the engine's.
//
// Engine code has no Python frames, so it marks the sections in which it runs code whose
// standard-error text is its own (executing or compiling new definitions quietly, calls into the
// debugger backend): per thread, nesting. Frames of the package's own .py files still count as
// the engine's.
//
// StderrFilter stays a Python class (a subclass of typing.TextIO, so that it answers as a text
// stream); it keeps no state. Its binding is in stderr_filter_bind.cpp.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

#include "vessik/support/brackets.h"

namespace vessik::support::runtime_utils {

namespace py = pybind11;

class QuietSection {
 public:
  QuietSection();
  ~QuietSection();
  QuietSection(const QuietSection&) = delete;
  QuietSection& operator=(const QuietSection&) = delete;
};

// Opened by an engine replacement of a framework function (see `patch`) while it runs: what it
// and the framework write is the program's text, so the quiet sections that were open on this
// thread when it started do not count until it returns. Quiet sections opened inside it count.
class PatchedCall {
 public:
  PatchedCall();
  ~PatchedCall();
  PatchedCall(const PatchedCall&) = delete;
  PatchedCall& operator=(const PatchedCall&) = delete;

 private:
  int saved_floor_;
};

// True when the calling thread is inside a quiet section that counts.
bool in_quiet_section();

// The calls below need the GIL.

// Puts a new StderrFilter in place of sys.stderr. Engine code that wants its own text dropped
// opens a QuietSection as well.
Bracket stderr_filtered();
// Puts the real standard error (sys.__stderr__) in place of sys.stderr.
Bracket real_stderr();
// exec(code, globals, locals) quietly: filtered standard error, no tracing.
void run(py::handle code, py::handle globals, py::handle locals);
// compile(source, filename, mode) quietly.
py::object compile_filtered(py::handle source, py::handle filename, py::handle mode);
// The text in red and a newline on the process's real standard error, flushed.
void print_stderr(std::string_view text);
// Sets owner.name to the function and marks the function's module namespace as patched.
void patch(py::handle owner, py::handle name, py::handle function);
// True when the frame runs in a namespace that `patch` marked.
bool is_patched_frame(py::handle frame);

// StderrFilter.write: the text on the real standard error, unless it is the engine's own (the
// number of characters written; 0 when dropped).
py::object filter_write(py::handle text);
// The real standard error (sys.__stderr__), or none.
py::object real_stream();

// Binds the StderrFilter class and the Python functions of this part.
void bind_stderr_filter(py::module_& m);

namespace detail {
// The Python objects of this part, set by its binding.
struct StderrFilterState {
  py::handle filter_class;
  py::handle exec;
  py::handle compile;
  py::handle patch_marker;  // "__qm__patched__"
};
StderrFilterState& stderr_filter_state();
}  // namespace detail

}  // namespace vessik::support::runtime_utils
