// tovarin.vessik.diagnostics.test_switches: how the engine's own test suite turns developer
// switches on. Not for users: the switches are fixed and all off in every other run. Tests that
// use it change process-wide state and run in a fresh interpreter.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::diagnostics::test_switches {

namespace py = pybind11;

// The module offers `_set(**switches)`: from then on debug_switches returns the given values
// (fields of DebugSwitches and of DevSwitches by name; the others keep their fixed values), and
// the log facade takes up its level, console and log-file switches again. `_reset()` goes back to
// the fixed values. `_run_guarded(guard, body, critical, on_error)` runs body() under the C++ form
// of a guard, as the engine's C++ code does.
void init(py::module_& m);

}  // namespace vessik::diagnostics::test_switches
