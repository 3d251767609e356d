#include "vessik/frames/frame_manager.h"

#include <string>
#include <utility>
#include <vector>

#include "vessik/base/engine_state.h"
#include "vessik/debugger/bridge.h"
#include "vessik/diagnostics/log.h"
#include "vessik/frames/frame_metadata.h"
#include "vessik/frames/frame_records.h"
#include "vessik/frames/frame_restarter.h"
#include "vessik/frames/update_step.h"
#include "vessik/modules/module_records.h"
#include "vessik/objects/object_tree.h"
#include "vessik/objects/value_kinds.h"
#include "vessik/pyutil.h"
#include "vessik/source_model/symbols.h"
#include "vessik/support/core_accessor.h"
#include "vessik/support/interpreter_frames.h"

namespace vessik::frames::frame_manager {

namespace detail {
State& state() { return base::engine_state<State>(); }
}  // namespace detail

namespace {

using diagnostics::Level;
using frame_records::FrameRecord;
using objects::object_tree::as;

using detail::state;

// Calls `visit` with the frame, then each caller in turn, until it answers false.
template <typename F>
void walk(py::handle frame, F&& visit) {
  for (py::object at = py::reinterpret_borrow<py::object>(frame); !at.is_none();
       at = support::runtime_utils::caller_of(at)) {
    if (!visit(at)) return;
  }
}

// A snapshot of every thread's newest frame: (thread id, frame) pairs.
std::vector<std::pair<py::object, py::object>> thread_frames() {
  std::vector<std::pair<py::object, py::object>> found;
  py::dict current(py::reinterpret_borrow<py::object>(state().current_frames)());
  for (auto [thread_id, frame] : current) {
    found.emplace_back(py::reinterpret_borrow<py::object>(thread_id),
                       py::reinterpret_borrow<py::object>(frame));
  }
  return found;
}

bool suspended_in_debugger(py::handle top) {
  bool found = false;
  walk(top, [&](py::handle frame) {
    found = support::runtime_utils::is_pydevd_wait_frame(frame);
    return !found;
  });
  return found;
}

// Whether the record stands for a function or method frame (its definition's source symbol is a
// function key), not a module or class body.
bool is_function_frame(FrameRecord& record) {
  source_model::SymbolPtr module =
      source_model::symbol_ptr(as<objects::object_tree::ScopeContainer>(record.module).symbol);
  auto names = frame_metadata::metadata_of(record.py_obj.attr("f_code"));
  source_model::SymbolPtr symbol = module && names ? module->lookup(names->relative_name) : nullptr;
  return symbol && symbol->type() == source_model::SymbolType::FunctionKey;
}

py::object symbol_of(py::handle node) {
  return py::reinterpret_borrow<py::object>(
      as<objects::object_tree::ScopeContainer>(node).symbol);
}

std::string full_name_of(py::handle symbol) {
  source_model::SymbolPtr found = source_model::symbol_ptr(symbol);
  return found ? found->full_name : std::string();
}

// Every frame that a reload moves is checked before the first one moves: a frame that cannot
// restart stops the reload while every thread still stands where it was.
void check_all_restartable(py::handle restarter, const py::list& steps) {
  auto* own = dynamic_cast<frame_restarter::FrameRestarter*>(
      objects::PyRecord::of(restarter.ptr()));
  if (!own) return;
  for (py::handle step : steps) {
    own->ensure_restartable(as<update_step::UpdateFrameStep>(step).obj);
  }
}

}  // namespace

// ---- Records

void FrameManager::refresh_thread_frames() {
  py::dict current;
  for (const auto& [thread_id, top] : thread_frames()) {
    walk(top, [&](py::handle frame) {
      PyObject* record = dict_item(records, frame);
      if (record) current[frame] = py::handle(record);
      return true;
    });
  }
  records = std::move(current);
  py::dict still_parked;
  for (auto [frame, record] : parked_) {
    if (dict_contains(records, frame)) still_parked[frame] = record;
  }
  parked_ = std::move(still_parked);
}

void FrameManager::collect_injected_frames() { collect(nullptr); }

void FrameManager::collect(py::set* held) {
  const unsigned long own_thread = PyThread_get_thread_ident();
  auto& registry = support::core_accessor::running().module_registry();
  py::object self = self_object();
  for (const auto& [thread_id, top] : thread_frames()) {
    if (PyLong_AsUnsignedLong(thread_id.ptr()) == own_thread) continue;
    bool in_debugger = false;  // the debugger's wait frame was passed
    walk(top, [&](py::handle frame) {
      if (in_debugger && held) held->add(frame);
      if (dict_contains(records, frame)) return true;
      if (support::runtime_utils::is_pydevd_wait_frame(frame)) in_debugger = true;
      if (!in_debugger) return true;
      py::object code = frame.attr("f_code");
      // Code with a header but without the name of its definition cannot be matched to one.
      if (!frame_metadata::is_injected_code(code) || !frame_metadata::metadata_of(code)) {
        return true;
      }
      py::object path =
          py::reinterpret_borrow<py::object>(state().path_class)(code.attr("co_filename"))
              .attr("absolute")();
      py::dict modules = registry.entry(path);
      if (modules.empty()) return true;
      py::object first;
      for (auto item : modules) {
        first = py::reinterpret_borrow<py::object>(item.second);
        break;
      }
      records[frame] = py::reinterpret_borrow<py::object>(frame_records::frame_record_class())(
          py::arg("frame_manager") = self, py::arg("py_obj") = frame,
          py::arg("line") = frame.attr("f_lineno"), py::arg("module") = first,
          py::arg("thread_id") = thread_id);
      return true;
    });
  }
}

py::object FrameManager::current_frame_record() {
  // The nearest Python frame: the caller's (C++ code has none of its own).
  PyFrameObject* innermost = PyEval_GetFrame();
  py::object found = py::none();
  if (innermost) {
    walk(reinterpret_cast<PyObject*>(innermost), [&](py::handle frame) {
      PyObject* record = dict_item(records, frame);
      if (record) found = py::reinterpret_borrow<py::object>(record);
      return found.is_none();
    });
  }
  if (found.is_none()) {
    PyErr_SetString(PyExc_RuntimeError, "Cannot retrieve current frame");
    throw py::error_already_set();
  }
  return found;
}

bool FrameManager::is_frame_live(py::handle record) {
  py::object frame = as<FrameRecord>(record).py_obj;
  for (auto [other_frame, other] : records) {
    if (other.is(record)) continue;
    bool above = false;
    walk(other_frame, [&](py::handle at) {
      above = at.is(frame);
      return !above;
    });
    if (above) return false;
  }
  return true;
}

// ---- Parked frames

void FrameManager::park(py::handle record) { parked_[as<FrameRecord>(record).py_obj] = record; }

void FrameManager::unpark(py::handle frame) {
  if (dict_contains(parked_, frame)) PyDict_DelItem(parked_.ptr(), frame.ptr());
}

void FrameManager::suspend_parked_frames() {
  // No IDE attached any more: no thread can be stopped.
  if (parked_.empty() || attr_or_none(debugger, "global_debugger").is_none()) return;
  py::dict tops;
  for (const auto& [thread_id, top] : thread_frames()) tops[thread_id] = top;
  for (auto [frame, record] : py::dict(parked_)) {
    auto& parked = as<FrameRecord>(record);
    PyObject* top = dict_item(tops, parked.thread_id);
    // Only a frame in its waiting loop (nothing runs above it) that the debugger does not hold.
    if (!top || top != frame.ptr() || suspended_in_debugger(top)) continue;
    py::object stop =
        debugger::bridge::stopping_record(parked.path, frame.attr("f_lineno"), parked.code_name);
    if (diagnostics::log_enabled(Level::Info)) {
      diagnostics::log(Level::Info, "Stopping parked frame", stop.attr("log_data")());
    }
    // Its next turn stops the thread at that line; the reload then finds it suspended.
    debugger.attr("add_breakpoint")(stop);
    try {
      debugger.attr("wait_for_hit")(stop);
    } catch (py::error_already_set&) {
      debugger.attr("remove_breakpoint")(stop);
      throw;
    }
    debugger.attr("remove_breakpoint")(stop);
  }
}

// ---- Updates

py::set FrameManager::prepare() {
  refresh_thread_frames();
  suspend_parked_frames();
  py::set held;
  collect(&held);
  return held;
}

py::object FrameManager::new_step(py::handle record) {
  return py::reinterpret_borrow<py::object>(update_step::update_step_class())(
      py::arg("frame_manager") = self_object(), py::arg("obj") = record,
      py::arg("frame_restarter") = frame_restarter, py::arg("debugger") = debugger);
}

py::list FrameManager::update_module_frames(py::handle module) {
  py::set held = prepare();
  py::list steps;
  auto& module_record = as<modules::module_records::ModuleObject>(module);
  // Every frame maps its line from the text it runs to the new one: the old symbol is taken
  // before the file is read again, and the file is read once, for the first frame that moves.
  py::object old_symbol = module_record.symbol;
  bool preprocessed = false;
  for (py::handle value : py::list(records.attr("values")())) {
    auto& record = as<FrameRecord>(value);
    if (!held.contains(record.py_obj) || !is_frame_live(value)) continue;
    if (!equal(record.module, module)) continue;
    if (is_function_frame(record)) continue;  // left to update_frames
    if (!truthy(record.old_symbol)) record.old_symbol = old_symbol;
    if (!preprocessed) {
      module_record.preprocess();
      preprocessed = true;
    }
    record.new_symbol = module_record.symbol;
    steps.append(new_step(value));
  }
  check_all_restartable(frame_restarter, steps);
  for (py::handle step : steps) as<objects::object_tree::ActionBase>(step).execute(py::list());
  return steps;
}

py::list FrameManager::update_frames(py::handle actions) {
  // The function updates by the full name of the function they changed; the last one wins.
  py::dict updates;
  for (py::handle action : actions) {
    auto* update = dynamic_cast<objects::value_kinds::FunctionNode::UpdateAction*>(
        objects::PyRecord::of(action.ptr()));
    if (!update) continue;
    updates[text_of_utf8(full_name_of(symbol_of(update->obj)))] = action;
  }
  py::list steps;
  py::set held = prepare();
  for (py::handle value : py::list(records.attr("values")())) {
    auto& record = as<FrameRecord>(value);
    if (!held.contains(record.py_obj) || !is_frame_live(value)) continue;
    if (!is_function_frame(record)) continue;
    py::object name = record.metadata().attr("full_name");
    PyObject* found = dict_item(updates, name);
    if (found) {
      auto& update = as<objects::object_tree::BaseObject::UpdateAction>(found);
      record.new_symbol = symbol_of(update.new_node);
      if (!truthy(record.old_symbol)) record.old_symbol = symbol_of(update.obj);
    } else {
      // Unchanged: it restarts at its own line.
      record.old_symbol = record.node();
    }
    steps.append(new_step(value));
  }
  check_all_restartable(frame_restarter, steps);
  for (py::handle step : steps) as<objects::object_tree::ActionBase>(step).execute(actions);
  return steps;
}

int FrameManager::traverse(visitproc visit, void* arg) const {
  for (const py::object* ref : {&core, &debugger, &frame_restarter}) {
    if (int error = objects::visit_ref(*ref, visit, arg)) return error;
  }
  if (int error = objects::visit_ref(records, visit, arg)) return error;
  return objects::visit_ref(parked_, visit, arg);
}

void FrameManager::clear_references() {
  for (py::object* ref : {&core, &debugger, &frame_restarter}) *ref = py::none();
  records = py::dict();
  parked_ = py::dict();
}

py::object make_frame_manager(py::handle core, py::handle debugger, py::handle frame_restarter) {
  return py::reinterpret_borrow<py::object>(state().manager_class)(
      py::arg("core") = core, py::arg("debugger") = debugger,
      py::arg("frame_restarter") = frame_restarter);
}

FrameManager& running_frame_manager() {
  py::object manager = support::core_accessor::running().frame_manager();
  if (manager.is_none()) objects::raise_bare(PyExc_AssertionError);
  return as<FrameManager>(manager);
}

py::handle frame_manager_class() { return state().manager_class; }

}  // namespace vessik::frames::frame_manager
