// tovarin.vessik.objects: the object-model package. Its namespace takes the exported names of
// its units, unit by unit in a fixed order; the kind registry finds the built-in kinds there.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::objects::package {

namespace py = pybind11;

void init(py::module_& m);

}  // namespace vessik::objects::package
