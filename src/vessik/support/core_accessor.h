// tovarin.vessik.support.core_accessor: the one way to reach the running reload core, which
// publishes itself in the interpreter's builtins under CORE_BUILTINS_ATTR.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::support::core_accessor {

namespace py = pybind11;

// The running core; raises RuntimeError("Core not ready") while none is stored (or none is).
py::object core();
// True when a core is stored and its truth value is true.
bool is_ready();
// The core's shutdown (`on_exit`) when a core is ready; nothing otherwise. The one place where
// the engine calls into the core's exit step.
void run_core_exit_step();

// The module-level accessor object `core_access`, valid once the module is initialised.
py::handle core_access();

void init(py::module_& m);

}  // namespace vessik::support::core_accessor
