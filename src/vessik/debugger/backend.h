// The one adapter between the engine and the IDE's debugger backend, pydevd (Debian's 2.9.5).
//
// Everything the debugger bridge uses of pydevd is looked up here once, when the first bridge is
// built. A piece that this pydevd lacks stays null: the adapter logs once which feature is off,
// and the part that needs it degrades instead of failing the reload core.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace vessik::debugger::backend {

namespace py = pybind11;

// For a backend that the engine starts itself (the IDE's debug command): pydevd's pure-Python
// trace dispatch, whose frame class the bridge can patch (the Cython one is immutable), and no
// frozen-modules warning. Takes effect only before pydevd is first imported. Also records that
// the program runs under the debugger (see `debugged_backend`).
void prepare_launch_environment();

// pydevd for the reload core when the program runs under the IDE's debugger, else none: when the
// engine launched the backend itself (pydev_proxy), or when pydevd is loaded already and a
// debugger of its is set up (connected to an IDE, or its trace function installed). pydevd merely
// installed is no debugger: it is never imported here. Needs the GIL.
py::object debugged_backend();

struct Backend {
  py::handle get_global_debugger;     // pydevd.get_global_debugger
  // pydevd's holder of the global debugger (read directly: a call of a Python function made from
  // the start of a user's function would be traced); null when missing.
  py::handle global_debugger_holder;
  py::handle api;                     // a PyDevdAPI: add_breakpoint, remove_breakpoint
  py::handle process_net_command;     // the command processor's entry point
  py::handle cmd_thread_run;          // CMD_THREAD_RUN
  py::handle cmd_step_return;         // CMD_STEP_RETURN
  py::handle get_non_pydevd_threads;  // the program's threads, without pydevd's own
  py::handle get_thread_id;           // pydevd's id of a thread, made when it has none yet
  py::handle net_command_factory;     // NetCommandFactory (XML), base of the JSON factory
  py::handle py_db_class;             // PyDB
  py::handle python_frame_class;      // the pure-Python PyDBFrame
  py::handle cython_frame_class;      // the Cython PyDBFrame when the speed-ups are in use
  py::handle pydev_log;               // _pydev_bundle.pydev_log
};

// The backend's pieces, looked up on the first call. Needs the GIL; an ImportError of pydevd
// itself propagates (the bridge is built only after pydevd has imported).
const Backend& backend();

// ---- What the lower layers ask (through support/backend_hooks, which this file fills in)

// True for a file of pydevd: a "pydev" component (the IDE's bundled copy), or one of the
// top-level packages and modules that pydevd installs. Frame walks and stacks leave them out.
bool is_backend_path(std::string_view path);

// True for the code of pydevd's wait while a thread is suspended (do_wait_suspend in pydevd.py):
// frame reloading finds the user's frames below it.
bool is_wait_code(std::string_view filename, std::string_view name);

// True for a name that pydevd puts into the program's modules ("_pydev..."): module reloading
// neither compares nor removes it.
bool is_backend_global(std::string_view name);

// The engine's own tests (the attach_debugger switch): pydevd.settrace to a test debugger on
// localhost:port without suspending, then its global debugger set up to run, with breakpoints
// keyed by file and line rather than by id.
void attach_for_tests(int port);

// ---- The backend's start and trace set-up (the command line asks for these)

// pydev_proxy: imports pydevd (after `prepare_launch_environment`), keeps its module as the one
// this process launched, and runs its main function, which runs the IDE's debug launch.
void run_launched_backend();

// Wraps PyDB.set_trace_for_frame_and_parents of an importable pydevd so that setting the trace of
// a frame that is going away (its RuntimeError) leaves that frame untraced; nothing when pydevd
// cannot be imported.
void patch_trace_setup();

// The command line's start: when pydevd is loaded, its sys.modules entry (under a launch, the
// launcher's __main__) gives way to the launched module or to a fresh, patched import; when it is
// not loaded, a one-shot finder at the front of sys.meta_path patches it on its first import.
void prepare_trace_setup();

// Defines, on `m`, the finder and loader classes of that first-import patch (`_PydevdTracePatch`,
// `_PydevdLoader`; backend_bind.cpp). Called once when `m` initialises, before
// `prepare_trace_setup`.
void build_trace_patch_classes(py::module_& m);

namespace detail {

// The loader of pydevd's module: the loader found for it, then the trace patch. Every other
// attribute is the found loader's.
class PatchingLoader {
 public:
  explicit PatchingLoader(py::object found) : loader(std::move(found)) {}

  py::object create_module(py::handle spec) const;
  void exec_module(py::handle module) const;
  py::object forwarded(py::handle name) const;

  py::object loader;
};

// The one-shot finder at the front of sys.meta_path: it answers the import of pydevd with the
// spec that the finders behind it find, its loader wrapped in a PatchingLoader, and leaves.
// It has no state: `finder` is its Python instance.
class DeferredTracePatch {
 public:
  static py::object find_spec(py::handle finder, py::handle name, py::handle path,
                              py::handle target);
};

// The two classes, set by their binding.
struct TracePatchClasses {
  py::handle patching_loader;  // _PydevdLoader
  py::handle deferred_patch;   // _PydevdTracePatch
};
TracePatchClasses& trace_patch_classes();

}  // namespace detail

// ---- What the bridge and its patches ask

// pydevd's global debugger (the PyDB that serves the IDE), or none: read from its holder when
// there is one (a call of a Python function made from the start of a user's function would be
// traced), else from get_global_debugger.
py::object global_debugger();

// True for a frame's locals that hold the pydevd module: the launcher's frames that run the
// program, which the IDE's stacks leave out.
bool holds_backend_module(py::handle locals);

// The pydev_log that pydevd's command processor bound when it was imported (after
// pydevd_tracing, whose import the processor's needs), none when it bound none; empty when
// either module cannot be imported. The bridge silences it.
std::optional<py::object> command_processor_log();

// PyDB's line breakpoints as it keeps them (its breakpoints table: file -> line -> breakpoint).
py::object line_breakpoints(py::handle py_db);

// PyDevdAPI.add_breakpoint of a line breakpoint ("python-line") in `file` under `id`, with the
// engine's BreakpointRecord's line, condition, function name, expression, suspend policy, hit
// condition and log-point flag, as they are.
void add_line_breakpoint(py::handle api, py::handle py_db, py::handle file, py::handle id,
                         py::handle record);

// PyDevdAPI.remove_breakpoint of the line breakpoint with `id` in `file`.
void remove_line_breakpoint(py::handle api, py::handle py_db, py::handle file, py::handle id);

// PyDB's lock of its breakpoint tables (_main_lock), none when this pydevd has none: the
// bridge holds it while it adds or removes breakpoints.
py::object main_lock(py::handle py_db);

// PyDB's record of the breakpoints the IDE sent (api_received_breakpoints: per breakpoint id,
// pydevd's file key and the request, whose first item is the file name the IDE gave); none when
// this pydevd keeps none.
py::object received_breakpoints(py::handle py_db);

// True when pydevd counted a hit of its breakpoint object (_hit_count): a wait for a hit ends.
bool was_hit(py::handle breakpoint);

// ---- What frame reloading asks of the backend

// Marks the engine's extension file as pydevd's own in its DONT_TRACE table, so that its
// tracer neither stops in nor steps into the engine's frames.
void mark_engine_untraced();

// When `thread` (a threading.Thread) is stepping under pydevd (its additional_info's
// pydev_step_cmd is set), the step goes on from `frame` (pydev_step_stop): after a restarted
// frame's new code returned, the old frame returns its value next.
void continue_step_from(py::handle thread, py::handle frame);

// Logs once per feature, at WARNING, that the feature is off because the backend lacks `missing`.
void feature_off(std::string_view feature, std::string_view missing);

// ---- The four changes that the debugger bridge has the backend make to pydevd when the bridge
// is built (debugger/backend_patches.cpp). Each is made at most once per process and never
// undone; a change whose pydevd part is missing is skipped (`feature_off` has logged it).

namespace patches {

// pydevd's own error and information output is off: the engine's breakpoint commands make it
// report conditions that are not the user's concern.
void silence_pydev_log();

// The stacks that pydevd writes for the IDE (both protocols) leave out the engine's own frames,
// the import machinery's, and frames that frame reloading is restarting or dropping; the walk
// ends at the module body that the launcher runs. Not with the debug switch `debug`.
void patch_thread_stack();

// When a frame that pydevd traces ends (its 'return' event, which the interpreter also sends
// while an exception unwinds it; not when a generator or coroutine only pauses), every callable
// of hooks.frame_exit_listeners is called with the frame; a listener's failure is logged.
void patch_trace_dispatch(py::handle hooks);

// After each of pydevd's breakpoint-change notices, `on_changed(bridge)` runs with the latest
// bridge given here.
void patch_breakpoints_changed(py::handle bridge, void (*on_changed)(py::handle bridge));

// How many breakpoint-change notices pydevd gave since the patch above was made; none before it
// (its readers then cannot know when the breakpoints change).
std::optional<std::uint64_t> breakpoint_changes();

}  // namespace patches

}  // namespace vessik::debugger::backend
