// tovarin.vessik.settings_library: the typed settings library's package, which gathers the public
// names of its modules.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::settings_library::package {

namespace py = pybind11;

void init(py::module_& m);

}  // namespace vessik::settings_library::package
