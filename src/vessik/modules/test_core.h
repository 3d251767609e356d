// tovarin.vessik.modules.test_core: the stand-in for the reload core under which the engine's own
// tests and benchmarks load and reload modules. Not for users.
//
// StandInCore(root, kinds=(), sources=None, tracks=None, on_exit=None, plugins=None) implements
// the core contract (support/core_accessor.h) with the engine's real parts, built in the core's
// order: a plug-in registry of the given kinds (`plugin_registry.kinds`, a list that tests may
// change, and `plugin_registry.loaded`, every module handed to it), or the engine's own that
// `plugins(core)` makes (the class PluginRegistry), the kind registry, the patcher, the
// source registry (rooted at `sources`, the root by default) and the module registry. Its
// watcher tracks the files under the root, or asks `tracks(path)`, and keeps the patterns that
// plug-ins add in `watched`; `on_exit()` is called by the exit step. `debugger` and
// `frame_restarter` are none or objects of the test's own with `initial_breakpoint_files`,
// `global_debugger` and `breakpoints_by_file()` (a debugger bridge will do) and
// `compile_injected_module(symbol)`.
// `publish()` makes it the running core; tests that publish run in a fresh interpreter.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::modules::test_core {

namespace py = pybind11;

void init(py::module_& m);

}  // namespace vessik::modules::test_core
