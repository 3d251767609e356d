#include "vessik/command_line/launcher.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "vessik/base/engine_state.h"
#include "vessik/base/platform.h"
#include "vessik/base/product.h"
#include "vessik/base/switch_values.h"
#include "vessik/command_line/run_targets.h"
#include "vessik/core/reload_core.h"
#include "vessik/diagnostics/errors.h"
#include "vessik/diagnostics/test_hooks.h"
#include "vessik/objects/object_tree.h"
#include "vessik/pyutil.h"
#include "vessik/support/runtime_utils.h"
#include "vessik/support/signals.h"
#include "vessik/support/stderr_filter.h"

namespace vessik::command_line::launcher {

namespace detail {
State& state() { return base::engine_state<State>(); }
}  // namespace detail

namespace {

using detail::state;

namespace constants = base;
namespace errors = diagnostics::errors;
namespace reload_core = core::reload_core;
namespace runtime = support::runtime_utils;

// How often the supervisor looks at its child while no signal arrives, in seconds.
constexpr double kChildPollSeconds = 0.25;
// What the engine in the child writes on its full-reload channel before it ends with code 3.
constexpr std::string_view kFullReloadRequest = "full reload\n";

// The signals that the supervisor passes on: the platform's list, but for SIGPIPE, which the
// interpreter ignores (a closed pipe is an error of the write).
const std::vector<int>& forwarded_signals() {
  static const std::vector<int> numbers = [] {
    std::vector<int> out;
    for (int number : base::signals()) {
      if (number != SIGPIPE) out.push_back(number);
    }
    return out;
  }();
  return numbers;
}

py::object path_of(py::handle text) { return borrow(state().path_type)(text); }

// ---- -u

// A text stream over the descriptor that writes every text straight to the file, as the
// interpreter's -u makes sys.stdout and sys.stderr.
void write_through(const char* name) {
  py::object stream = state().sys.attr(name);
  py::object io = borrow(state().io);
  if (!is_instance(stream, io.attr("TextIOWrapper"))) return;
  py::object descriptor;
  try {
    if (is_instance(attr_or_none(stream, "buffer"), io.attr("FileIO"))) return;
    descriptor = stream.attr("fileno")();
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_OSError) && !error.matches(PyExc_ValueError)) throw;
    return;  // not a stream over a file
  }
  stream.attr("flush")();
  py::object raw = io.attr("FileIO")(descriptor, "wb", py::arg("closefd") = false);
  py::object replacement =
      io.attr("TextIOWrapper")(raw, py::arg("encoding") = stream.attr("encoding"),
                               py::arg("errors") = stream.attr("errors"), py::arg("newline") = "\n",
                               py::arg("write_through") = true);
  std::string original = std::string("__") + name + "__";
  if (py::object(state().sys.attr(original.c_str())).is(stream)) {
    state().sys.attr(original.c_str()) = replacement;
  }
  state().sys.attr(name) = replacement;
  // The stream it replaces stays open: closing it would close the descriptor.
  keep(stream);
}

[[noreturn]] void no_source(py::handle module_name) {
  run_targets::launch_error("Module \"" + text_of(module_name) +
                            "\" has no Python source file to run");
}

// Whether the child wrote its full-reload request on the channel's read end `fd` before it
// ended. The channel is never waited for: a process the program forked may still hold it open.
bool full_reload_requested(py::handle os, py::handle fd) {
  os.attr("set_blocking")(fd, false);
  try {
    py::bytes data = os.attr("read")(fd, 64);
    return std::string(data).starts_with(kFullReloadRequest);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_OSError)) throw;
    return false;
  }
}

// The supervisor's full-reload channel, taken out of the environment so that the program's own
// processes neither see nor inherit it.
void take_full_reload_channel() {
  py::object environment = borrow(state().os).attr("environ");
  py::str name = text_of_utf8(std::string(constants::kFullReloadChannelEnvVar));
  if (!environment.contains(name)) return;
  py::object text = environment.attr("pop")(name);
  int fd = -1;
  try {
    fd = py::int_(text).cast<int>();
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ValueError)) throw;
    return;
  }
  try {
    borrow(state().os).attr("set_inheritable")(fd, false);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_OSError)) throw;
    return;  // not open: no supervisor listens
  }
  reload_core::set_full_reload_channel(fd, kFullReloadRequest);
}

// The run command of a runner; a runner made without one has nothing to run.
const commands::RunCommand& run_command_of(const ChildProcess& runner) {
  if (!runner.command()) raise_error(PyExc_ValueError, "the program runner has no run command");
  return *runner.command();
}

}  // namespace

// ---- Run targets

py::object ProgramRunner::find_module_target(py::handle argv, py::handle module_name) const {
  py::object spec = run_targets::find_module_spec(text_of(module_name));
  if (spec.is_none()) {
    run_targets::launch_error(commands::RunCommand::module_missing_message(text_of(module_name)));
  }
  py::object origin = spec.attr("origin");
  py::object path;
  if (!origin.is_none() && text_of(origin) != "namespace") {
    path = path_of(origin);
  } else {
    // A namespace package: its first directory.
    py::list locations(spec.attr("submodule_search_locations"));
    if (locations.empty()) no_source(module_name);
    path = path_of(py::object(locations[0])) / py::str(run_targets::kPackageInit);
  }
  if (text_of(path.attr("name")) == run_targets::kPackageInit) {
    py::object candidate = py::object(path.attr("parent")) / py::str(run_targets::kPackageMain);
    if (truthy(candidate.attr("exists")())) path = candidate;
  }
  if (!truthy(path.attr("is_file")()) || text_of(path.attr("suffix")) != ".py") {
    no_source(module_name);
  }
  return borrow(run_targets::module_target_class())(
      py::arg("args") = argv, py::arg("file") = path, py::arg("module") = module_name);
}

py::object ProgramRunner::find_file_target(py::handle argv, py::handle name) const {
  std::string word = text_of(name);
  py::object given = path_of(name);
  if (word.ends_with(".exe")) run_targets::refuse_as_no_script(name);
  if (truthy(given.attr("exists")())) {
    run_targets::check_python_script(given, name);
    return borrow(run_targets::file_target_class())(py::arg("args") = argv,
                                                     py::arg("file") = given);
  }
  if (word.find('/') != std::string::npos) return py::none();
  py::object os = borrow(state().os);
  py::object search = os.attr("environ").attr("get")("PATH", os.attr("defpath"));
  for (py::handle directory : search.attr("split")(os.attr("pathsep"))) {
    if (text_of(directory).empty()) continue;  // no implicit search of the working directory
    py::object candidate = path_of(os.attr("path").attr("abspath")(
        os.attr("path").attr("join")(directory, name)));
    if (!truthy(candidate.attr("is_file")()) ||
        !truthy(os.attr("access")(candidate, os.attr("X_OK")))) {
      continue;
    }
    run_targets::check_python_script(candidate, py::str(candidate));
    return borrow(run_targets::script_target_class())(py::arg("args") = argv,
                                                       py::arg("file") = candidate);
  }
  return py::none();
}

void ProgramRunner::prepare() {
  const commands::RunCommand& run = run_command_of(*this);
  if (run.has_flag("-u")) make_unbuffered();
  if (run.args().empty()) {
    run_targets::launch_error(commands::RunCommand::target_missing_message());
  }
  // The program's own words only: the command's flags never reach its sys.argv.
  py::list args = commands::list_of(run.args());
  py::object first = args[0];
  py::object target;
  py::object os = borrow(state().os);
  if (run.has_flag("-m")) {
    run_targets::set_program_dir(os.attr("getcwd")());
    target = find_module_target(args, first);
  } else {
    if (text_of(first).ends_with(".py")) {
      py::object file = path_of(first);
      run_targets::check_python_script(file, first);
      target = borrow(run_targets::file_target_class())(py::arg("args") = args,
                                                         py::arg("file") = file);
    } else {
      target = find_file_target(args, first);
      if (target.is_none()) {
        runtime::print_stderr(constants::kProgramNotFoundNotice);
        runtime::exit_with_code(1);
      }
    }
    // As for `python app.py`: the directory of the script, links resolved.
    run_targets::set_program_dir(
        os.attr("path").attr("dirname")(os.attr("path").attr("realpath")(target.attr("file"))));
  }
  target_ = target;
}

void ProgramRunner::process() {
  try {
    prepare();
  } catch (py::error_already_set& error) {
    if (!is_instance(error.value(), errors::launch_error())) throw;
    py::object message = error.value().attr("msg");
    runtime::print_stderr(text_of(message));
    runtime::exit_with_code(1);
  }
}

void ProgramRunner::start() { LaunchSession(target_).start(); }

// ---- The child interpreter

ChildProcess::ChildProcess(std::shared_ptr<commands::RunCommand> command)
    : command_(std::move(command)) {}

py::object ChildProcess::spawn() { objects::raise_bare(PyExc_NotImplementedError); }

py::object ProgramRunner::spawn() {
  py::object os = borrow(state().os);
  py::dict environment(os.attr("environ"));
  const auto run_flag = constants::kRunEnvVar;
  environment[py::str(run_flag.data(), run_flag.size())] = "True";
  const auto package = constants::kPackageName;
  py::list command;
  command.append(state().sys.attr("executable"));
  command.append("-m");
  command.append(py::str(package.data(), package.size()));
  command.append("run");
  for (const std::string& word : run_command_of(*this).argv()) command.append(text_of_utf8(word));
  // The write end of the supervisor's full-reload channel, when it made one.
  py::tuple kept_fds;
  if (std::optional<int> channel = reload_channel()) {
    environment[text_of_utf8(std::string(constants::kFullReloadChannelEnvVar))] =
        py::str(py::int_(*channel));
    kept_fds = py::make_tuple(*channel);
  }
  const pid_t supervisor = ::getpid();
  // Runs in the forked child before the interpreter starts: the signals that the supervisor
  // holds back reach the program again, and the child ends when the supervisor dies.
  py::cpp_function before_exec([supervisor] {
    sigset_t all;
    sigemptyset(&all);
    for (int number : forwarded_signals()) sigaddset(&all, number);
    sigaddset(&all, SIGCHLD);
    pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != supervisor) ::_exit(128 + SIGTERM);  // it died before the line above
  });
  // subprocess is imported by the first child started, not by every start of the engine.
  if (!state().popen) state().popen = keep_import("subprocess", "Popen");
  return borrow(state().popen)(command, py::arg("env") = environment,
                               py::arg("cwd") = os.attr("getcwd")(), py::arg("pass_fds") = kept_fds,
                               py::arg("preexec_fn") = before_exec);
}

// Runs the program in child interpreters, one after the other while the engine in the child
// asks for a full reload. The supervisor holds the signals back and takes them one at a time:
// a signal sent to it is passed on to the child, and it ends as the child ends; one that the
// terminal sent to the whole foreground group (the kernel's) reached the child already.
int ChildProcess::run_child() {
  py::object signal = borrow(state().signal);
  py::object os = borrow(state().os);
  py::list held;
  for (int number : forwarded_signals()) held.append(number);
  held.append(py::int_(SIGCHLD));
  signal.attr("pthread_sigmask")(signal.attr("SIG_BLOCK"), held);
  while (true) {
    py::tuple ends = os.attr("pipe")();
    py::object read_end = ends[0];
    py::object write_end = ends[1];
    reload_channel_ = write_end.cast<int>();
    py::object child;
    try {
      child = spawn();
    } catch (py::error_already_set&) {
      reload_channel_.reset();
      os.attr("close")(read_end);
      os.attr("close")(write_end);
      throw;
    }
    reload_channel_.reset();
    os.attr("close")(write_end);
    while (child.attr("poll")().is_none()) {
      py::object info = signal.attr("sigtimedwait")(held, kChildPollSeconds);
      if (info.is_none()) continue;
      int number = info.attr("si_signo").cast<int>();
      if (number == SIGCHLD || info.attr("si_code").cast<int>() == SI_KERNEL) continue;
      try {
        child.attr("send_signal")(number);
      } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_ProcessLookupError)) throw;
      }
    }
    bool requested = full_reload_requested(os, read_end);
    os.attr("close")(read_end);
    int status = child.attr("returncode").cast<int>();
    // A program's own exit code 3 is its own: only the engine's request starts it again.
    if (status != constants::kFullReloadExitCode || !requested) return status;
  }
}

// ---- The launch session

LaunchSession::LaunchSession(py::object target) : target_(std::move(target)) {
  take_full_reload_channel();
  runtime::install_signal_handlers();
  state().sys.attr("argv") = py::list(target_.attr("argv"));
  if (base::debug_switches().test_kind) diagnostics::test_hooks::start();
  py::object root = path_of(py::str(".")).attr("absolute")();
  core_ = borrow(reload_core::core_class())(root, py::arg("target") = target_);
}

void LaunchSession::start() {
  auto& running = objects::object_tree::as<reload_core::Core>(core_);
  running.run_on_start();
  running.start();
}

void make_unbuffered() {
  borrow(state().os).attr("environ")["PYTHONUNBUFFERED"] = "1";
  if (state().unbuffered) return;
  state().unbuffered = true;
  write_through("stdout");
  write_through("stderr");
}

void exit_like_child(int status) {
  if (status >= 0) runtime::exit_with_code(status);
  int number = -status;
  for (const char* name : {"stdout", "stderr"}) {
    try {
      state().sys.attr(name).attr("flush")();
    } catch (py::error_already_set&) {
    }
  }
  std::signal(number, SIG_DFL);
  // The supervisor holds the signals back while it waits for its child.
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, number);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  std::raise(number);
  // A signal whose default is not to end the process.
  runtime::exit_with_code(128 + number);
}

}  // namespace vessik::command_line::launcher
