// The map of the engine: every module of tovarin.vessik, in initialisation order.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik {

namespace py = pybind11;

// Makes the engine state (base/engine_state.h) and holds it on `top` as `_engine_state`. Creates
// every engine module, registers it in sys.modules under its dotted name and as an
// attribute of its parent, then initialises the modules of no group in the map's order and sets
// their export lists; a group's modules wait for their first use (base/engine_modules.h). On
// failure every engine module is removed from sys.modules again and the error propagates.
void register_modules(py::module_& top);

}  // namespace vessik
