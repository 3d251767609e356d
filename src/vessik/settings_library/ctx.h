// tovarin.vessik.settings_library.ctx: settings that the program sets itself.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::settings_library::ctx {

namespace py = pybind11;

void init(py::module_& m);

}  // namespace vessik::settings_library::ctx
