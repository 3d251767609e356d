// tovarin.vessik.public_api: the engine's main classes, singletons and modules in one namespace.
// It defines nothing of its own: it binds names of the engine's modules, step by step in a fixed
// order (a name bound twice keeps the later binding), and declares no export list, so that a
// star import takes every name it binds. No engine module reads it.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::public_api {

namespace py = pybind11;

void init(py::module_& m);

}  // namespace vessik::public_api
