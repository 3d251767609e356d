// The four changes that the debugger bridge makes to pydevd when it is built. Each is made at
// most once per process and never undone; a change whose pydevd part is missing is skipped (the
// backend adapter has logged which feature is off).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>

namespace vessik::debugger::patches {

namespace py = pybind11;

// pydevd's own error and information output is off: the engine's breakpoint commands make it
// report conditions that are not the user's concern.
void silence_pydev_log();

// The stacks that pydevd writes for the IDE (both protocols) leave out the engine's own frames,
// the import machinery's, and frames that frame reloading is restarting or dropping; the walk
// ends at the module body that the launcher runs. Not with the debug switch `debug`.
void patch_thread_stack();

// When a frame that pydevd traces ends (its 'return' event, which the interpreter also sends
// while an exception unwinds it; not when a generator or coroutine only pauses), every callable
// of hooks.frame_exit_listeners is called with the frame; a listener's failure is logged.
void patch_trace_dispatch(py::handle hooks);

// After each of pydevd's breakpoint-change notices, `on_changed(bridge)` runs with the latest
// bridge given here.
void patch_breakpoints_changed(py::handle bridge, void (*on_changed)(py::handle bridge));

// How many breakpoint-change notices pydevd gave since the patch above was made; none before it
// (its readers then cannot know when the breakpoints change).
std::optional<std::uint64_t> breakpoint_changes();

}  // namespace vessik::debugger::patches
