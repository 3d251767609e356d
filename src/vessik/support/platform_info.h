// tovarin.vessik.support.platform_info: the Python view of the platform facts (base/platform.h):
// the platform constants, PATH_SEPARATOR and the list of signals the engine handles.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::support::platform_info {

namespace py = pybind11;

void init(py::module_& m);

}  // namespace vessik::support::platform_info
