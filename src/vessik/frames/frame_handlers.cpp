#include "vessik/frames/frame_handlers.h"

#include <string>
#include <utility>

#include "vessik/base/engine_state.h"
#include "vessik/base/product.h"
#include "vessik/debugger/backend.h"
#include "vessik/debugger/bridge.h"
#include "vessik/diagnostics/errors.h"
#include "vessik/diagnostics/log.h"
#include "vessik/frames/frame_manager.h"
#include "vessik/frames/frame_metadata.h"
#include "vessik/frames/frame_names.h"
#include "vessik/frames/frame_records.h"
#include "vessik/modules/module_records.h"
#include "vessik/objects/object_tree.h"
#include "vessik/objects/value_kinds.h"
#include "vessik/pyutil.h"
#include "vessik/source_model/registry.h"
#include "vessik/support/code_tree.h"
#include "vessik/support/core_accessor.h"
#include "vessik/support/display_names.h"
#include "vessik/support/interpreter_frames.h"
#include "vessik/support/runtime_utils.h"
#include "vessik/support/stderr_filter.h"
#include "vessik/support/thread_exit.h"

namespace vessik::frames::frame_handlers {

namespace detail {
State& state() { return base::engine_state<State>(); }
}  // namespace detail

namespace {

namespace errors = diagnostics::errors;
namespace runtime = support::runtime_utils;
using diagnostics::Level;
using frame_manager::FrameManager;
using frame_records::FrameRecord;
using modules::module_records::ModuleObject;
using objects::object_tree::as;

constexpr double kParkedTurn = 0.1;
constexpr const char* kCellEntry = "__qm_class_cell__";

using detail::state;

// Runs engine code (a handler's preparation, the failure path, the watch): every failure, C++
// ones included, is reported by the internal-error guard and leaves as GuardedFailure.
template <typename F>
decltype(auto) guarded(F&& body) {
  return errors::internal_error_guard(std::forward<F>(body));
}

void check(bool condition) {
  if (!condition) objects::raise_bare(PyExc_AssertionError);
}

// The debugger bridge of the running core's frame manager (asserted to exist).
py::object debugger_of(FrameManager& manager) {
  check(!manager.debugger.is_none());
  return manager.debugger;
}

py::object new_result(py::handle ret, py::handle error) {
  return borrow(state().result_class)(ret, error);
}

void restore_all(py::handle mementos) {
  for (py::handle memento : mementos) memento.attr("restore")();
}

// The running thread whose identifier is `thread_id`.
py::object thread_with_id(py::handle thread_id) {
  for (py::handle thread : borrow(state().enumerate_threads)()) {
    if (equal(thread.attr("ident"), thread_id)) return borrow(thread);
  }
  PyErr_SetString(PyExc_RuntimeError, "The restarted frame's thread is not running");
  throw py::error_already_set();
}

// After the new code returned, a step command that is under way goes on from the old frame,
// which returns its value next. Set only while the thread steps: the debugger keeps the frame
// until its next step command.
void continue_steps_in(py::handle thread, py::handle frame) {
  debugger::backend::continue_step_from(thread, frame);
}

// The frame's record: the nearest recorded frame of the calling thread, taken off the list of
// parked frames (it runs again).
py::object calling_record(FrameManager& manager) {
  py::object record = manager.current_frame_record();
  manager.unpark(as<FrameRecord>(record).py_obj);
  return record;
}

void mark_stale(py::handle frame) {
  frame.attr("f_locals")[state().mode_local] = state().stale;
}

// The module record of a module body or class body frame: by the normal form of the frame's
// file name, then by its module name; none when the registry has none.
py::object module_record_of(py::handle frame) {
  py::object globals = frame.attr("f_globals");
  py::object file = globals["__file__"];
  py::object path = path_object(source_model::SourceRegistry::normalise(file));
  py::dict entry = support::core_accessor::running().module_registry().entry(path);
  PyObject* record = dict_item(entry, py::object(globals["__name__"]));
  return record ? borrow(record) : py::object(py::none());
}

// ---- The failure path

void start_watch(py::object debugger, py::object record);

// What a failure of the new code leads to: the user sees the exception (unless a guard has shown
// it already) and the notice, the frame gets its error breakpoint and is parked.
void new_code_failed(py::handle error, bool show) {
  guarded([&] {
    FrameManager& manager = frame_manager::running_frame_manager();
    py::object debugger = debugger_of(manager);
    diagnostics::log(Level::Info, "Exception during executing new frame code.");
    debugger.attr("cancel_wait")();
    if (show) errors::format_user_exception(error);
    runtime::print_stderr(base::kFrameCodeErrorNotice);
    py::object breakpoint = FrameHandlers::add_error_breakpoint();
    manager.park(manager.current_frame_record());
    start_watch(debugger, breakpoint);
  });
}

// The body of the watch: the breakpoint goes after its first hit, after 5 s without one, or when
// the next failure cancels the wait; one that the user removed meanwhile is left alone.
void watch_error_breakpoint(py::handle debugger, py::handle breakpoint) {
  try {
    guarded([&] {
      check(!debugger.is_none());
      debugger.attr("wait_for_hit")(breakpoint);
      int listed = PySequence_Contains(debugger.attr("list_breakpoints")().ptr(), breakpoint.ptr());
      if (listed < 0) throw py::error_already_set();
      if (!listed) return;
      if (diagnostics::log_enabled(Level::Info)) {
        diagnostics::log(Level::Info, "Deleting error breakpoint", breakpoint.attr("log_data")());
      }
      debugger.attr("remove_breakpoint")(breakpoint);
    });
  } catch (py::error_already_set& error) {
    // Reported by the guard already: the watch ends.
    if (!error.matches(errors::guarded_failure())) throw;
  }
}

// At the start of the interpreter's exit every watch still waiting stops waiting and ends.
void end_watches() {
  for (py::handle watch : py::list(borrow(state().watches))) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(watch);
    if (truthy(pair[0].attr("is_alive")())) pair[1].attr("cancel_wait")();
  }
}

void start_watch(py::object debugger, py::object breakpoint) {
  if (!state().exit_hook) {
    if (!support::thread_exit::at_exit(py::cpp_function(&end_watches))) return;
    state().exit_hook = true;
  }
  py::list watches = borrow(state().watches);
  py::list running;
  for (py::handle watch : watches) {
    if (truthy(py::reinterpret_borrow<py::tuple>(watch)[0].attr("is_alive")())) {
      running.append(watch);
    }
  }
  py::cpp_function body([debugger, breakpoint] { watch_error_breakpoint(debugger, breakpoint); });
  // Not a daemon: the interpreter's exit wakes it (see end_watches) and then waits for it.
  py::object thread = borrow(state().thread_class)(
      py::arg("target") = body, py::arg("name") = "tovarin error breakpoint",
      py::arg("daemon") = false);
  running.append(py::make_tuple(thread, debugger));
  watches[py::slice(0, static_cast<Py_ssize_t>(watches.size()), 1)] = running;
  thread.attr("start")();
}

// The new code runs outside the guard. An Exception from it parks the frame; anything else
// (an exit, an interrupt) passes to the old frame unchanged.
template <typename F>
py::object run_new_code(F&& run) {
  try {
    return new_result(run(), py::none());
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    py::object exc = errors::exception_of(error);
    FrameHandlers::on_new_code_error(exc);
    return new_result(py::none(), exc);
  }
}

// ---- The handlers

// A function to run for a restarted function frame, with the frame's thread and the frame.
struct Call {
  py::object function = py::none();
  py::object thread = py::none();
  py::object calling = py::none();

  py::object run(py::handle function_to_run, py::handle args, py::handle kwargs) const {
    py::object ret = py::reinterpret_borrow<py::object>(function_to_run)(
        *py::list(py::reinterpret_borrow<py::object>(args)),
        **py::dict(py::reinterpret_borrow<py::object>(kwargs)));
    continue_steps_in(thread, calling);
    return ret;
  }
};

// The function of the record's module whose code carries the old frame's full name, as its node
// in the module's tree gives it; a null object when no node's code does.
py::object new_function_for(FrameRecord& record) {
  const std::string full_name = utf8_text(record.metadata().attr("full_name"));
  auto& module = as<objects::object_tree::ContainerObject>(record.module);
  // The tree as the module stands now: a module that no reload has touched has none yet.
  module.process();
  for (auto [name, node] : module.collect_all()) {
    auto* function = dynamic_cast<objects::value_kinds::FunctionNode*>(
        objects::PyRecord::of(node.ptr()));
    if (!function) continue;
    py::object code = function->get_code();
    if (!PyCode_Check(code.ptr())) continue;
    auto names = frame_metadata::metadata_of(code);
    if (names && names->full_name == full_name) return function->get_function();
  }
  return py::object();
}

}  // namespace

py::object FrameHandlers::add_error_breakpoint() {
  FrameManager& manager = frame_manager::running_frame_manager();
  auto& record = as<FrameRecord>(manager.current_frame_record());
  py::object code = record.code();
  py::object breakpoint = debugger::bridge::stopping_record(
      as<ModuleObject>(record.module).path, code.attr("first_line"), code.attr("name"));
  if (diagnostics::log_enabled(Level::Info)) {
    diagnostics::log(Level::Info, "Adding error breakpoint", breakpoint.attr("log_data")());
  }
  debugger_of(manager).attr("add_breakpoint")(breakpoint);
  return breakpoint;
}

void FrameHandlers::on_new_code_error(py::handle error) { new_code_failed(error, true); }

py::object FrameHandlers::method_frame(py::object args, py::object kwargs, py::object mementos) {
  Call call = guarded([&] {
    FrameManager& manager = frame_manager::running_frame_manager();
    py::object record_object = calling_record(manager);
    auto& record = as<FrameRecord>(record_object);
    mark_stale(record.py_obj);
    py::object function = new_function_for(record);
    if (!function) {
      py::dict data;
      data["Module"] = text_of_utf8(
          support::display_names::registry().dotted_name(
              text_of(as<ModuleObject>(record.module).full_name())));
      diagnostics::log(Level::Error, "Could not retrieve method from module.", data);
    }
    Call found;
    found.thread = thread_with_id(record.thread_id);
    found.calling = find_calling_frame();
    check(function && truthy(function));
    found.function = function;
    restore_all(mementos);
    return found;
  });
  return run_new_code([&] { return call.run(call.function, args, kwargs); });
}

py::object FrameHandlers::function_frame(py::object function, py::object args,
                                         py::object kwargs, py::object mementos) {
  Call call = guarded([&] {
    FrameManager& manager = frame_manager::running_frame_manager();
    auto& record = as<FrameRecord>(calling_record(manager));
    Call found;
    found.thread = thread_with_id(record.thread_id);
    found.calling = find_calling_frame();
    restore_all(mementos);
    return found;
  });
  return run_new_code([&] { return call.run(function, args, kwargs); });
}

py::object FrameHandlers::module_frame(py::object mementos) {
  py::object module_record = guarded([&] {
    FrameManager& manager = frame_manager::running_frame_manager();
    py::object frame = as<FrameRecord>(calling_record(manager)).py_obj;
    mark_stale(frame);
    runtime::locals_to_fast(frame);
    py::object found = module_record_of(frame);
    if (!truthy(found)) {
      py::object globals = frame.attr("f_globals");
      auto& names = support::display_names::registry();
      py::dict data;
      data["file"] = text_of_utf8(names.shorten_name(text_of(globals["__file__"])));
      data["fullname"] = text_of_utf8(names.dotted_name(text_of(globals["__name__"])));
      diagnostics::log(Level::Error, "Could not retrieve module.", data);
    }
    check(truthy(found));
    restore_all(mementos);
    return found;
  });
  try {
    auto& record = as<ModuleObject>(module_record);
    record.preprocess();
    // The new text runs in the live module, the one that the import system and every importer
    // hold, and starts there as a module body does on its first run.
    py::dict namespace_ = record.py_obj.attr("__dict__");
    if (namespace_.contains(state().mode_local)) {
      PyDict_DelItem(namespace_.ptr(), state().mode_local.ptr());
    }
    record.run();
    return new_result(record.py_obj, py::none());
  } catch (py::error_already_set& error) {
    if (error.matches(errors::return_from_module())) return new_result(py::none(), py::none());
    py::object exc = errors::exception_of(error);
    if (is_instance(exc, errors::user_code_failure())) {
      // A new text that the engine's guard refused (one that does not compile): shown already.
      py::object cause = exc.attr("exc");
      new_code_failed(cause, /*show=*/false);
      return new_result(py::none(), cause);
    }
    if (!error.matches(PyExc_Exception)) throw;
    FrameHandlers::on_new_code_error(exc);
    return new_result(py::none(), exc);
  }
}

namespace {

// The new body's methods use the class cell that the new body made; the class statement that
// completes is the old one, whose own cell the interpreter fills. An entry of the namespace whose
// __set_name__ runs when the class exists fills the new cell too, then removes itself.
void keep_new_class_cell(py::dict& namespace_) {
  if (!namespace_.contains("__classcell__")) return;
  py::object cell = namespace_["__classcell__"];
  PyDict_DelItemString(namespace_.ptr(), "__classcell__");
  namespace_[kCellEntry] = borrow(state().cell_filler)(cell);
}

}  // namespace

void NewClassCell::set_name(py::handle owner, py::handle name) const {
  cell.attr("cell_contents") = owner;
  py::delattr(owner, name);
}

py::object FrameHandlers::class_frame(py::object mementos) {
  py::object code = guarded([&] {
    FrameManager& manager = frame_manager::running_frame_manager();
    py::object frame = as<FrameRecord>(calling_record(manager)).py_obj;
    mark_stale(frame);
    py::object found = module_record_of(frame);
    check(truthy(found));
    py::object tree = borrow(support::code_tree::code_tree_node())(
        as<ModuleObject>(found).get_code());
    py::object qualname = frame.attr("f_locals")["__qualname__"];
    py::object node = py::none();
    // Every nested code object's node, in the order of their first lines.
    for (py::handle candidate : tree.attr("all_symbols").attr("values")()) {
      if (equal(candidate.attr("full_name"), qualname)) {
        node = borrow(candidate);
        break;
      }
    }
    check(!node.is_none());
    restore_all(mementos);
    return py::make_tuple(node.attr("py_obj"), frame.attr("f_globals"));
  });
  return run_new_code([&]() -> py::object {
    py::dict namespace_;
    borrow(state().exec)(code[py::int_(0)], code[py::int_(1)], namespace_);
    keep_new_class_cell(namespace_);
    return namespace_;
  });
}

py::object find_calling_frame() {
  PyFrameObject* innermost = PyEval_GetFrame();
  if (!innermost) return py::none();
  py::object frame = borrow(reinterpret_cast<PyObject*>(innermost));
  while (!frame.is_none()) {
    if (frame_metadata::is_injected_code(frame.attr("f_code"))) return frame;
    frame = runtime::caller_of(frame);
  }
  return py::none();
}

void sleep_parked_frame() { runtime::sleep(kParkedTurn); }

py::handle reload_result_class() { return state().result_class; }
py::handle handler_base_class() { return state().base_class; }

}  // namespace vessik::frames::frame_handlers
