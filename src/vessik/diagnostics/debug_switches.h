// tovarin.vessik.diagnostics.debug_switches: the Python view of the engine's developer switches
// (base/switch_values.h): TestKind, DevSwitches, DebugSwitches and `debug_switches()`.
#pragma once

#include <pybind11/pybind11.h>

#include "vessik/base/switch_values.h"

namespace vessik::diagnostics {

namespace py = pybind11;

using base::TestKind;

// The Python classes, valid once the module is initialised.
py::handle test_kind_class();
// The TestKind member of a kind.
py::object test_kind_member(TestKind kind);

// Fills the module tovarin.vessik.diagnostics.debug_switches.
void init_debug_switches(py::module_& m);

}  // namespace vessik::diagnostics
