// tovarin.vessik.environ: the engine's settings, read once from the environment.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::environ {

namespace py = pybind11;

// The settings object `env`, valid once the module is initialised.
py::handle env();

void init(py::module_& m);

}  // namespace vessik::environ
