// The test extension's stand-in core: StandInCore and its plug-in registry StandInPlugins.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

void bind_stand_in_core(py::module_& m);
