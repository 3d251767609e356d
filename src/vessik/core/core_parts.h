// The parts of the core that other subsystems provide, each behind one function:
// - the plug-in registry (integrations::plugin_registry), or an adapter for a registry object put
//   in place from Python;
// - the debugger group (the bridge to the IDE's debugger backend, the frame restarter and the
//   frame manager): the bridge (debugger::bridge), the frame restarter
//   (frames::frame_restarter) and the frame manager (frames::frame_manager) when the program runs
//   under the IDE's debugger (launched through pydev_proxy, or pydevd tracing when the core is
//   built), none of them otherwise: then nothing is injected into the program's code.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "vessik/support/core_contract.h"

namespace vessik::core::core_parts {

namespace py = pybind11;
namespace core_accessor = support::core_accessor;

// A plug-in registry: its Python object and the hooks the core calls (owned by the object).
struct PluginRegistry {
  py::object object = py::none();
  core_accessor::PluginHooks* hooks = nullptr;
};

// A new plug-in registry for the core (construction step 6).
PluginRegistry make_plugin_registry(py::handle core);

// The hooks of a registry object put in place from Python: the engine's own registry's, or calls
// of the object's methods of the same names (kept in `adapter`).
core_accessor::PluginHooks* plugin_hooks_of(py::handle registry,
                                            std::unique_ptr<core_accessor::PluginHooks>& adapter);

struct DebuggerGroup {
  py::object debugger = py::none();
  py::object frame_restarter = py::none();
  py::object frame_manager = py::none();
  // What the engine asks of the bridge and of the frame restarter; null without them.
  core_accessor::Debugger* debugger_hooks = nullptr;
  core_accessor::FrameRestarter* restarter_hooks = nullptr;
};

// The debugger group for the core (construction step 9).
DebuggerGroup make_debugger_group(py::handle core);

// Binds the empty plug-in registry's class in the core's module.
void bind(py::module_& m);

}  // namespace vessik::core::core_parts
