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

// Binds the module (exceptions_bind.cpp).
void init(py::module_& m);

namespace detail {

// The classes, made by init (kept for the life of the process).
struct State {
  py::handle ambrel_error_class;
  py::handle redefined_var_error_class;
  py::handle wrong_type_error_class;
  py::handle no_type_error_class;
  py::handle no_value_error_class;
  py::handle computed_var_error_class;
  py::handle undefined_var_error_class;
  py::handle validation_errors_class;
};
State& state();

}  // namespace detail

}  // namespace vessik::settings_library::exceptions
