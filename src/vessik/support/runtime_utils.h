// tovarin.vessik.support.runtime_utils: the engine's small process-level services. Its sources
// are split by concern, one Python module for all of them:
//   brackets.h         state restored after a section (Scoped, context managers)
//   names_and_paths.h  dotted names, paths, module names, the package directory
//   stderr_filter.h    the standard-error filter, quiet runners, red messages, patch marks
//   trace_control.h    the interpreter's trace function
//   frames.h           frame walks and frame locals (the interpreter's internal frame header)
//   signals.h          the signal registry
// and here: sleeping, the build's operating system, static attribute probes, the run flag and
// the orderly exit.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::support::runtime_utils {

namespace py = pybind11;

// time.sleep: releases the GIL, and the main thread's wait answers signals.
void sleep(double seconds);
// OsKind of this build.
py::object current_os();
// inspect.getattr_static finds the name, without running properties or __getattr__.
bool has_static_attr(py::handle obj, py::handle name);
// True when the process was started by the engine's own run command.
bool is_tool_run();
// The orderly end of the process: the core's exit step (once), a log line, the standard streams
// flushed, then the immediate exit with the code. Always ends the process.
[[noreturn]] void exit_with_code(int code);

// Fills the module, every part of it.
void init(py::module_& m);

namespace detail {

// The Python objects of this part, resolved when the module initialises
// (runtime_utils_bind.cpp). The module's other parts keep states of their own.
struct RuntimeUtilsState {
  py::handle time;  // its sleep and os's environ are looked up at each use: tests replace them
  py::handle os;
  py::handle getattr_static;
  py::handle missing;  // a marker that no attribute holds
  py::handle builtins;
  py::handle dict_key;  // "__dict__", interned
};
RuntimeUtilsState& runtime_utils_state();

}  // namespace detail

}  // namespace vessik::support::runtime_utils
