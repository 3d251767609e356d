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

#include <memory>
#include <optional>
#include <utility>

#include "vessik/command_line/commands.h"

namespace vessik::command_line::launcher {

namespace py = pybind11;

// Runs the program in child interpreters, one after the other while the engine in a child asks
// for a full reload, and passes the signals it receives on to it. Python code may derive from it
// and give its own spawn (a stand-in for the process).
class ChildProcess {
 public:
  explicit ChildProcess(std::shared_ptr<commands::RunCommand> command);
  virtual ~ChildProcess() = default;

  // Starts one child; answers an object with poll(), send_signal(number) and returncode, as
  // subprocess.Popen has them. The base has none (NotImplementedError).
  virtual py::object spawn();
  // Supervises children until one ends other than by a full-reload request; its return code.
  int run_child();

  const std::shared_ptr<commands::RunCommand>& command() const { return command_; }
  // The write end of the full-reload channel while a child is being started, else none.
  std::optional<int> reload_channel() const { return reload_channel_; }
  void set_reload_channel(std::optional<int> fd) { reload_channel_ = fd; }

 private:
  std::shared_ptr<commands::RunCommand> command_;
  std::optional<int> reload_channel_;
};

// Turns the run command's words into the run target and runs it, in this process or in a child
// interpreter.
class ProgramRunner : public ChildProcess {
 public:
  using ChildProcess::ChildProcess;

  // prepare(), with a LaunchError shown as a red line and exit code 1.
  void process();
  // Makes the run target (-u applied, sys.path[0] set); a name that runs nothing ends the process.
  void prepare();
  // The target of `-m module_name`; raises LaunchError for a module that has no source to run.
  py::object find_module_target(py::handle argv, py::handle module_name) const;
  // The program given by a name without ".py": a file at that path, or else a script on the
  // executable search path; none when there is neither.
  py::object find_file_target(py::handle argv, py::handle name) const;
  // The child repeats the run command with the run flag in its environment.
  py::object spawn() override;
  // Runs the target in this process (LaunchSession).
  void start();

  // The run target (a RunTarget); none before prepare.
  const py::object& target() const { return target_; }
  void set_target(py::object target) { target_ = std::move(target); }

 private:
  py::object target_ = py::none();
};

// Runs a run target under a new reload core in this process.
class LaunchSession {
 public:
  // Sets up the engine's side of the process (signals, sys.argv, the core) for the target.
  explicit LaunchSession(py::object target);
  // The core's start-up step and its start; the core ends the process.
  void start();

  const py::object& target() const { return target_; }
  const py::object& core() const { return core_; }

 private:
  py::object target_;
  py::object core_;
};

// What -u asks for: PYTHONUNBUFFERED=1 for the interpreters started from here, and this
// process's standard output and error written through to their files at every write, as the
// interpreter's own -u makes them.
void make_unbuffered();

// Ends the process as a child ended with `status` (a return code of subprocess): with the code,
// or, for a child killed by a signal, by that signal under its default disposition.
[[noreturn]] void exit_like_child(int status);

// Binds the module (launcher_bind.cpp).
void init(py::module_& m);

namespace detail {

// The module's Python objects, resolved by init (kept for the life of the process).
struct State {
  py::handle path_type;  // pathlib.Path
  py::handle os;
  py::handle sys;
  py::handle io;
  py::handle signal;
  py::handle popen;      // subprocess.Popen, imported on first use
  bool unbuffered = false;
};
State& state();

}  // namespace detail

}  // namespace vessik::command_line::launcher
