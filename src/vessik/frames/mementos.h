// tovarin.vessik.frames.mementos: the base of the state snapshots taken when injected code is
// entered.
//
// `Memento` is a data class without fields: its post-initialisation logs "Creating memento",
// `restore` logs "Restoring memento" and `cleanup` "Cleaning up memento". The plug-ins' mementos
// derive from it, keep their own state and call these operations from their overrides. It has
// the generated equality and therefore no hash: mementos travel in lists.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::frames::mementos {

namespace py = pybind11;

// The class, valid once the module is initialised.
py::handle memento_class();

void init(py::module_& m);

}  // namespace vessik::frames::mementos
