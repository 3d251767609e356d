// tovarin.vessik.config: the project configuration. A project tunes the engine through
// "tovarin_config.py" in the directory the program starts from: a class `Config` derived from
// `BaseConfig`, whose fields override four settings and whose hooks the reload core calls at fixed
// points of a run (start, before and after each reload, around a rollback, before a full reload).
//
// `BaseConfig` is a real Python class (users derive from it); its list fields are class-level
// values that an instance shares with its class until it replaces them, and its hooks do nothing.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::config {

namespace py = pybind11;

// The configuration of the project in the current directory: an instance of the `Config` class of
// its "tovarin_config.py", or a plain BaseConfig when there is no such file. A failure while the
// file runs, while `Config` is looked up or while it is made is shown as the user's error and ends
// the process with code 1.
py::object load_user_config();

// The class BaseConfig, valid once the module is initialised.
py::handle base_config_class();

// Binds the module (config_bind.cpp).
void init(py::module_& m);

namespace detail {

// The module's Python objects, resolved by init (kept for the life of the process).
struct State {
  py::handle base_config;  // BaseConfig
  py::handle path_type;    // pathlib.Path
  py::handle getcwd;       // os.getcwd
};
State& state();

}  // namespace detail

}  // namespace vessik::config
