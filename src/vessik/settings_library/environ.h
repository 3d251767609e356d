// tovarin.vessik.settings_library.environ: settings read once from the process environment.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::settings_library::environ {

namespace py = pybind11;

// The classes and the declaration function, valid once the module is initialised.
py::handle env_var_class();
py::handle env_group();
py::handle environ_root();
py::handle env_var();

// Binds the module (environ_bind.cpp).
void init(py::module_& m);

namespace detail {

// The module's Python objects, resolved by init (kept for the life of the process).
struct State {
  py::handle env_var_type;
  py::handle computed_env_var_type;
  py::handle env_group_type;
  py::handle environ_type;
  py::handle env_var_function;
  py::handle os;  // its environ is looked up at each use
};
State& state();

// The methods of the classes (environ_bind.cpp binds them).
// A raw member is named by its own name alone; the others by their path.
py::object env_fullname(py::handle self);
// The name of the environment variable: a raw member's own name, else its full name with "_"
// dropped and "." as "_"; upper-cased.
py::str env_name(py::object self);
void env_var_init(py::object self, py::object default_, py::object default_factory,
                  py::object raw);
// A leaf loads when its own group's load flag is set: unset, empty and "None" keep the default.
void env_var_init_value(py::object self);
void computed_env_var_init(py::object self, py::object fget, py::object fset, py::object raw);
void env_group_init(py::object self, py::object name, py::object raw, py::object load);
void environ_init(py::object self, py::object name, py::object raw, py::object load);
py::dict environ_env_vars(py::object self);
void environ_save(py::object self);
// The members' own errors, with a RedefinedVarError before the errors of each leaf whose
// environment name an earlier leaf already has.
py::list environ_errors(py::object self);

}  // namespace detail

}  // namespace vessik::settings_library::environ
