// The point where the module records tell the runtime utilities which actions update a module.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::modules {

namespace py = pybind11;

// True when the item is a ModuleUpdate action (it then has `module`, a record with a `path`).
// Filled in by the module records; until they exist no action is one, so this answers false.
bool is_module_update(py::handle item);

}  // namespace vessik::modules
