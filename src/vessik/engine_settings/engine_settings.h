// tovarin.vessik.environ: the engine's settings, read once from the environment. `env` is an
// instance of PubEnv, a settings class of the settings library (an Environ): its values are read
// by their declared names.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::engine_settings {

namespace py = pybind11;

// The settings object `env`, valid once the module is initialised.
py::handle env();

// Binds the module (environ_bind.cpp).
void init(py::module_& m);

namespace detail {

// The module's Python objects, resolved by init (kept for the life of the process).
struct State {
  py::handle pub_env_type;
  py::handle env_object;
};
State& state();

// Refuses periods that the watcher could not wait for (settings_library's AmbrelError).
void check_periods(py::object settings);

}  // namespace detail

}  // namespace vessik::engine_settings
