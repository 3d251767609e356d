// The end of the engine's short-lived waiting threads (the watch of an error breakpoint, a
// delayed page reload) when the interpreter starts to exit.
//
// threading's exit hooks run first thing in the interpreter's shutdown, before it joins the
// non-daemon threads: a waiting thread woken there ends at once instead of holding the exit up
// for the rest of its wait, and no engine thread is still waiting in C++ when the interpreter
// finalises. Not a module of its own: a helper of the frame-reload handlers and the page
// refresher. Everything here needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::support::thread_exit {

namespace py = pybind11;

// Has `callback` (called without arguments) run when the interpreter starts to exit; false, and
// nothing registered, when that has begun already.
bool at_exit(py::object callback);

// True once the interpreter has started to exit.
bool exiting();

// Waits up to `seconds` with the GIL released; true when the interpreter started to exit before
// the time was up (at once when it had already).
bool wait_unless_exiting(double seconds);

}  // namespace vessik::support::thread_exit
