#include "vessik/debugger/bridge.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vessik/base/engine_modules.h"
#include "vessik/base/engine_state.h"
#include "vessik/debugger/backend.h"
#include "vessik/diagnostics/log.h"
#include "vessik/engine_settings/engine_settings.h"
#include "vessik/pyutil.h"
#include "vessik/source_model/symbols.h"
#include "vessik/support/brackets.h"
#include "vessik/support/core_accessor.h"
#include "vessik/support/display_names.h"
#include "vessik/support/runtime_utils.h"
#include "vessik/support/stderr_filter.h"

namespace vessik::debugger::bridge {

namespace detail {
// The module initialises on first use (with frame reloading): the first reader runs its init.
State& state() {
  State& shared = base::engine_state<State>();
  if (!shared.bridge_class) base::initialise_engine_module("tovarin.vessik.debugger.bridge");
  return shared;
}
}  // namespace detail

namespace {

using detail::state;
using diagnostics::Level;
using objects::visit_ref;
namespace runtime = support::runtime_utils;

constexpr double kWaitTimeout = 5.0;
constexpr double kWaitStep = 0.1;
constexpr double kCancelStep = 0.01;

// The engine's breakpoint ids: negative, so that they never meet an id of the IDE (a line
// number in LINE mode, a small positive number in ID mode).
long g_next_engine_id = -1;

// pydevd keys its tables by real path: both sides are resolved, so that a project reached
// through a symbolic link matches. Letter case counts, as on the file system.
bool same_file(py::handle a, const std::string& real_b) { return real_path_text(a) == real_b; }

// ---- The debugger object

py::object global_debugger() { return backend::global_debugger(); }

py::object require_debugger() {
  py::object py_db = global_debugger();
  if (py_db.is_none()) {
    PyErr_SetString(PyExc_AttributeError, "The debugger backend has no debugger object");
    throw py::error_already_set();
  }
  return py_db;
}

// A piece of the backend that an operation cannot do without.
py::object require(py::handle piece, const char* operation) {
  if (!piece) {
    PyErr_SetString(PyExc_RuntimeError,
                    ("The debugger backend cannot " + std::string(operation)).c_str());
    throw py::error_already_set();
  }
  return borrow(piece);
}

// A copy of one of the backend's live dicts (its threads may change them while we iterate).
py::dict copy_of(py::handle table) {
  if (PyDict_Check(table.ptr())) {
    PyObject* copy = PyDict_Copy(table.ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(copy);
  }
  return py::dict(borrow(table));
}

py::dict breakpoint_table(py::handle py_db) {
  return copy_of(backend::line_breakpoints(py_db));
}

// The breakpoint record of an object; TypeError for anything else.
BreakpointRecord& record_of(py::handle record) {
  auto* found = objects::record_cast<BreakpointRecord>(objects::PyRecord::of(record.ptr()));
  if (!found) raise_error(PyExc_TypeError, "not a breakpoint record");
  return *found;
}

// ---- Finding a record's breakpoint

struct Found {
  py::object file;        // pydevd's file key
  py::object breakpoint;  // pydevd's breakpoint object
};

Found find_in(const BreakpointRecord& record, py::handle debugger) {
  std::string wanted;
  for (auto [file, lines] : breakpoint_table(debugger)) {
    for (auto [number, breakpoint] : copy_of(lines)) {
      if (!equal(record.line, number)) continue;
      if (wanted.empty()) wanted = real_path_text(record.file);
      if (same_file(file, wanted)) {
        return {borrow(file),
                borrow(breakpoint)};
      }
    }
  }
  std::string text = "Can't find breakpoint (file:" + text_of(record.file) +
                     ", line:" + text_of(record.line) + ")";
  PyErr_SetObject(state().not_found.ptr(), text_of_utf8(text).ptr());
  throw py::error_already_set();
}

py::object new_record(py::handle file, py::handle breakpoint) {
  return borrow(state().record_class)(
      py::arg("file") = path_object(text_of(file)), py::arg("line") = breakpoint.attr("line"),
      py::arg("func_name") = breakpoint.attr("func_name"),
      py::arg("suspend_policy") = breakpoint.attr("suspend_policy"),
      py::arg("condition") = breakpoint.attr("condition"),
      py::arg("expression") = breakpoint.attr("expression"),
      py::arg("hit_condition") = breakpoint.attr("hit_condition"),
      py::arg("is_logpoint") = breakpoint.attr("is_logpoint"));
}

// ---- Breakpoint commands

// Runs a call into the backend under its command lock, with its standard-error text dropped.
template <typename F>
void quietly(py::handle py_db, F&& call) {
  runtime::QuietSection quiet;
  runtime::Scoped filtered(runtime::stderr_filtered());
  py::object lock = backend::main_lock(py_db);
  if (lock.is_none()) {
    call();
  } else {
    HeldLock held(lock);
    call();
  }
}

void remove_by_id(py::handle py_db, py::handle file, py::handle id) {
  py::object api = require(backend::backend().api, "remove breakpoints");
  quietly(py_db, [&] { backend::remove_line_breakpoint(api, py_db, file, id); });
}

// The file name under which the IDE sent the breakpoint with this id, else pydevd's key.
py::object received_file(py::handle py_db, py::handle file, py::handle id) {
  py::object received = backend::received_breakpoints(py_db);
  if (received.is_none()) return borrow(file);
  for (auto [key, value] : copy_of(received)) {
    py::tuple entry = py::reinterpret_borrow<py::tuple>(value);
    if (equal(py::reinterpret_borrow<py::tuple>(key)[1], id) && equal(entry[0], file)) {
      return py::tuple(entry[1])[0];
    }
  }
  return borrow(file);
}

// A record's list membership: equality, as `record in bridge.list_breakpoints()`.
bool listed(const py::list& records, py::handle record) {
  int found = PySequence_Contains(records.ptr(), record.ptr());
  if (found < 0) throw py::error_already_set();
  return found != 0;
}

// ---- Thread commands

void thread_command(py::handle thread_id, py::handle command, int seq) {
  const auto& found = backend::backend();
  py::object threads = require(found.get_non_pydevd_threads, "resume or step threads")();
  py::object thread_ids = require(found.get_thread_id, "resume or step threads");
  py::object process = require(found.process_net_command, "resume or step threads");
  py::object pydevd_id = py::none();
  for (py::handle thread : threads) {
    if (equal(thread.attr("ident"), thread_id)) {
      pydevd_id = thread_ids(thread);
      break;
    }
  }
  if (!truthy(pydevd_id)) {
    PyErr_SetObject(PyExc_RuntimeError,
                    (py::str("Can't find thread with id ") + py::str(thread_id)).ptr());
    throw py::error_already_set();
  }
  process(py::arg("py_db") = global_debugger(), py::arg("cmd_id") = command,
          py::arg("seq") = seq, py::arg("text") = pydevd_id);
}

// ---- Run and break in line

bool at_or_above(py::handle a, py::handle b) {
  int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GE);
  if (result < 0) throw py::error_already_set();
  return result != 0;
}

using LineRange = std::pair<std::int64_t, std::int64_t>;

// The body lines of the functions defined inside `symbol` (methods of its classes included): on
// its way through `symbol`'s body the thread runs their definitions, not their bodies. A class
// body runs where it stands, so its own lines stay.
void function_bodies(const source_model::SourceSymbol& symbol, std::vector<LineRange>& found) {
  for (const auto& [name, child] : symbol.children()) {
    if (!child || child->is_foreign()) continue;
    if (child->type() != source_model::SymbolType::FunctionKey) {
      function_bodies(*child, found);
      continue;
    }
    const auto* span = dynamic_cast<const source_model::ScopeSpan*>(child->span.get());
    if (span && span->body_start && span->end_line && !span->one_line) {
      found.emplace_back(*span->body_start, *span->end_line);
    }
  }
}

bool in_any(const std::vector<LineRange>& ranges, py::handle line) {
  const long long number = PyLong_AsLongLong(line.ptr());
  if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
  for (const auto& [first, last] : ranges) {
    if (first <= number && number <= last) return true;
  }
  return false;
}

bool verbose() {
  if (support::core_accessor::is_ready()) {
    py::object value = attr_or_none(attr_or_none(support::core_accessor::core(), "options"),
                                    "verbose");
    if (!value.is_none()) return truthy(value);
  }
  return truthy(engine_settings::env().attr("verbose"));
}

void breakpoints_changed(py::handle bridge) { bridge_of(bridge).on_breakpoints_changed(); }

}  // namespace

// ---- Hooks

Hooks::Hooks() : frame_exit_listeners(py::list()) {}

int Hooks::traverse(visitproc visit, void* arg) const {
  if (int error = visit_ref(frame_exit_listeners, visit, arg)) return error;
  return PyRecord::traverse(visit, arg);
}

void Hooks::clear_references() {
  frame_exit_listeners = py::none();
  PyRecord::clear_references();
}

// ---- BreakpointRecord

BreakpointRecord::BreakpointRecord()
    : file(py::none()),
      line(py::none()),
      func_name(py::none()),
      condition(py::none()),
      expression(py::none()),
      hit_condition(py::none()),
      is_logpoint(py::bool_(false)),
      suspend_policy(py::str("THREAD")) {}

py::object BreakpointRecord::find(py::handle debugger) const {
  VESSIK_PY_OVERRIDE(py::object, "find", debugger);
  return do_find(debugger);
}

py::object BreakpointRecord::do_find(py::handle debugger) const {
  return find_in(*this, debugger).breakpoint;
}

py::dict BreakpointRecord::log_data() const {
  auto& names = support::display_names::registry();
  py::dict data;
  data["file"] = text_of_utf8(names.shorten_name(fspath_text(file)));
  data["line"] = line;
  data["func_name"] = text_of_utf8(names.dotted_name(text_of(func_name)));
  return data;
}

bool BreakpointRecord::equals(py::handle other) const {
  if (!is_instance(other, state().record_class)) return false;
  const BreakpointRecord& theirs = record_of(other);
  if (!equal(theirs.line, line)) return false;
  return same_file(theirs.file, real_path_text(file));
}

int BreakpointRecord::traverse(visitproc visit, void* arg) const {
  for (const py::object* ref : {&file, &line, &func_name, &condition, &expression, &hit_condition,
                                &is_logpoint, &suspend_policy}) {
    if (int error = visit_ref(*ref, visit, arg)) return error;
  }
  return PyRecord::traverse(visit, arg);
}

void BreakpointRecord::clear_references() {
  for (py::object* ref : {&file, &line, &func_name, &condition, &expression, &hit_condition,
                          &is_logpoint, &suspend_policy}) {
    *ref = py::none();
  }
  PyRecord::clear_references();
}

// ---- DebuggerBase

DebuggerBase::DebuggerBase() : hooks(borrow(state().hooks)) {}

void DebuggerBase::run_and_break_in_line(py::handle line, py::handle thread_id,
                                         py::handle symbol) {
  VESSIK_PY_OVERRIDE_VOID("run_and_break_in_line", line, thread_id, symbol);
  do_run_and_break_in_line(line, thread_id, symbol);
}

void DebuggerBase::do_run_and_break_in_line(py::handle, py::handle, py::handle) {
  objects::raise_bare(PyExc_NotImplementedError);
}

int DebuggerBase::traverse(visitproc visit, void* arg) const {
  if (int error = visit_ref(hooks, visit, arg)) return error;
  return PyRecord::traverse(visit, arg);
}

void DebuggerBase::clear_references() {
  hooks = py::none();
  PyRecord::clear_references();
}

// ---- DebuggerBridge: the overridable operations

DebuggerBridge::DebuggerBridge() : last_breakpoints(py::dict()) {}

void DebuggerBridge::resume_thread(py::handle thread_id) {
  VESSIK_PY_OVERRIDE_VOID("resume_thread", thread_id);
  do_resume_thread(thread_id);
}

void DebuggerBridge::step_return_thread(py::handle thread_id) {
  VESSIK_PY_OVERRIDE_VOID("step_return_thread", thread_id);
  do_step_return_thread(thread_id);
}

py::object DebuggerBridge::breakpoint_files() {
  VESSIK_PY_OVERRIDE(py::object, "breakpoint_files");
  return do_breakpoint_files();
}

py::list DebuggerBridge::list_breakpoints() {
  VESSIK_PY_OVERRIDE(py::list, "list_breakpoints");
  return do_list_breakpoints();
}

py::list DebuggerBridge::remove_all_breakpoints() {
  VESSIK_PY_OVERRIDE(py::list, "remove_all_breakpoints");
  return do_remove_all_breakpoints();
}

void DebuggerBridge::add_breakpoint(py::handle record) {
  VESSIK_PY_OVERRIDE_VOID("add_breakpoint", record);
  do_add_breakpoint(record);
}

void DebuggerBridge::remove_breakpoint(py::handle record) {
  VESSIK_PY_OVERRIDE_VOID("remove_breakpoint", record);
  do_remove_breakpoint(record);
}

void DebuggerBridge::add_breakpoints(py::handle records) {
  VESSIK_PY_OVERRIDE_VOID("add_breakpoints", records);
  do_add_breakpoints(records);
}

void DebuggerBridge::wait_for_hit(py::handle record) {
  VESSIK_PY_OVERRIDE_VOID("wait_for_hit", record);
  do_wait_for_hit(record);
}

void DebuggerBridge::silence_pydev_log() {
  VESSIK_PY_OVERRIDE_VOID("silence_pydev_log");
  do_silence_pydev_log();
}

void DebuggerBridge::patch_thread_stack() {
  VESSIK_PY_OVERRIDE_VOID("patch_thread_stack");
  do_patch_thread_stack();
}

void DebuggerBridge::patch_trace_dispatch() {
  VESSIK_PY_OVERRIDE_VOID("patch_trace_dispatch");
  do_patch_trace_dispatch();
}

void DebuggerBridge::patch_breakpoints_changed() {
  VESSIK_PY_OVERRIDE_VOID("patch_breakpoints_changed");
  do_patch_breakpoints_changed();
}

// ---- DebuggerBridge: construction and the backend

void DebuggerBridge::post_init() {
  engine_breakpoints_ = py::dict();
  patch_thread_stack();
  patch_breakpoints_changed();
  patch_trace_dispatch();
  silence_pydev_log();
  initial_breakpoint_files = breakpoint_files();
}

py::object DebuggerBridge::global_debugger() const { return bridge::global_debugger(); }

void DebuggerBridge::do_silence_pydev_log() { backend::patches::silence_pydev_log(); }

void DebuggerBridge::do_patch_thread_stack() { backend::patches::patch_thread_stack(); }

void DebuggerBridge::do_patch_trace_dispatch() { backend::patches::patch_trace_dispatch(hooks); }

void DebuggerBridge::do_patch_breakpoints_changed() {
  backend::patches::patch_breakpoints_changed(self(), &breakpoints_changed);
}

// ---- DebuggerBridge: listing and snapshots

py::set DebuggerBridge::do_breakpoint_files() {
  py::set files;
  py::object py_db = bridge::global_debugger();
  if (py_db.is_none()) return files;
  for (auto [file, lines] : breakpoint_table(py_db)) files.add(path_object(text_of(file)));
  return files;
}

py::dict DebuggerBridge::breakpoints_by_file() const {
  return breakpoint_table(require_debugger());
}

py::list DebuggerBridge::do_list_breakpoints() {
  py::list records;
  for (auto [file, lines] : breakpoint_table(require_debugger())) {
    for (auto [number, breakpoint] : copy_of(lines)) records.append(new_record(file, breakpoint));
  }
  return records;
}

py::dict DebuggerBridge::breakpoints_snapshot() const {
  auto& names = support::display_names::registry();
  py::dict snapshot;
  for (auto [file, lines] : breakpoint_table(require_debugger())) {
    py::str key = text_of_utf8(names.shorten_name(text_of(file)));
    py::dict entry =
        snapshot.contains(key) ? py::dict(snapshot[key]) : py::dict();
    for (auto [number, breakpoint] : copy_of(lines)) {
      py::dict shown;
      shown["func_name"] =
          text_of_utf8(names.pseudonym(text_of(breakpoint.attr("func_name"))));
      for (const char* field : {"condition", "expression", "hit_condition"}) {
        shown[field] = py::bool_(truthy(breakpoint.attr(field)));
      }
      entry[number] = shown;
    }
    snapshot[key] = entry;
  }
  return snapshot;
}

// ---- DebuggerBridge: breakpoint commands

void DebuggerBridge::do_add_breakpoint(py::handle record_object) {
  const BreakpointRecord& record = record_of(record_object);
  py::object py_db = require_debugger();
  py::object api = require(backend::backend().api, "add breakpoints");
  py::object file = text_of_utf8(fspath_text(record.file));
  py::tuple key = py::make_tuple(text_of_utf8(real_path_text(file)), record.line);
  py::dict& own = engine_breakpoints_;
  py::object id = py::int_(0);
  if (own.contains(key)) {
    // A second breakpoint of the engine's on one line replaces the first, under its id.
    py::tuple placed = own[key];
    id = placed[0];
    file = placed[1];
  } else {
    id = py::int_(g_next_engine_id--);
  }
  // The record's texts go to pydevd as they are: conditions with tabs or line breaks, the
  // hit condition and the log-point flag arrive unchanged.
  quietly(py_db, [&] {
    backend::add_line_breakpoint(api, py_db, file, id, record_object);
  });
  try {
    find_in(record, py_db);
  } catch (py::error_already_set& error) {
    // pydevd keeps the request of a breakpoint it could not place (a missing file): take it
    // back, so that it does not come back later.
    if (error.matches(state().not_found)) {
      remove_by_id(py_db, file, id);
      if (own.contains(key)) PyDict_DelItem(own.ptr(), key.ptr());
    }
    throw;
  }
  own[key] = py::make_tuple(id, file);
}

void DebuggerBridge::do_remove_breakpoint(py::handle record_object) {
  if (!listed(list_breakpoints(), record_object)) return;
  const BreakpointRecord& record = record_of(record_object);
  py::object py_db = require_debugger();
  py::tuple key = py::make_tuple(text_of_utf8(real_path_text(record.file)), record.line);
  py::dict& own = engine_breakpoints_;
  if (own.contains(key)) {
    py::tuple entry = own[key];
    PyDict_DelItem(own.ptr(), key.ptr());
    remove_by_id(py_db, entry[1], entry[0]);
    return;
  }
  // A breakpoint of the user's: removed by its own id.
  Found found = find_in(record, py_db);
  py::object id = optional_attr(found.breakpoint, "breakpoint_id");
  if (!id) id = found.breakpoint.attr("line");
  remove_by_id(py_db, received_file(py_db, found.file, id), id);
}

void DebuggerBridge::do_add_breakpoints(py::handle records) {
  for (py::handle record : py::iter(records)) add_breakpoint(record);
}

py::list DebuggerBridge::do_remove_all_breakpoints() {
  py::list removed;
  for (;;) {
    py::list records = list_breakpoints();
    const std::size_t count = records.size();
    if (count == 0) break;
    py::object first = records[0];
    remove_breakpoint(first);
    // A breakpoint that pydevd keeps would be listed first again for ever.
    if (list_breakpoints().size() >= count) break;
    removed.append(first);
  }
  return removed;
}

// ---- DebuggerBridge: waiting for hits

void DebuggerBridge::do_wait_for_hit(py::handle record_object) {
  const BreakpointRecord& record = record_of(record_object);
  cancel_requested = false;
  waiting_for_hit = true;
  auto done = [&] {
    waiting_for_hit = false;
    cancel_requested = false;
  };
  try {
    double elapsed = 0.0;
    while (elapsed < kWaitTimeout && !cancel_requested) {
      py::object breakpoint;
      try {
        breakpoint = record.find(bridge::global_debugger());
      } catch (py::error_already_set& error) {
        if (!error.matches(state().not_found)) throw;
        elapsed += kWaitStep;
        continue;
      }
      if (!truthy(breakpoint)) break;
      if (backend::was_hit(breakpoint)) break;
      elapsed += kWaitStep;
      runtime::sleep(kWaitStep);
    }
  } catch (...) {
    done();
    throw;
  }
  done();
}

void DebuggerBridge::cancel_wait() {
  if (!waiting_for_hit) return;
  cancel_requested = true;
  // The wait sleeps without the interpreter lock, and this sleep lets it run.
  while (waiting_for_hit) runtime::sleep(kCancelStep);
}

// ---- DebuggerBridge: thread commands

void DebuggerBridge::do_resume_thread(py::handle thread_id) {
  thread_command(thread_id, require(backend::backend().cmd_thread_run, "resume threads"), 1);
}

void DebuggerBridge::do_step_return_thread(py::handle thread_id) {
  thread_command(thread_id, require(backend::backend().cmd_step_return, "step threads"), 0);
}

// ---- DebuggerBridge: run and break in line

void DebuggerBridge::do_run_and_break_in_line(py::handle line, py::handle thread_id,
                                              py::handle symbol) {
  py::object module_file = symbol.attr("root").attr("path");
  py::object body_start = symbol.attr("span").attr("body_start");
  const std::string module_real = real_path_text(module_file);
  std::vector<LineRange> skipped;
  if (source_model::SymbolPtr source = source_model::symbol_ptr(symbol)) {
    function_bodies(*source, skipped);
  }
  // Only a breakpoint that the thread meets between the body's start and the line stops it.
  bool passes_one = false;
  for (py::handle record_object : list_breakpoints()) {
    const BreakpointRecord& record = record_of(record_object);
    if (at_or_above(line, record.line) && at_or_above(record.line, body_start) &&
        !in_any(skipped, record.line) && same_file(record.file, module_real)) {
      passes_one = true;
      break;
    }
  }
  if (diagnostics::log_enabled(Level::Info)) {
    py::dict data;
    data["line"] = line;
    data["thread_id"] = thread_id;
    diagnostics::log(Level::Info, "Run and break in line", data);
  }
  if (passes_one) {
    // The thread stops at the user's own breakpoint on its way.
    resume_thread(thread_id);
    return;
  }
  py::object temporary = stopping_record(module_file, line, symbol.attr("name"));
  add_breakpoint(temporary);
  // The temporary breakpoint goes away whatever ends the wait, a failure to resume included:
  // left behind, it would stop the program at that line later.
  try {
    resume_thread(thread_id);
    wait_for_hit(temporary);
  } catch (...) {
    remove_breakpoint(temporary);
    throw;
  }
  remove_breakpoint(temporary);
}

// ---- DebuggerBridge: logging the breakpoint table

void DebuggerBridge::on_breakpoints_changed() {
  if (bridge::global_debugger().is_none()) return;
  py::dict current = breakpoints_by_file();
  if (equal(last_breakpoints, current)) return;
  last_breakpoints = current;
  if (verbose() && diagnostics::log_enabled(Level::Info)) {
    diagnostics::log(Level::Info, "Breakpoints changed", breakpoints_snapshot());
  }
}

void DebuggerBridge::record_initial_breakpoints() const {
  if (truthy(last_breakpoints)) return;
  if (bridge::global_debugger().is_none()) return;
  if (diagnostics::log_enabled(Level::Info)) {
    diagnostics::log(Level::Info, "Initial breakpoints", breakpoints_snapshot());
  }
}

int DebuggerBridge::traverse(visitproc visit, void* arg) const {
  for (const py::object* ref : {&initial_breakpoint_files, &last_breakpoints}) {
    if (int error = visit_ref(*ref, visit, arg)) return error;
  }
  if (int error = visit_ref(engine_breakpoints_, visit, arg)) return error;
  return DebuggerBase::traverse(visit, arg);
}

void DebuggerBridge::clear_references() {
  initial_breakpoint_files = py::none();
  last_breakpoints = py::dict();
  engine_breakpoints_ = py::dict();
  DebuggerBase::clear_references();
}

// ---- The core contract's view

bool BridgeView::had_breakpoints(py::handle path) {
  py::object real = path_object(real_path_text(path));
  int found = PySequence_Contains(bridge_.initial_breakpoint_files.ptr(), real.ptr());
  if (found < 0) throw py::error_already_set();
  return found != 0;
}

py::dict BridgeView::breakpoints_by_file() {
  py::object py_db = global_debugger();
  return py_db.is_none() ? py::dict() : breakpoint_table(py_db);
}

bool is_bridge_contract(const support::core_accessor::Debugger* debugger) {
  return dynamic_cast<const BridgeView*>(debugger) != nullptr;
}

namespace {

// The real path of a file name (a code object's, or a key of the debugger's breakpoint table),
// resolved once per name object: asked at the start of every function while breakpoints are set.
// The names are kept (so that no other object takes their place); there are a few per file.
const std::string& real_path_of(py::handle name) {
  static auto* paths = new std::unordered_map<PyObject*, std::string>();
  auto found = paths->find(name.ptr());
  if (found != paths->end()) return found->second;
  std::string real = real_path_text(name);
  return paths->emplace(py::reinterpret_borrow<py::object>(name).release().ptr(), std::move(real))
      .first->second;
}

// The first and last line of a code object's own instructions, computed once per code object of
// a file that holds a breakpoint (those code objects are kept).
std::pair<long, long> code_line_span(py::handle code) {
  static auto* spans = new std::unordered_map<PyObject*, std::pair<long, long>>();
  auto found = spans->find(code.ptr());
  if (found != spans->end()) return found->second;
  long first = py::int_(code.attr("co_firstlineno")).cast<long>();
  long last = first;
  for (py::handle entry : py::iter(code.attr("co_lines")())) {
    py::object line = py::reinterpret_borrow<py::tuple>(entry)[2];
    if (!line.is_none()) last = std::max(last, py::int_(line).cast<long>());
  }
  return spans->emplace(py::reinterpret_borrow<py::object>(code).release().ptr(),
                        std::pair{first, last})
      .first->second;
}

// Whether one file's breakpoints (line -> breakpoint) hold one in the function of `code`: one that
// names it, or one of the debug adapter, which names no function ("None", which pydevd matches
// against any function), on a line within the function's lines.
bool holds_breakpoint_of(py::handle breakpoints, py::handle code) {
  py::object code_name = code.attr("co_name");
  auto holds = [&](py::handle line, py::handle breakpoint) {
    py::object name = breakpoint.attr("func_name");
    if (equal(name, code_name)) return true;
    if (!PyUnicode_Check(name.ptr()) || PyUnicode_CompareWithASCIIString(name.ptr(), "None") != 0) {
      return false;
    }
    const auto [first, last] = code_line_span(code);
    const long number = py::int_(py::reinterpret_borrow<py::object>(line)).cast<long>();
    return first <= number && number <= last;
  };
  if (PyDict_Check(breakpoints.ptr())) {
    Py_ssize_t position = 0;
    PyObject *line = nullptr, *breakpoint = nullptr;
    while (PyDict_Next(breakpoints.ptr(), &position, &line, &breakpoint)) {
      if (holds(line, breakpoint)) return true;
    }
    return false;
  }
  for (py::handle item : py::iter(breakpoints.attr("items")())) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    if (holds(pair[0], pair[1])) return true;
  }
  return false;
}

}  // namespace

bool code_has_breakpoint(support::core_accessor::Debugger* debugger, py::handle code_object) {
  if (!debugger || !code_object) return false;
  auto code = py::reinterpret_borrow<py::object>(code_object);
  // Under the engine's bridge the answer is kept per code object until pydevd's breakpoints
  // change: this runs at the start of every function while a database plug-in is active.
  const bool counted = is_bridge_contract(debugger);
  const std::optional<std::uint64_t> changes =
      counted ? backend::patches::breakpoint_changes() : std::optional<std::uint64_t>();
  const bool cached = changes.has_value();
  const std::uint64_t change = changes.value_or(0);
  static auto* answers = new std::unordered_map<PyObject*, bool>();  // its code objects kept
  static std::uint64_t answered_at = 0;
  if (cached) {
    if (change != answered_at) {
      for (auto& [kept, answer] : *answers) Py_DECREF(kept);
      answers->clear();
      answered_at = change;
    }
    auto found = answers->find(code.ptr());
    if (found != answers->end()) return found->second;
  }
  bool holds = false;
  py::dict by_file = debugger->breakpoints_by_file();
  if (!by_file.empty()) {
    const std::string& code_path = real_path_of(code.attr("co_filename"));
    for (auto [file, breakpoints] : by_file) {
      if (PyDict_Check(breakpoints.ptr()) && PyDict_GET_SIZE(breakpoints.ptr()) == 0) continue;
      if (real_path_of(file) == code_path && holds_breakpoint_of(breakpoints, code)) {
        holds = true;
        break;
      }
    }
  }
  if (cached && backend::patches::breakpoint_changes().value_or(change + 1) == change) {
    answers->emplace(code.release().ptr(), holds);
  }
  return holds;
}

DebuggerBridge& bridge_of(py::handle bridge) {
  auto* found = objects::record_cast<DebuggerBridge>(objects::PyRecord::of(bridge.ptr()));
  if (!found) raise_error(PyExc_TypeError, "not a debugger bridge");
  return *found;
}

support::core_accessor::Debugger& contract_of(py::handle bridge) { return bridge_of(bridge).view; }

py::object make_bridge() {
  if (backend::debugged_backend().is_none()) return py::none();
  return borrow(state().bridge_class)();
}

void record_initial_breakpoints(py::handle bridge) { bridge_of(bridge).record_initial_breakpoints(); }

py::object stopping_record(py::handle file, py::handle line, py::handle func_name) {
  return borrow(state().record_class)(
      py::arg("file") = file, py::arg("line") = line, py::arg("func_name") = func_name,
      py::arg("condition") = "True", py::arg("expression") = "", py::arg("hit_condition") = "True");
}

}  // namespace vessik::debugger::bridge
