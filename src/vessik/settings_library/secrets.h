// tovarin.vessik.settings_library.secrets: settings typed in at the terminal, without echo.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::settings_library::secrets {

namespace py = pybind11;

void init(py::module_& m);

}  // namespace vessik::settings_library::secrets
