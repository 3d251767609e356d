// tovarin.vessik.command_line: the command line and the launcher. The package holds the names of
// its modules: the dispatcher and the commands (`commands`), the run targets (`run_targets`) and
// the program runner with the launch session (`launcher`). Its export list, which the engine's
// package takes over, is shell_start and the dispatcher and command classes.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::command_line::package {

namespace py = pybind11;

void init(py::module_& m);

// Binds the names of the package's export list (and ModuleRunCommand, the run command's other
// name) in the engine's top package `tovarin.vessik`.
void export_to(py::module_& top);

}  // namespace vessik::command_line::package
