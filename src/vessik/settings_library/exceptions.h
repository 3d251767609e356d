// tovarin.vessik.settings_library.exceptions: the settings library's errors.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::settings_library::exceptions {

namespace py = pybind11;

// The classes, valid once the module is initialised.
py::handle ambrel_error();
py::handle redefined_var_error();
py::handle wrong_type_error();
py::handle no_type_error();
py::handle no_value_error();
py::handle computed_var_error();
py::handle undefined_var_error();
py::handle validation_errors();

void init(py::module_& m);

}  // namespace vessik::settings_library::exceptions
