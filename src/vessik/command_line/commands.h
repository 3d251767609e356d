// tovarin.vessik.command_line.commands: the engine's command line.
//
// `shell_start(argv)` is the entry that `python -m tovarin` and the `tovarin` script call with
// the process's argument list. It makes the IDE debugger's trace set-up tolerate a RuntimeError
// (patch_pydevd_trace), then the dispatcher CommandLine picks the command named by argv[1]:
//
//   help (-h)      HelpCommand: the version and the list of commands
//   run            RunCommand: run [-m] [-u] <file.py | module | script> [arguments]
//   pydev_proxy    PydevProxyCommand (not listed): the IDE's debug launch, turned into a launch
//                  of the debugger backend that runs `tovarin run` under it
//
// Every command is a data class over the words after the command word (CommandBase): it splits
// them into flags and positional arguments, answers its own "-h", checks them (one red line on
// standard error per problem, then exit code 1) and executes.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::command_line::commands {

namespace py = pybind11;

// The entry of the command line; may end the process.
void shell_start(py::handle argv);

void init(py::module_& m);

}  // namespace vessik::command_line::commands
