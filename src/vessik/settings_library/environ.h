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

void init(py::module_& m);

}  // namespace vessik::settings_library::environ
