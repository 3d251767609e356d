// tovarin.vessik.settings_library.secrets: settings typed in at the terminal, without echo.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::settings_library::secrets {

namespace py = pybind11;

// Binds the module (secrets_bind.cpp).
void init(py::module_& m);

namespace detail {

// The module's Python objects, resolved by init (kept for the life of the process).
struct State {
  py::handle secret_var_type;
  py::handle computed_secret_var_type;
  py::handle secrets_type;
};
State& state();

// The methods of the classes (secrets_bind.cpp binds them).
// Asks at the terminal for each leaf that takes its value from input.
void get_secrets_from_input(py::object self);

}  // namespace detail

}  // namespace vessik::settings_library::secrets
