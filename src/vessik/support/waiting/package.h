// tovarin.vessik.support.waiting: the package of the wait helper, which takes wait_for over.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::support::waiting::package {

namespace py = pybind11;

void init(py::module_& m);

}  // namespace vessik::support::waiting::package
