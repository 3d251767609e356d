// tovarin.vessik.command_line.launcher: from the words of the run command to a running engine.
//
// - ProgramRunner (a ChildProcess) turns the run command's words into one run target: a Python
//   file, a module or package given with -m, or a Python script found on the executable search
//   path. A name that cannot be run is refused with a LaunchError message and exit code 1.
// - LaunchSession starts the engine in this process: the engine's signal dispatch, sys.argv set
//   to the program's own words, the reload core made for the working directory and the target,
//   then the core's start-up step and its start; the core ends the process.
// - ChildProcess.run_child supervises the program in child interpreters instead (full reload on
//   desync): each child repeats the run command with QM_RUN=True in its environment and a child
//   that ends with code 3 is started again. SIGTERM and SIGHUP are passed on to the child; the
//   keyboard's SIGINT and SIGQUIT reach the child through the process group already, so the
//   supervisor only goes on waiting for it.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::command_line::launcher {

namespace py = pybind11;

// The classes, valid once the module is initialised.
py::handle program_runner_class();

// What -u asks for: PYTHONUNBUFFERED=1 for the interpreters started from here, and this
// process's standard output and error written through to their files at every write, as the
// interpreter's own -u makes them.
void make_unbuffered();

// Ends the process as a child ended with `status` (a return code of subprocess): with the code,
// or, for a child killed by a signal, by that signal under its default disposition.
[[noreturn]] void exit_like_child(int status);

void init(py::module_& m);

}  // namespace vessik::command_line::launcher
