// tovarin.vessik.command_line.launcher: from the words of the run command to a running engine.
//
// - ProgramRunner (a ChildProcess) turns the run command's words into one run target: a Python
//   file, a module or package given with -m, or a Python script found on the executable search
//   path. A name that cannot be run is refused with a LaunchError message and exit code 1.
// - LaunchSession starts the engine in this process: the engine's signal dispatch, sys.argv set
//   to the program's own words, the reload core made for the working directory and the target,
//   then the core's start-up step and its start; the core ends the process.
// - ChildProcess.run_child supervises the program in child interpreters instead (full reload on
//   desync): each child repeats the run command with QM_RUN=True in its environment and the
//   write end of a pipe named by QM_FULLRELOADFD; a child that ends with code 3 after the engine
//   wrote its request there is started again, any other end ends the supervisor alike. Every
//   signal of the platform's list that a process sends the supervisor is passed on to the child;
//   one the terminal sent to the whole group (the kernel's) reached the child already. The child
//   gets SIGTERM when the supervisor dies (PR_SET_PDEATHSIG).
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
