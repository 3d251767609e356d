#include "vessik/debugger/bridge.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vessik/debugger/backend.h"
#include "vessik/diagnostics/log.h"
#include "vessik/environ/environ.h"
#include "vessik/objects/records.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/source_model/symbols.h"
#include "vessik/support/core_accessor.h"
#include "vessik/support/display_names.h"
#include "vessik/support/brackets.h"
#include "vessik/support/runtime_utils.h"
#include "vessik/support/stderr_filter.h"

namespace vessik::debugger::bridge {

namespace {

using diagnostics::Level;
namespace runtime = support::runtime_utils;

constexpr double kWaitTimeout = 5.0;
constexpr double kWaitStep = 0.1;
constexpr double kCancelStep = 0.01;

// The module's Python handles, resolved when it is initialised.
struct State {
  py::handle not_found;     // BreakpointNotFound
  py::handle record_class;  // BreakpointRecord
  py::handle hooks;         // the one DebuggerBase.Hooks record
  py::handle bridge_class;  // DebuggerBridge
};
State* g_state = nullptr;

const State& state() { return *g_state; }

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

// ---- BreakpointRecord

struct Found {
  py::object file;        // pydevd's file key
  py::object breakpoint;  // pydevd's breakpoint object
};

Found find_in(py::handle record, py::handle debugger) {
  py::object line = record.attr("line");
  std::string wanted;
  for (auto [file, lines] : breakpoint_table(debugger)) {
    for (auto [number, breakpoint] : copy_of(lines)) {
      if (!equal(line, number)) continue;
      if (wanted.empty()) wanted = real_path_text(record.attr("file"));
      if (same_file(file, wanted)) {
        return {borrow(file),
                borrow(breakpoint)};
      }
    }
  }
  std::string text = "Can't find breakpoint (file:" + text_of(record.attr("file")) +
                     ", line:" + text_of(line) + ")";
  PyErr_SetObject(state().not_found.ptr(), text_of_utf8(text).ptr());
  throw py::error_already_set();
}

py::object record_find(py::object self, py::object debugger) {
  return find_in(self, debugger).breakpoint;
}

bool record_eq(py::object self, py::object other) {
  if (!is_instance(other, state().record_class)) return false;
  if (!equal(other.attr("line"), self.attr("line"))) return false;
  return same_file(other.attr("file"), real_path_text(self.attr("file")));
}

py::dict record_log_data(py::object self) {
  auto& names = support::display_names::registry();
  py::dict data;
  data["file"] = text_of_utf8(names.shorten_name(fspath_text(self.attr("file"))));
  data["line"] = self.attr("line");
  data["func_name"] = text_of_utf8(names.dotted_name(text_of(self.attr("func_name"))));
  return data;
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

// ---- Listing and snapshots

py::set breakpoint_files(py::object) {
  py::set files;
  py::object py_db = global_debugger();
  if (py_db.is_none()) return files;
  for (auto [file, lines] : breakpoint_table(py_db)) files.add(path_object(text_of(file)));
  return files;
}

py::dict breakpoints_by_file(py::object) { return breakpoint_table(require_debugger()); }

py::list list_breakpoints(py::object) {
  py::list records;
  for (auto [file, lines] : breakpoint_table(require_debugger())) {
    for (auto [number, breakpoint] : copy_of(lines)) records.append(new_record(file, breakpoint));
  }
  return records;
}

py::dict breakpoints_snapshot(py::object) {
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

// The engine's own breakpoints: (real path, line) -> (id, file text given to pydevd).
py::dict engine_breakpoints(py::handle self) { return self.attr("_engine_breakpoints"); }

void add_breakpoint(py::object self, py::object record) {
  py::object py_db = require_debugger();
  py::object api = require(backend::backend().api, "add breakpoints");
  py::object file = text_of_utf8(fspath_text(record.attr("file")));
  py::tuple key = py::make_tuple(text_of_utf8(real_path_text(file)), record.attr("line"));
  py::dict own = engine_breakpoints(self);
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
    backend::add_line_breakpoint(api, py_db, file, id, record);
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

void remove_breakpoint(py::object self, py::object record) {
  int listed = PySequence_Contains(self.attr("list_breakpoints")().ptr(), record.ptr());
  if (listed < 0) throw py::error_already_set();
  if (!listed) return;
  py::object py_db = require_debugger();
  py::tuple key = py::make_tuple(text_of_utf8(real_path_text(record.attr("file"))),
                                 record.attr("line"));
  py::dict own = engine_breakpoints(self);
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

void add_breakpoints(py::object self, py::iterable records) {
  for (py::handle record : records) self.attr("add_breakpoint")(record);
}

py::list remove_all_breakpoints(py::object self) {
  py::list removed;
  for (;;) {
    py::object listed = self.attr("list_breakpoints")();
    const std::size_t count = py::len(listed);
    if (count == 0) break;
    py::object first = listed[py::int_(0)];
    self.attr("remove_breakpoint")(first);
    // A breakpoint that pydevd keeps would be listed first again for ever.
    if (py::len(self.attr("list_breakpoints")()) >= count) break;
    removed.append(first);
  }
  return removed;
}

// ---- Waiting for hits

void wait_for_hit(py::object self, py::object record) {
  self.attr("cancel_requested") = false;
  self.attr("waiting_for_hit") = true;
  auto done = [&] {
    self.attr("waiting_for_hit") = false;
    self.attr("cancel_requested") = false;
  };
  try {
    double elapsed = 0.0;
    while (elapsed < kWaitTimeout && !truthy(self.attr("cancel_requested"))) {
      py::object breakpoint;
      try {
        breakpoint = record.attr("find")(py::arg("debugger") = global_debugger());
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

void cancel_wait(py::object self) {
  if (!truthy(self.attr("waiting_for_hit"))) return;
  self.attr("cancel_requested") = true;
  while (truthy(self.attr("waiting_for_hit"))) runtime::sleep(kCancelStep);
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

void resume_thread(py::object, py::object thread_id) {
  thread_command(thread_id, require(backend::backend().cmd_thread_run, "resume threads"), 1);
}

void step_return_thread(py::object, py::object thread_id) {
  thread_command(thread_id, require(backend::backend().cmd_step_return, "step threads"), 0);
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

void run_and_break_in_line(py::object self, py::object line, py::object thread_id,
                           py::object symbol) {
  py::object module_file = symbol.attr("root").attr("path");
  py::object body_start = symbol.attr("span").attr("body_start");
  const std::string module_real = real_path_text(module_file);
  std::vector<LineRange> skipped;
  if (source_model::SymbolPtr source = source_model::symbol_ptr(symbol)) {
    function_bodies(*source, skipped);
  }
  // Only a breakpoint that the thread meets between the body's start and the line stops it.
  bool passes_one = false;
  for (py::handle record : self.attr("list_breakpoints")()) {
    py::object at = record.attr("line");
    if (at_or_above(line, at) && at_or_above(at, body_start) && !in_any(skipped, at) &&
        same_file(record.attr("file"), module_real)) {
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
    self.attr("resume_thread")(thread_id);
    return;
  }
  py::object temporary = stopping_record(module_file, line, symbol.attr("name"));
  self.attr("add_breakpoint")(temporary);
  // The temporary breakpoint goes away whatever ends the wait, a failure to resume included:
  // left behind, it would stop the program at that line later.
  try {
    self.attr("resume_thread")(thread_id);
    self.attr("wait_for_hit")(temporary);
  } catch (...) {
    self.attr("remove_breakpoint")(temporary);
    throw;
  }
  self.attr("remove_breakpoint")(temporary);
}

// ---- Logging the breakpoint table

bool verbose() {
  if (support::core_accessor::is_ready()) {
    py::object value = attr_or_none(attr_or_none(support::core_accessor::core(), "options"),
                                    "verbose");
    if (!value.is_none()) return truthy(value);
  }
  return truthy(environ::env().attr("verbose"));
}

void on_breakpoints_changed(py::handle bridge) {
  if (global_debugger().is_none()) return;
  py::dict current = breakpoints_by_file(borrow(bridge));
  if (equal(bridge.attr("last_breakpoints"), current)) return;
  bridge.attr("last_breakpoints") = current;
  if (verbose() && diagnostics::log_enabled(Level::Info)) {
    diagnostics::log(Level::Info, "Breakpoints changed",
                     breakpoints_snapshot(borrow(bridge)));
  }
}

void log_initial_breakpoints(py::object self) {
  if (truthy(self.attr("last_breakpoints"))) return;
  if (global_debugger().is_none()) return;
  if (diagnostics::log_enabled(Level::Info)) {
    diagnostics::log(Level::Info, "Initial breakpoints", breakpoints_snapshot(self));
  }
}

// The bridge as the core contract sees it; held by the bridge object in a capsule, and holding
// the bridge borrowed.
class BridgeView : public support::core_accessor::Debugger {
 public:
  explicit BridgeView(PyObject* bridge) : bridge_(bridge) {}
  bool had_breakpoints(py::handle path) override {
    py::object real = path_object(real_path_text(path));
    py::object files = py::handle(bridge_).attr("initial_breakpoint_files");
    int found = PySequence_Contains(files.ptr(), real.ptr());
    if (found < 0) throw py::error_already_set();
    return found != 0;
  }
  py::dict breakpoints_by_file() override {
    py::object py_db = global_debugger();
    return py_db.is_none() ? py::dict() : breakpoint_table(py_db);
  }

 private:
  PyObject* bridge_;
};

constexpr const char* kContractAttr = "_contract";

}  // namespace

bool is_bridge_contract(const support::core_accessor::Debugger* debugger) {
  return dynamic_cast<const BridgeView*>(debugger) != nullptr;
}

namespace {

void bridge_post_init(py::object self) {
  // The capsule holds the view as the contract's type: a stand-in core reads it without this file.
  self.attr(kContractAttr) = py::capsule(
      static_cast<support::core_accessor::Debugger*>(new BridgeView(self.ptr())), kContractAttr,
      [](PyObject* capsule) {
        delete static_cast<support::core_accessor::Debugger*>(
            PyCapsule_GetPointer(capsule, kContractAttr));
      });
  self.attr("_engine_breakpoints") = py::dict();
  self.attr("patch_thread_stack")();
  self.attr("patch_breakpoints_changed")();
  self.attr("patch_trace_dispatch")();
  self.attr("silence_pydev_log")();
  self.attr("initial_breakpoint_files") = self.attr("breakpoint_files")();
}

// ---- Classes

void build_classes(py::module_& m, State& s) {
  py::module_ builtins = py::module_::import("builtins");
  py::module_ typing = py::module_::import("typing");
  py::object optional_text = typing.attr("Optional")[builtins.attr("str")];
  py::object list_type = builtins.attr("list");
  py::object dict_type = builtins.attr("dict");

  s.not_found =
      keep(PyClass(m, "BreakpointNotFound", py::make_tuple(builtins.attr("Exception")))
               .doc("No breakpoint of the debugger backend has the record's file and line.")
               .build());

  py::dict not_by_fields;
  not_by_fields["eq"] = false;  // compared by its own __eq__
  s.record_class = keep(
      PyClass(m, "BreakpointRecord")
          .doc("One line breakpoint as the engine handles it; records are equal when their "
               "files (as real paths) and lines are.")
          .annotate("file", py::module_::import("pathlib").attr("Path"))
          .annotate("line", builtins.attr("int"))
          .annotate("func_name", builtins.attr("str"))
          .annotate("condition", optional_text)
          .attr("condition", py::none())
          .annotate("expression", optional_text)
          .attr("expression", py::none())
          .annotate("hit_condition", optional_text)
          .attr("hit_condition", py::none())
          .annotate("is_logpoint", builtins.attr("bool"))
          .attr("is_logpoint", py::bool_(false))
          .annotate("suspend_policy", builtins.attr("str"))
          .attr("suspend_policy", py::str("THREAD"))
          .method("find", &record_find, py::arg("debugger"))
          .method("log_data", &record_log_data)
          .method("__eq__", &record_eq, py::arg("other"))
          .build_dataclass(not_by_fields));

  py::object hooks_class = as_dataclass(
      PyClass(m, "Hooks")
          .qualname("DebuggerBase.Hooks")
          .doc("The callables that hear of traced frames that end; one record per process.")
          .annotate("frame_exit_listeners", list_type)
          .attr("frame_exit_listeners", unset_field_from(list_type))
          .build_unbound());
  s.hooks = keep(hooks_class());
  py::cpp_function shared_hooks([] { return borrow(state().hooks); }, py::name("shared_hooks"));

  py::object base =
      PyClass(m, "DebuggerBase")
          .doc("The debugger interface that frame reloading calls.")
          .attr("Hooks", hooks_class)
          .annotate("hooks", hooks_class)
          .attr("hooks", unset_field_from(shared_hooks))
          .method(
              "run_and_break_in_line",
              [](py::object, py::object, py::object, py::object) {
                objects::raise_bare(PyExc_NotImplementedError);
              },
              py::arg("line"), py::arg("thread_id"), py::arg("symbol"))
          .build_dataclass();

  s.bridge_class = keep(
      PyClass(m, "DebuggerBridge", py::make_tuple(base))
          .doc("The link to pydevd: breakpoints, threads and the waits of frame reloading.")
          .annotate("initial_breakpoint_files", builtins.attr("set"))
          .attr("initial_breakpoint_files", unset_field(py::object()))
          .annotate("waiting_for_hit", builtins.attr("bool"))
          .attr("waiting_for_hit", unset_field(py::bool_(false)))
          .annotate("cancel_requested", builtins.attr("bool"))
          .attr("cancel_requested", unset_field(py::bool_(false)))
          .annotate("last_breakpoints", dict_type)
          .attr("last_breakpoints", unset_field_from(dict_type))
          .method("__post_init__", &bridge_post_init)
          .property("global_debugger", [](py::object) { return global_debugger(); })
          .method("record_initial_breakpoints", &log_initial_breakpoints)
          .method("resume_thread", &resume_thread, py::arg("thread_id"))
          .method("step_return_thread", &step_return_thread, py::arg("thread_id"))
          .method("breakpoint_files", &breakpoint_files)
          .method("breakpoints_snapshot", &breakpoints_snapshot)
          .method("breakpoints_by_file", &breakpoints_by_file)
          .method("list_breakpoints", &list_breakpoints)
          .method("remove_all_breakpoints", &remove_all_breakpoints)
          .method("add_breakpoint", &add_breakpoint, py::arg("record"))
          .method("remove_breakpoint", &remove_breakpoint, py::arg("record"))
          .method("add_breakpoints", &add_breakpoints, py::arg("records"))
          .method("wait_for_hit", &wait_for_hit, py::arg("record"))
          .method("cancel_wait", &cancel_wait)
          .method("run_and_break_in_line", &run_and_break_in_line, py::arg("line"),
                  py::arg("thread_id"), py::arg("symbol"))
          .method("silence_pydev_log", [](py::object) { backend::patches::silence_pydev_log(); })
          .method("patch_thread_stack", [](py::object) { backend::patches::patch_thread_stack(); })
          .method("patch_trace_dispatch",
                  [](py::object self) { backend::patches::patch_trace_dispatch(self.attr("hooks")); })
          .method("patch_breakpoints_changed",
                  [](py::object self) {
                    backend::patches::patch_breakpoints_changed(self, &on_breakpoints_changed);
                  })
          .build_dataclass());
}

}  // namespace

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

support::core_accessor::Debugger& contract_of(py::handle bridge) {
  py::object view = attr_or_none(bridge, kContractAttr);
  auto* found = PyCapsule_CheckExact(view.ptr())
                    ? static_cast<support::core_accessor::Debugger*>(
                          PyCapsule_GetPointer(view.ptr(), kContractAttr))
                    : nullptr;
  if (!found) raise_error(PyExc_TypeError, "not a debugger bridge");
  return *found;
}

py::object make_bridge() {
  if (backend::debugged_backend().is_none()) return py::none();
  return borrow(state().bridge_class)();
}

void record_initial_breakpoints(py::handle bridge) { log_initial_breakpoints(borrow(bridge)); }

py::object stopping_record(py::handle file, py::handle line, py::handle func_name) {
  return borrow(state().record_class)(
      py::arg("file") = file, py::arg("line") = line, py::arg("func_name") = func_name,
      py::arg("condition") = "True", py::arg("expression") = "", py::arg("hit_condition") = "True");
}

void init(py::module_& m) {
  auto* s = new State();
  g_state = s;
  build_classes(m, *s);
}

}  // namespace vessik::debugger::bridge
