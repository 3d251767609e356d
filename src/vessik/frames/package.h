// tovarin.vessik.frames: the frame-reloading package. Its namespace takes the main names of its
// units: the frame manager, the frame update step, the frame restarter and the injected code
// tree.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::frames::package {

namespace py = pybind11;

void init(py::module_& m);

}  // namespace vessik::frames::package
