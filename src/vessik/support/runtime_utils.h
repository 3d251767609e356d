// tovarin.vessik.support.runtime_utils: the engine's small process-level services. Sleeping,
// the build's operating system, module names from paths and loading a module from a file, the
// orderly exit, red messages on the real standard error, dotted names, marking patched framework
// functions; control over the interpreter's trace function and frame helpers; the filter that
// keeps the engine's own noise off the standard error stream; and the registry that shares the
// process's signals between several handlers.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vessik::support::runtime_utils {

namespace py = pybind11;

// ---- Interpreter-free helpers

// True for a name that starts with "__" and ends with "__" ("__" itself included).
bool is_dunder(std::string_view name);
// The name split at every "."; the empty name gives one empty part.
std::vector<std::string> split_dotted(std::string_view name);
std::string join_dotted(const std::vector<std::string>& parts);

// The components of a path text split at "/", without empty and "." components.
std::vector<std::string_view> path_components(std::string_view path);
// True when `dir` is a proper ancestor of `path`, compared component by component as the texts
// stand (no links resolved). A relative path is never inside.
bool is_inside(std::string_view path, std::string_view dir);
// The dotted module name for the components of a source file's path relative to its root: a
// final ".py" comes off the last component, and a final "__init__" component is dropped when a
// package component stands before it. Throws std::invalid_argument for no components.
std::string module_name_from_parts(std::vector<std::string> parts);
// True for a file of the debugger backend: a "pydev" component (the IDE's bundled copy), or one
// of the top-level packages and modules that pydevd installs.
bool is_pydev_path(std::string_view path);

// ---- Whose text the standard-error filter drops

// Engine code has no Python frames, so it marks the sections in which it runs code whose
// standard-error text is its own (executing or compiling new definitions quietly, calls into the
// debugger backend). Per thread; sections nest.
class QuietSection {
 public:
  QuietSection();
  ~QuietSection();
  QuietSection(const QuietSection&) = delete;
  QuietSection& operator=(const QuietSection&) = delete;
};

// Opened by an engine replacement of a framework function (see `patch`) while it runs: what it
// and the framework write is the program's text, so the quiet sections that were open on this
// thread when it started do not count until it returns. Quiet sections opened inside it count.
class PatchedCall {
 public:
  PatchedCall();
  ~PatchedCall();
  PatchedCall(const PatchedCall&) = delete;
  PatchedCall& operator=(const PatchedCall&) = delete;

 private:
  int saved_floor_;
};

// True when the calling thread is inside a quiet section that counts.
bool in_quiet_section();

// ---- Runtime utilities (the calls below need the GIL)

// time.sleep: releases the GIL, and the main thread's wait answers signals.
void sleep(double seconds);
// OsKind of this build.
py::object current_os();
// The directory that holds the engine's extension module (the product package's directory).
py::object package_dir();
// The dotted name of a source file relative to a root; ValueError when it lies outside.
std::string module_name_from_path(py::handle path, py::handle root);
// A new module executed from the file, not entered in sys.modules; a falsy name derives one.
py::object load_module_from_file(py::handle path, py::handle root, py::handle name);
// inspect.getattr_static finds the name, without running properties or __getattr__.
bool has_static_attr(py::handle obj, py::handle name);
// True when the process was started by the engine's own run command.
bool is_tool_run();
// The text in red and a newline on the process's real standard error, flushed.
void print_stderr(std::string_view text);
// The orderly end of the process: the core's exit step (once), a log line, the standard streams
// flushed, then the immediate exit with the code. Always ends the process.
[[noreturn]] void exit_with_code(int code);
// Sets owner.name to the function and marks the function's module namespace as patched.
void patch(py::handle owner, py::handle name, py::handle function);
// True when the frame runs in a namespace that `patch` marked.
bool is_patched_frame(py::handle frame);

// ---- Brackets: state taken on entry, restored on leaving, also after an exception

struct Bracket {
  std::function<void()> enter;
  std::function<void()> leave;
};
// Runs a bracket for the life of a C++ scope; a failure to restore is reported as unraisable.
class Scoped {
 public:
  explicit Scoped(Bracket bracket);
  ~Scoped();
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;

 private:
  Bracket bracket_;
};

// ---- Trace control and frames

// sys.settrace(function) while sys.stderr swallows what is written; sys.stderr is then put back.
void set_trace(py::handle function);
// The calling thread runs with no trace function.
Bracket tracing_disabled();
// warnings.warn does nothing.
Bracket silence_warnings();
// The trace control's `tracing(flag)`: the saved trace function (flag) or none.
Bracket tracing(bool flag);
// The trace control `trace_control`, valid once the module is initialised.
py::handle trace_control();
// Writes the frame's locals mapping, as the caller left it, into the frame's fast locals; a
// local the mapping no longer holds is cleared. TypeError for anything but a frame.
void locals_to_fast(py::handle frame);
// Sets one local of the frame: the frame's locals mapping is refreshed from its fast locals, the
// entry `key` is written with `value` when it holds `expected` now (any value when `expected` is
// null), and the fast locals are updated from the mapping, with no Python code run in between
// (so a running frame of another thread loses none of its other locals). True when written.
bool replace_frame_local(py::handle frame, py::handle key, py::handle expected, py::handle value);
// True when a local variable of the frame (a cell's content included) holds `obj`, or, for a
// frame without fast locals (module and class bodies), a value of its locals mapping does. The
// frame's locals mapping is neither made nor refreshed.
bool frame_holds(py::handle frame, py::handle obj);
bool is_pydevd_wait_frame(py::handle frame);
bool is_pydev_frame(py::handle frame);

// ---- Standard-error filter

// Puts a new StderrFilter in place of sys.stderr. Engine code that wants its own text dropped
// opens a QuietSection as well.
Bracket stderr_filtered();
// Puts the real standard error (sys.__stderr__) in place of sys.stderr.
Bracket real_stderr();
// exec(code, globals, locals) quietly: filtered standard error, no tracing.
void run(py::handle code, py::handle globals, py::handle locals);
// compile(source, filename, mode) quietly.
py::object compile_filtered(py::handle source, py::handle filename, py::handle mode);

// ---- Signals

// A new SignalHandler record, appended to the registry.
void register_signal_handler(py::object callback, py::list signals, int order);
// Installs the dispatcher for the termination signals of the platform's table.
void install_signal_handlers();

void init(py::module_& m);

}  // namespace vessik::support::runtime_utils
