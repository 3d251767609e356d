// The parts of the core that other subsystems provide, each behind one function:
// - the plug-in registry: an empty registry (no plug-ins, no kinds) until the framework plug-ins
//   are part of the engine;
// - the debugger group (the bridge to the IDE's debugger backend, the frame restarter and the
//   frame manager): none of them until the debugger bridge and frame reloading are part of the
//   engine, so the core runs without frame reloading and without breakpoint handling.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::core::core_parts {

namespace py = pybind11;

// A new plug-in registry for the core (construction step 6).
py::object make_plugin_registry(py::handle core);

struct DebuggerGroup {
  py::object debugger = py::none();
  py::object frame_restarter = py::none();
  py::object frame_manager = py::none();
};

// The debugger group for the core (construction step 9).
DebuggerGroup make_debugger_group(py::handle core);

// Binds the empty plug-in registry's class in the core's module.
void bind(py::module_& m);

}  // namespace vessik::core::core_parts
