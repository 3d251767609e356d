/*
 * Supplies what the plug-ins share: module lookup, a search for the user's running function,
 * guarded steps, and the base class's own methods. There are two ways to survive a failure:
 * guarded_step is for the engine's own work and turns only the guard's failure into false, while
 * database_step is for work on the user's database and reports an Exception with the function's
 * name. The breakpoint check and shown_function both rest on injected_frame, which walks the
 * interpreter's frames outwards. The class handles and sys.modules are read from the State, so the
 * module's init has to run first.
 */
#include "vessik/integrations/plugin.h"

#include <algorithm>
#include <string>
#include <utility>

#include "vessik/base/engine_state.h"
#include "vessik/base/product.h"
#include "vessik/debugger/bridge.h"
#include "vessik/diagnostics/errors.h"
#include "vessik/diagnostics/log.h"
#include "vessik/frames/frame_names.h"
#include "vessik/integrations/plugin_registry.h"
#include "vessik/pyutil.h"
#include "vessik/support/core_accessor.h"
#include "vessik/support/interpreter_frames.h"
#include "vessik/support/names_and_paths.h"
#include "vessik/support/stderr_filter.h"

namespace vessik::integrations {

namespace {

namespace errors = diagnostics::errors;

using plugin::detail::state;

// Every code object compiled with a frame-reload header holds the name of its mode local among
// its constants.
constexpr const char* kModeLocal = "__qm_mode__";

// PySequence_Contains answers 1, 0, or -1 with a Python error set, and that error is passed on as
// an exception.
bool is_injected_code(py::handle code) {
  int found = PySequence_Contains(code.attr("co_consts").ptr(), py::str(kModeLocal).ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

// The frame of the user's function that is asking for mementos: the innermost frame running code
// with a frame-reload header (the engine's own operations occupy no interpreter frame).
py::object injected_frame() {
  PyFrameObject* current = PyEval_GetFrame();
  if (!current) return py::none();
  for (py::object frame = borrow(reinterpret_cast<PyObject*>(current)); !frame.is_none();
       frame = support::runtime_utils::caller_of(frame)) {
    // PyFrame_GetCode returns a new reference, so it is stolen here; borrowing it would leak a
    // code object per frame visited.
    auto code = py::reinterpret_steal<py::object>(
        reinterpret_cast<PyObject*>(PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(frame.ptr()))));
    if (is_injected_code(code)) return frame;
  }
  return py::none();
}

}  // namespace

py::object as_method(py::object function) {
  PyObject* method = PyInstanceMethod_New(function.ptr());
  if (!method) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(method);
}

py::object loaded_module(const char* name) {
  // The dictionary gives a borrowed reference, or null without an error when the name is missing;
  // the module gets a reference of its own before it is returned.
  PyObject* module = PyDict_GetItemString(state().sys_modules.ptr(), name);
  return module ? borrow(module) : py::none();
}

py::object framework_module(const char* name) {
  // An entry of None, Python's mark for a blocked import, also ends the search here: none comes
  // back and no import is tried.
  if (PyObject* module = PyDict_GetItemString(state().sys_modules.ptr(), name)) return borrow(module);
  try {
    return borrow(state().import_module)(name);
  } catch (py::error_already_set& error) {
    // ModuleNotFoundError is an ImportError too; another error raised by the module's own code
    // while it loads goes to the caller.
    if (!error.matches(PyExc_ImportError)) throw;
    return py::none();
  }
}

bool frame_has_breakpoint(support::core_accessor::CoreContract& core) {
  // Without a debugger the answer comes before the walk over the frames, which matters because
  // this is asked at function starts.
  if (!core.debugger()) return false;
  py::object frame = injected_frame();
  if (frame.is_none()) return false;
  auto code = py::reinterpret_steal<py::object>(
      reinterpret_cast<PyObject*>(PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(frame.ptr()))));
  return debugger::bridge::code_has_breakpoint(core.debugger(), code);
}

support::core_accessor::CoreContract& core_of(py::handle plugin) {
  // registry_of raises a TypeError when the plug-in's `registry` is not a plug-in registry.
  return support::core_accessor::contract_of(
      plugin_registry::registry_of(plugin.attr("registry")).core);
}

bool step_done(py::handle plugin, const char* name) {
  return truthy(attr_or_none(plugin, name));
}

void log_info(py::handle plugin, const std::string& message) {
  plugin.attr("logger").attr("info")(message);
}

bool guarded_step(const std::function<void()>& step) {
  try {
    errors::internal_error_guard(step);
    return true;
  } catch (py::error_already_set& error) {
    // Only the failure that the guard raises becomes false; another Python error still reaches the
    // caller.
    if (!error.matches(errors::guarded_failure())) throw;
    return false;
  }
}

std::string shown_function() {
  try {
    py::object frame = injected_frame();
    if (frame.is_none()) return "a function";
    py::object code = frame.attr("f_code");
    return utf8_text(code.attr("co_qualname")) + " in " +
           support::runtime_utils::console_path(fspath_text(code.attr("co_filename")));
  } catch (py::error_already_set& error) {
    // This runs while another failure is being reported, so an ordinary error in finding the name
    // costs only the name. KeyboardInterrupt and SystemExit still pass.
    if (!error.matches(PyExc_Exception)) throw;
    return "a function";
  }
}

void report_database_failure(std::string_view log_message, std::string_view notice,
                             const py::error_already_set& error) {
  py::object exc = errors::exception_of(error);
  {
    // The log call is given no exception, only the wish for a traceback, so the exception counts
    // as the one being handled until this block ends.
    errors::HandlingException handling(exc);
    diagnostics::log(diagnostics::Level::Error, log_message, py::none(), /*with_traceback=*/true);
  }
  using support::runtime_utils::replace_all;
  // The function is filled in before the error, so a "{function}" inside the error's own text is
  // shown as it stands.
  std::string text = replace_all(std::string(notice), "{function}", shown_function());
  text = replace_all(std::move(text), "{error}", errors::one_line(exc));
  support::runtime_utils::print_stderr(text);
}

bool database_step(std::string_view log_message, std::string_view notice,
                   const std::function<void()>& step) {
  try {
    step();
    return true;
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    report_database_failure(log_message, notice, error);
    return false;
  }
}

py::object pair_guard(py::object pair, std::function<void()> enter, std::function<void()> leave) {
  return py::cast(plugin::detail::PairGuard{std::move(pair), std::move(enter), std::move(leave)});
}

namespace plugin {

namespace detail {

State& state() { return base::engine_state<State>(); }

py::object PairGuard::enter_guard() {
  // When `enter` throws, `entered` stays false, and a later exit does not run `leave` for an entry
  // that never finished.
  if (enter) enter();
  entered = true;
  return pair;
}

bool PairGuard::exit_guard() {
  if (entered) {
    // The flag is cleared before the call, so `leave` does not run a second time even when it
    // throws and the exit is called again.
    entered = false;
    if (leave) leave();
  }
  return false;
}

void plugin_post_init(py::object self) {
  py::object facade = borrow(diagnostics::logger());
  // The child logger is named by the class attribute `name`, not by the class's own name:
  // PandasPlugin logs as "Pandas". It has to be set before log_info, which reads it.
  self.attr("logger") = facade.attr("child")(py::str(py::type::of(self).attr("name")));
  log_info(self, "Creating plugin");
}

bool plugin_frame_has_breakpoint(py::object self) { return frame_has_breakpoint(core_of(self)); }

bool plugin_is_module(py::object, py::object module, py::object name) {
  py::object module_name = optional_attr(module, "__name__");
  // A module object without `__name__` matches no name.
  return module_name && equal(module_name, name);
}

}  // namespace detail

py::handle plugin_class() { return detail::state().plugin; }
py::handle memento_class() { return detail::state().memento; }

}  // namespace plugin

}  // namespace vessik::integrations
