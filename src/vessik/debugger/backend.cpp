#include "vessik/debugger/backend.h"

#include <set>
#include <string>

#include "vessik/base/engine_state.h"
#include "vessik/base/switch_values.h"
#include "vessik/diagnostics/log.h"
#include "vessik/pyutil.h"
#include "vessik/support/backend_hooks.h"
#include "vessik/support/names_and_paths.h"

namespace vessik::debugger::backend {

namespace {

using diagnostics::Level;

// Lives for the process, under the GIL.
struct State {
  Backend* backend = nullptr;  // looked up on first use
  std::set<std::string> reported;  // the features already reported as off
  bool launched = false;  // pydev_proxy starts the backend in this process
  py::handle launched_backend;  // the pydevd module that pydev_proxy runs; null before
};
State& state() { return base::engine_state<State>(); }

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

// Wraps PyDB.set_trace_for_frame_and_parents of a loaded pydevd module: setting the trace
// function of a frame that is going away raises RuntimeError, and the frame is simply not traced.
void patch_pydb(py::handle pydevd) {
  py::object py_db = attr_or_none(pydevd, "PyDB");
  if (py_db.is_none()) return;
  py::object wrapped = attr_or_none(py_db, "set_trace_for_frame_and_parents");
  if (wrapped.is_none()) return;
  py_db.attr("set_trace_for_frame_and_parents") = py::cpp_function(
      [wrapped](py::object self, py::args args, py::kwargs kwargs) {
        try {
          PyObject* result =
              PyObject_Call(wrapped.ptr(), (py::make_tuple(self) + args).ptr(), kwargs.ptr());
          if (!result) throw py::error_already_set();
          Py_DECREF(result);
        } catch (py::error_already_set& error) {
          if (!error.matches(PyExc_RuntimeError)) throw;
        }
      },
      py::name("set_trace_for_frame_and_parents"), py::is_method(py_db));
}

// pydevd not loaded yet: importing it costs more than the rest of the engine's start, so it is
// patched when something imports it (the debugger's launch, the program). A finder at the front
// of sys.meta_path answers that one import: the finders behind it find the module, and a loader
// around theirs patches it once it has run (detail::DeferredTracePatch, detail::PatchingLoader).
void patch_on_first_import() {
  py::list meta_path = py::module_::import("sys").attr("meta_path");
  for (py::handle finder : meta_path) {
    if (is_instance(finder, detail::trace_patch_classes().deferred_patch)) return;
  }
  meta_path.insert(0, borrow(detail::trace_patch_classes().deferred_patch)());
}

}  // namespace

bool is_backend_path(std::string_view path) {
  static constexpr std::string_view kDirectories[] = {"pydev",
                                                      "_pydev_bundle",
                                                      "_pydev_runfiles",
                                                      "_pydevd_bundle",
                                                      "_pydevd_frame_eval",
                                                      "pydev_ipython",
                                                      "pydevd_attach_to_process",
                                                      "pydevd_plugins"};
  static constexpr std::string_view kModules[] = {
      "pydevd.py",       "pydevd_file_utils.py",    "pydevd_tracing.py",
      "pydevconsole.py", "pydev_run_in_console.py", "pydev_app_engine_debug_startup.py"};
  auto parts = support::runtime_utils::path_components(path);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    for (auto dir : kDirectories) {
      if (parts[i] == dir && i + 1 < parts.size()) return true;
    }
  }
  if (!parts.empty()) {
    for (auto module : kModules) {
      if (parts.back() == module) return true;
    }
  }
  return false;
}

bool is_wait_code(std::string_view filename, std::string_view name) {
  return filename.find("pydevd.py") != std::string_view::npos &&
         name.find("do_wait_suspend") != std::string_view::npos;
}

bool is_backend_global(std::string_view name) { return name.starts_with("_pydev"); }

void attach_for_tests(int port) {
  py::object pydevd = py::module_::import("pydevd");
  pydevd.attr("settrace")(py::arg("host") = "127.0.0.1", py::arg("port") = port,
                          py::arg("suspend") = false);
  py::object debugger = pydevd.attr("get_global_debugger")();
  debugger.attr("prepare_to_run")();
  debugger.attr("_set_breakpoints_with_id") = false;
}

py::object global_debugger() {
  const Backend& found = backend();
  if (found.global_debugger_holder) return found.global_debugger_holder.attr("global_dbg");
  if (!found.get_global_debugger) return py::none();
  return borrow(found.get_global_debugger)();
}

// pydevd's type name of a line breakpoint.
constexpr const char* kLineType = "python-line";

py::object line_breakpoints(py::handle py_db) { return py_db.attr("breakpoints"); }

void add_line_breakpoint(py::handle api, py::handle py_db, py::handle file, py::handle id,
                         py::handle record) {
  api.attr("add_breakpoint")(py_db, file, kLineType, id, py::int_(record.attr("line")),
                             record.attr("condition"), py::str(record.attr("func_name")),
                             record.attr("expression"), py::str(record.attr("suspend_policy")),
                             record.attr("hit_condition"),
                             py::bool_(truthy(record.attr("is_logpoint"))));
}

void remove_line_breakpoint(py::handle api, py::handle py_db, py::handle file, py::handle id) {
  api.attr("remove_breakpoint")(py_db, file, kLineType, id);
}

py::object main_lock(py::handle py_db) { return attr_or_none(py_db, "_main_lock"); }

py::object received_breakpoints(py::handle py_db) {
  return attr_or_none(py_db, "api_received_breakpoints");
}

bool was_hit(py::handle breakpoint) { return truthy(attr_or_none(breakpoint, "_hit_count")); }

bool holds_backend_module(py::handle locals) {
  return py::reinterpret_borrow<py::object>(locals).contains("pydevd");
}

std::optional<py::object> command_processor_log() {
  py::object net_command;
  try {
    net_command = py::module_::import("_pydevd_bundle.pydevd_process_net_command");
    py::module_::import("pydevd_tracing");
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ImportError)) throw;
    return std::nullopt;
  }
  return attr_or_none(net_command, "pydev_log");
}

void run_launched_backend() {
  py::object pydevd = py::module_::import("pydevd");
  if (!state().launched_backend) state().launched_backend = keep(pydevd);
  pydevd.attr("main")();
}

void patch_trace_setup() {
  py::object pydevd;
  try {
    pydevd = py::module_::import("pydevd");
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ImportError)) throw;
    return;
  }
  patch_pydb(pydevd);
}

void prepare_trace_setup() {
  py::dict modules = py::module_::import("sys").attr("modules");
  if (modules.contains("pydevd")) {
    // The debugger backend is loaded: its entry goes (when pydevd runs a program, the entry is
    // the launcher's __main__ module, filed under pydevd's name).
    PyDict_DelItemString(modules.ptr(), "pydevd");
    if (state().launched_backend) {
      // pydev_proxy's backend runs this command line: its module takes the entry back (patched
      // when it was imported), so that the engine patches the classes of the running debugger
      // and not those of a second copy of pydevd.
      if (PyDict_SetItemString(modules.ptr(), "pydevd", state().launched_backend.ptr()) < 0) {
        throw py::error_already_set();
      }
    } else {
      patch_trace_setup();
    }
  } else {
    patch_on_first_import();
  }
}

namespace detail {

TracePatchClasses& trace_patch_classes() { return base::engine_state<TracePatchClasses>(); }

py::object PatchingLoader::create_module(py::handle spec) const {
  if (!has_attr(loader, "create_module")) return py::none();
  return loader.attr("create_module")(spec);
}

void PatchingLoader::exec_module(py::handle module) const {
  loader.attr("exec_module")(module);
  patch_pydb(module);
}

py::object PatchingLoader::forwarded(py::handle name) const { return loader.attr(name); }

py::object DeferredTracePatch::find_spec(py::handle finder, py::handle name, py::handle,
                                         py::handle) {
  if (!PyUnicode_Check(name.ptr()) || text_of(name) != "pydevd") return py::none();
  py::list meta_path = py::module_::import("sys").attr("meta_path");
  if (meta_path.contains(finder)) meta_path.attr("remove")(finder);
  py::object spec = py::module_::import("importlib.util").attr("find_spec")(name);
  if (spec.is_none() || spec.attr("loader").is_none()) return spec;
  spec.attr("loader") = borrow(trace_patch_classes().patching_loader)(spec.attr("loader"));
  return spec;
}

}  // namespace detail

void mark_engine_untraced() {
  if (base::is_set(base::debug_switches().debug)) return;
  // The value in DONT_TRACE that marks pydevd's own files.
  constexpr int kDebuggerOwnFile = 2;
  py::object table =
      py::module_::import("_pydevd_bundle.pydevd_dont_trace_files").attr("DONT_TRACE");
  // The engine's modules all live in the one extension file.
  py::object file = py::module_::import("tovarin.vessik").attr("__file__");
  table[py::module_::import("os.path").attr("basename")(file)] = kDebuggerOwnFile;
}

void continue_step_from(py::handle thread, py::handle frame) {
  py::object info = attr_or_none(thread, "additional_info");
  if (info.is_none()) return;
  py::object command = attr_or_none(info, "pydev_step_cmd");
  if (command.is_none() || equal(command, py::int_(-1))) return;
  info.attr("pydev_step_stop") = frame;
}

void prepare_launch_environment() {
  state().launched = true;
  py::object environ = environ_mapping();
  // pydevd's pure-Python tracer unless the IDE asked for its Cython speed-ups: frame reloading
  // and the database mementos work with either.
  environ.attr("setdefault")("PYDEVD_USE_CYTHON", "NO");
  environ.attr("setdefault")(kValidationVariable, "1");
}

py::object debugged_backend() {
  py::object modules = py::module_::import("sys").attr("modules");
  if (!state().launched && (!modules.contains("pydevd") || !debugger_set_up())) {
    diagnostics::log(Level::Debug, "No debugger");
    return py::none();
  }
  environ_mapping().attr("setdefault")(kValidationVariable, "1");
  py::object pydevd = optional_import("pydevd");
  if (pydevd.is_none()) diagnostics::log(Level::Debug, "No debugger backend");
  return pydevd;
}

const Backend& backend() {
  if (!state().backend) {
    Backend found = look_up();
    if (!state().backend) state().backend = new Backend(found);
  }
  return *state().backend;
}

void feature_off(std::string_view feature, std::string_view missing) {
  if (!state().reported.insert(std::string(feature)).second) return;
  py::dict data;
  data["missing"] = text_of_utf8(missing);
  diagnostics::log(Level::Warning, "Debugger feature off: " + std::string(feature), data);
}

// The lower layers' hooks, filled in when the extension (or the C++ tests) load: the hooks are
// constant-initialised, so this runs after they are in place whatever the order of the files.
const bool hooks_filled = [] {
  support::backend_hooks::Hooks& hooks = support::backend_hooks::hooks();
  hooks.is_backend_path = &is_backend_path;
  hooks.is_wait_code = &is_wait_code;
  hooks.is_backend_global = &is_backend_global;
  hooks.attach_for_tests = &attach_for_tests;
  return true;
}();

}  // namespace vessik::debugger::backend
