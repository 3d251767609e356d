// tovarin.vessik.debugger.bridge: the engine's link to the IDE's debugger backend, pydevd.
//
// `DebuggerBridge` (a record on `DebuggerBase`) reads and edits pydevd's line breakpoints,
// resumes or steps threads, waits for one of its own breakpoints to be hit, and, when it is
// built, patches pydevd so that the IDE's stacks hide the engine's frames, breakpoint changes are
// logged, the frame-exit listeners of the one shared `DebuggerBase.Hooks` record hear of every
// traced frame that ends, and pydevd's own log output is off. `BreakpointRecord` is the engine's
// view of one line breakpoint, compared by file (real path) and line only.
//
// The engine's breakpoints carry ids of their own (negative, never the IDE's), so adding or
// removing one never touches a user's breakpoint on the same line.
//
// The classes are records (objects/records.h): Python subclasses may override the bridge's
// operations and the record's `find`, and the bridge's own calls of them reach the overrides.
// Their bindings are in bridge_bind.cpp.
#pragma once

#include <pybind11/pybind11.h>

#include "vessik/objects/record_base.h"
#include "vessik/support/core_contract.h"

namespace vessik::debugger::bridge {

namespace py = pybind11;

// The callables that hear of traced frames that end; one record per process.
class Hooks : public objects::PyRecord {
 public:
  Hooks();

  py::object frame_exit_listeners;  // a list

  int traverse(visitproc visit, void* arg) const override;
  void clear_references() override;
};

// One line breakpoint as the engine handles it. Records are equal when their files (as real
// paths) and lines are.
class BreakpointRecord : public objects::PyRecord {
 public:
  BreakpointRecord();

  py::object file;  // a path, or a text
  py::object line;
  py::object func_name;
  py::object condition;
  py::object expression;
  py::object hit_condition;
  py::object is_logpoint;
  py::object suspend_policy;

  // pydevd's breakpoint object for the record's file and line in `debugger`'s table;
  // BreakpointNotFound when it has none. A Python subclass's `find` is called instead.
  py::object find(py::handle debugger) const;
  virtual py::object do_find(py::handle debugger) const;
  // The record for the log: the file and function names shortened.
  py::dict log_data() const;
  // Equal file (by real path) and line; false for anything that is no record.
  bool equals(py::handle other) const;

  int traverse(visitproc visit, void* arg) const override;
  void clear_references() override;
};

// The debugger interface that frame reloading calls.
class DebuggerBase : public objects::PyRecord {
 public:
  DebuggerBase();

  py::object hooks;  // the one shared Hooks record

  // Lets the thread `thread_id` run on to `line` in the body of `symbol` (a source symbol) and
  // stop there. NotImplementedError for the base.
  void run_and_break_in_line(py::handle line, py::handle thread_id, py::handle symbol);
  virtual void do_run_and_break_in_line(py::handle line, py::handle thread_id, py::handle symbol);

  int traverse(visitproc visit, void* arg) const override;
  void clear_references() override;
};

class DebuggerBridge;

// The bridge as the core contract sees it; part of the bridge.
class BridgeView : public support::core_accessor::Debugger {
 public:
  explicit BridgeView(const DebuggerBridge& bridge) : bridge_(bridge) {}
  bool had_breakpoints(py::handle path) override;
  py::dict breakpoints_by_file() override;

 private:
  const DebuggerBridge& bridge_;
};

// The link to pydevd: breakpoints, threads and the waits of frame reloading. Each operation
// that the bridge itself calls is a member that reaches a Python subclass's override first and
// otherwise runs its `do_` member (what Python sees under the plain name).
class DebuggerBridge : public DebuggerBase {
 public:
  DebuggerBridge();

  py::object initial_breakpoint_files;  // the real paths of the files with breakpoints at start
  bool waiting_for_hit = false;
  bool cancel_requested = false;
  py::object last_breakpoints;  // the table of the last breakpoint-change notice
  BridgeView view{*this};

  // Makes the four changes to pydevd and takes the initial breakpoint files.
  void post_init();

  py::object global_debugger() const;
  // The IDE debugger's breakpoints at the start go to the log (nothing when the bridge has its
  // last breakpoints already, or no debugger is attached).
  void record_initial_breakpoints() const;
  void resume_thread(py::handle thread_id);
  void step_return_thread(py::handle thread_id);
  py::object breakpoint_files();
  py::dict breakpoints_snapshot() const;
  py::dict breakpoints_by_file() const;
  py::list list_breakpoints();
  py::list remove_all_breakpoints();
  void add_breakpoint(py::handle record);
  void remove_breakpoint(py::handle record);
  void add_breakpoints(py::handle records);
  void wait_for_hit(py::handle record);
  void cancel_wait();
  void silence_pydev_log();
  void patch_thread_stack();
  void patch_trace_dispatch();
  void patch_breakpoints_changed();

  // The operations above that a Python subclass may override.
  virtual void do_resume_thread(py::handle thread_id);
  virtual void do_step_return_thread(py::handle thread_id);
  virtual py::set do_breakpoint_files();
  virtual py::list do_list_breakpoints();
  virtual py::list do_remove_all_breakpoints();
  virtual void do_add_breakpoint(py::handle record);
  virtual void do_remove_breakpoint(py::handle record);
  virtual void do_add_breakpoints(py::handle records);
  virtual void do_wait_for_hit(py::handle record);
  virtual void do_silence_pydev_log();
  virtual void do_patch_thread_stack();
  virtual void do_patch_trace_dispatch();
  virtual void do_patch_breakpoints_changed();
  void do_run_and_break_in_line(py::handle line, py::handle thread_id,
                                py::handle symbol) override;

  // What pydevd's breakpoint-change notice does: the new table is kept and, when verbose, logged.
  void on_breakpoints_changed();

  int traverse(visitproc visit, void* arg) const override;
  void clear_references() override;

 private:
  // The engine's own breakpoints: (real path, line) -> (id, file text given to pydevd).
  py::dict engine_breakpoints_;
};

namespace detail {
// The module's classes and shared objects, set by its binding.
struct State {
  py::handle not_found;     // BreakpointNotFound
  py::handle record_class;  // BreakpointRecord
  py::handle hooks;         // the one DebuggerBase.Hooks record
  py::handle bridge_class;  // DebuggerBridge
};
State& state();
}  // namespace detail

// The bridge record of a bridge object; TypeError for an object that is no bridge.
DebuggerBridge& bridge_of(py::handle bridge);

// The core contract's view of a bridge object, owned by that object: `had_breakpoints(path)`
// answers whether the file (by its real path) is one of the bridge's initial_breakpoint_files.
// The core hands it out as its `debugger()`. TypeError for an object that is no bridge.
support::core_accessor::Debugger& contract_of(py::handle bridge);

// Whether a debugger contract is the bridge's own view of pydevd (whose breakpoint changes the
// bridge's patch counts), not a stand-in's.
bool is_bridge_contract(const support::core_accessor::Debugger* debugger);

// Whether the function of `code` holds a line breakpoint of `debugger` (none: false): one in its
// file that names it, or a debug adapter's (which names no function, "None") within its lines.
// Asked at the start of every function while a database plug-in is active: file names are
// resolved once, and under the bridge the answer is kept per code object until pydevd's
// breakpoints change.
bool code_has_breakpoint(support::core_accessor::Debugger* debugger, py::handle code);

// Step 9 of the reload core's construction: a new DebuggerBridge when the program runs under the
// IDE's debugger (backend::debugged_backend), none otherwise. The core then takes its
// `contract_of`, builds the frame restarter with it and calls `record_initial_breakpoints`.
// Needs the GIL.
py::object make_bridge();

// The bridge's record_initial_breakpoints.
void record_initial_breakpoints(py::handle bridge);

// A new BreakpointRecord that stops the thread every time it runs the line: the engine's own stops
// (condition and hit condition "True", no expression). Needs the GIL.
py::object stopping_record(py::handle file, py::handle line, py::handle func_name);

void init(py::module_& m);

}  // namespace vessik::debugger::bridge
