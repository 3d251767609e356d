#include "vessik/debugger/backend.h"

#include <set>
#include <string>

#include "vessik/diagnostics/log.h"
#include "vessik/pyutil.h"

namespace vessik::debugger::backend {

namespace {

using diagnostics::Level;

// Lives for the process, under the GIL.
struct State {
  Backend* backend = nullptr;  // looked up on first use
  std::set<std::string> reported;  // the features already reported as off
  bool launched = false;  // pydev_proxy starts the backend in this process
};
State state;

constexpr const char* kValidationVariable = "PYDEVD_DISABLE_FILE_VALIDATION";

// os.environ, looked up at each use: the program may replace it.
py::object environ_mapping() { return py::module_::import("os").attr("environ"); }

// The module, or none when it cannot be imported.
py::object optional_import(const char* name) {
  try {
    return py::module_::import(name);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ImportError)) throw;
    return py::none();
  }
}

// owner.name kept for the process, or null (and the feature reported off) when it is missing.
py::handle lookup(py::handle owner, const char* name, std::string_view feature,
                  std::string_view where) {
  py::object value = owner ? attr_or_none(owner, name) : py::object(py::none());
  if (value.is_none()) {
    feature_off(feature, std::string(where) + "." + name);
    return py::handle();
  }
  return keep(value);
}

// A module's attribute, or null when the module or the attribute is missing.
py::handle lookup_in(const char* module, const char* name, std::string_view feature) {
  py::object owner = optional_import(module);
  return lookup(owner.is_none() ? py::handle() : owner, name, feature, module);
}

// `cls` when it has every one of the methods, else null (and the feature reported off).
py::handle with_methods(py::handle cls, std::initializer_list<const char*> methods,
                        std::string_view feature, std::string_view where) {
  if (!cls) return cls;
  for (const char* method : methods) {
    if (!has_attr(cls, method)) {
      feature_off(feature, std::string(where) + "." + method);
      return py::handle();
    }
  }
  return cls;
}

Backend look_up() {
  py::object pydevd = py::module_::import("pydevd");
  Backend found;
  found.get_global_debugger =
      lookup(pydevd, "get_global_debugger", "the debugger bridge", "pydevd");
  py::object constants = optional_import("_pydevd_bundle.pydevd_constants");
  py::object holder =
      constants.is_none() ? py::object(py::none()) : attr_or_none(constants, "GlobalDebuggerHolder");
  if (!holder.is_none() && has_attr(holder, "global_dbg")) found.global_debugger_holder = keep(holder);

  py::handle api_class =
      lookup_in("_pydevd_bundle.pydevd_api", "PyDevdAPI", "the engine's own breakpoints");
  api_class = with_methods(api_class, {"add_breakpoint", "remove_breakpoint"},
                           "the engine's own breakpoints", "PyDevdAPI");
  if (api_class) found.api = keep(borrow(api_class)());

  const char* thread_commands = "resuming and stepping threads";
  found.process_net_command = lookup_in("_pydevd_bundle.pydevd_process_net_command",
                                        "process_net_command", thread_commands);
  found.cmd_thread_run =
      lookup_in("_pydevd_bundle.pydevd_comm_constants", "CMD_THREAD_RUN", thread_commands);
  found.cmd_step_return =
      lookup_in("_pydevd_bundle.pydevd_comm_constants", "CMD_STEP_RETURN", thread_commands);
  found.get_non_pydevd_threads =
      lookup_in("_pydevd_bundle.pydevd_utils", "get_non_pydevd_threads", thread_commands);
  found.get_thread_id =
      lookup_in("_pydevd_bundle.pydevd_constants", "get_thread_id", thread_commands);

  found.net_command_factory =
      with_methods(lookup_in("_pydevd_bundle.pydevd_net_command_factory_xml",
                             "NetCommandFactory", "the stack filter"),
                   {"_iter_visible_frames_info"}, "the stack filter", "NetCommandFactory");
  found.py_db_class = with_methods(lookup(pydevd, "PyDB", "the breakpoint-change log", "pydevd"),
                                   {"on_breakpoints_changed"}, "the breakpoint-change log",
                                   "PyDB");

  const char* frame_exit = "the frame-exit listeners";
  found.python_frame_class =
      with_methods(lookup_in("_pydevd_bundle.pydevd_frame", "PyDBFrame", frame_exit),
                   {"trace_dispatch"}, frame_exit, "PyDBFrame");
  py::object dispatch = optional_import("_pydevd_bundle.pydevd_trace_dispatch");
  if (!dispatch.is_none() && truthy(attr_or_none(dispatch, "USING_CYTHON"))) {
    py::object cython = optional_import("_pydevd_bundle.pydevd_cython");
    found.cython_frame_class =
        lookup(cython.is_none() ? py::handle() : cython, "PyDBFrame", frame_exit,
               "_pydevd_bundle.pydevd_cython");
  }

  py::object log = optional_import("_pydev_bundle.pydev_log");
  if (log.is_none()) {
    feature_off("silencing the backend's log", "_pydev_bundle.pydev_log");
  } else {
    found.pydev_log = keep(log);
  }
  return found;
}

// True when the loaded pydevd has a debugger that is connected to an IDE or tracing.
bool debugger_set_up() {
  py::object modules = py::module_::import("sys").attr("modules");
  py::object constants = modules.attr("get")("_pydevd_bundle.pydevd_constants");
  if (constants.is_none()) return false;
  py::object get = attr_or_none(constants, "get_global_debugger");
  if (get.is_none()) return false;
  py::object debugger = get();
  if (debugger.is_none()) return false;
  if (!attr_or_none(debugger, "writer").is_none()) return true;
  if (!modules.attr("get")("sys").attr("gettrace")().is_none()) return true;
  py::object threading = modules.attr("get")("threading");
  return !threading.is_none() && !attr_or_none(threading, "_trace_hook").is_none();
}

}  // namespace

void prepare_launch_environment() {
  state.launched = true;
  py::object environ = environ_mapping();
  // pydevd's pure-Python tracer unless the IDE asked for its Cython speed-ups: frame reloading
  // and the database mementos work with either.
  environ.attr("setdefault")("PYDEVD_USE_CYTHON", "NO");
  environ.attr("setdefault")(kValidationVariable, "1");
}

py::object debugged_backend() {
  py::object modules = py::module_::import("sys").attr("modules");
  if (!state.launched && (!modules.contains("pydevd") || !debugger_set_up())) {
    diagnostics::log(Level::Debug, "No debugger");
    return py::none();
  }
  environ_mapping().attr("setdefault")(kValidationVariable, "1");
  py::object pydevd = optional_import("pydevd");
  if (pydevd.is_none()) diagnostics::log(Level::Debug, "No debugger backend");
  return pydevd;
}

const Backend& backend() {
  if (!state.backend) {
    Backend found = look_up();
    if (!state.backend) state.backend = new Backend(found);
  }
  return *state.backend;
}

void feature_off(std::string_view feature, std::string_view missing) {
  if (!state.reported.insert(std::string(feature)).second) return;
  py::dict data;
  data["missing"] = text_of_utf8(missing);
  diagnostics::log(Level::Warning, "Debugger feature off: " + std::string(feature), data);
}

}  // namespace vessik::debugger::backend
