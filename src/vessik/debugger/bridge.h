// tovarin.vessik.debugger.bridge: the engine's link to the IDE's debugger backend, pydevd.
//
// `DebuggerBridge` (a data class on `DebuggerBase`) reads and edits pydevd's line breakpoints,
// resumes or steps threads, waits for one of its own breakpoints to be hit, and, when it is
// built, patches pydevd so that the IDE's stacks hide the engine's frames, breakpoint changes are
// logged, the frame-exit listeners of the one shared `DebuggerBase.Hooks` record hear of every
// traced frame that ends, and pydevd's own log output is off. `BreakpointRecord` is the engine's
// view of one line breakpoint, compared by file (real path) and line only.
//
// The engine's breakpoints carry ids of their own (negative, never the IDE's), so adding or
// removing one never touches a user's breakpoint on the same line.
#pragma once

#include <pybind11/pybind11.h>

#include "vessik/support/core_accessor.h"

namespace vessik::debugger::bridge {

namespace py = pybind11;

// The core contract's view of a bridge object, owned by that object: `had_breakpoints(path)`
// answers whether the file (by its real path) is one of the bridge's initial_breakpoint_files.
// The core hands it out as its `debugger()`. TypeError for an object that is no bridge.
support::core_accessor::Debugger& contract_of(py::handle bridge);

// Whether a debugger contract is the bridge's own view of pydevd (whose breakpoint changes the
// bridge's patch counts), not a stand-in's.
bool is_bridge_contract(const support::core_accessor::Debugger* debugger);

// Whether the function of `code` holds a line breakpoint of `debugger` (none: false): one in its
// file that names it, or a debug adapter's (which names no function, "None") within its lines.
// Asked at the start of every function while a database plug-in is active: file names are
// resolved once, and under the bridge the answer is kept per code object until pydevd's
// breakpoints change.
bool code_has_breakpoint(support::core_accessor::Debugger* debugger, py::handle code);

// Step 9 of the reload core's construction: a new DebuggerBridge when the program runs under the
// IDE's debugger (backend::debugged_backend), none otherwise. The core then takes its `contract_of`, builds the frame restarter with it and
// calls `record_initial_breakpoints`. Needs the GIL.
py::object make_bridge();

// The bridge's record_initial_breakpoints: the IDE debugger's breakpoints at the start go to the
// log (nothing when the bridge has its last breakpoints already, or no debugger is attached).
void record_initial_breakpoints(py::handle bridge);

// A new BreakpointRecord that stops the thread every time it runs the line: the engine's own stops
// (condition and hit condition "True", no expression). Needs the GIL.
py::object stopping_record(py::handle file, py::handle line, py::handle func_name);

void init(py::module_& m);

}  // namespace vessik::debugger::bridge
