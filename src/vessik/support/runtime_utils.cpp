#include "vessik/support/runtime_utils.h"

#include <pybind11/stl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "vessik/base/debug_switches.h"
#include "vessik/base/log_sink.h"
#include "vessik/environ/environ.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/support/colors.h"
#include "vessik/support/core_accessor.h"
#include "vessik/support/enums.h"
#include "vessik/base/platform.h"
#include "vessik/base/product.h"

// The frame object's layout, to read a frame's locals mapping without refreshing it first (every
// public accessor overwrites the mapping from the fast locals). CPython 3.11 only.
#define Py_BUILD_CORE 1
#include <internal/pycore_frame.h>
#undef Py_BUILD_CORE

namespace vessik::support::runtime_utils {

namespace {

constexpr const char* kPatchMarker = "__qm__patched__";

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

py::str to_py(std::string_view text) { return py::str(text.data(), text.size()); }

// ---- Quiet sections

struct QuietState {
  int depth = 0;  // quiet sections open on this thread
  int floor = 0;  // the depth when the innermost patched replacement started
};
thread_local QuietState quiet_state;

// ---- Process state

// The product package's directory, as the package's __file__ gives it; set at module init.
std::string product_package_dir;

py::handle trace_control_object;
py::handle stderr_filter_class;
py::handle signal_handler_class;
py::handle signal_handlers_class;
// Signal number -> the disposition found when the dispatcher was first installed for it.
py::handle previous_dispositions;

py::handle sys_module() {
  static py::handle sys = keep(py::module_::import("sys"));
  return sys;
}

// sys.<name>, or a null object when it is missing.
py::object sys_get(const char* name) {
  return py::reinterpret_borrow<py::object>(PySys_GetObject(name));
}
// Sets sys.<name>; a null object removes it.
void sys_set(const char* name, py::handle value) {
  if (PySys_SetObject(name, value.ptr()) < 0) throw py::error_already_set();
}

py::object real_stream() {
  py::object stream = sys_get("__stderr__");
  return stream ? stream : py::none();
}

[[noreturn]] void type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw py::error_already_set();
}

PyFrameObject* as_frame(py::handle frame, const char* operation) {
  if (!PyFrame_Check(frame.ptr())) {
    type_error(std::string(operation) + " expects a frame, got " +
               std::string(py::str(py::type::of(frame).attr("__name__"))));
  }
  return reinterpret_cast<PyFrameObject*>(frame.ptr());
}

std::string frame_filename(py::handle frame) {
  return py::str(frame.attr("f_code").attr("co_filename"));
}

// Logs a failure through the facade with its traceback as the exception being handled.
void log_failure(std::string_view message, py::error_already_set& error) {
  PyObject* previous = PyErr_GetHandledException();
  PyErr_SetHandledException(error.value().ptr());
  try {
    base::log_sink::log(base::Level::Error, message, py::none(), true);
  } catch (...) {
  }
  PyErr_SetHandledException(previous);
  Py_XDECREF(previous);
}

// Flushes the current and the original standard streams, ignoring streams that refuse.
void flush_standard_streams() {
  PyObject* seen[4] = {nullptr, nullptr, nullptr, nullptr};
  const char* names[4] = {"stdout", "stderr", "__stdout__", "__stderr__"};
  for (int i = 0; i < 4; ++i) {
    PyObject* stream = PySys_GetObject(names[i]);
    seen[i] = stream;
    if (!stream || stream == Py_None) continue;
    bool done = false;
    for (int j = 0; j < i; ++j) done = done || seen[j] == stream;
    if (done) continue;
    PyObject* result = PyObject_CallMethod(stream, "flush", nullptr);
    if (result) {
      Py_DECREF(result);
    } else {
      PyErr_Clear();
    }
  }
}

// True when a frame of the calling thread's stack runs code of the product package's own files
// in a namespace that `patch` has not marked.
bool package_frame_on_stack() {
  if (product_package_dir.empty()) return false;
  PyFrameObject* current = PyEval_GetFrame();
  if (!current) return false;
  py::object frame = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(current));
  while (frame) {
    auto* raw = reinterpret_cast<PyFrameObject*>(frame.ptr());
    auto code =
        py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyFrame_GetCode(raw)));
    PyObject* filename = reinterpret_cast<PyCodeObject*>(code.ptr())->co_filename;
    Py_ssize_t size = 0;
    const char* text =
        PyUnicode_Check(filename) ? PyUnicode_AsUTF8AndSize(filename, &size) : nullptr;
    if (!text) PyErr_Clear();
    if (text && is_inside(std::string_view(text, size), product_package_dir)) {
      auto globals = py::reinterpret_steal<py::object>(PyFrame_GetGlobals(raw));
      int marked = PyDict_Check(globals.ptr())
                       ? PyDict_Contains(globals.ptr(), py::str(kPatchMarker).ptr())
                       : 0;
      if (marked < 0) throw py::error_already_set();
      if (!marked) return true;
    }
    frame = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyFrame_GetBack(raw)));
  }
  return false;
}

// ---- Brackets as Python context managers

struct PyBracket {
  Bracket bracket;
  bool entered = false;
};

py::object as_context_manager(Bracket bracket) { return py::cast(PyBracket{std::move(bracket)}); }

// Keeps a Python object (or none yet) for a bracket's two halves.
using Slot = std::shared_ptr<py::object>;
Slot new_slot() { return std::make_shared<py::object>(); }

// sys.<name> = value for a section, the earlier stream put back afterwards.
Bracket swap_stream(const char* name, std::function<py::object()> replacement) {
  Slot saved = new_slot();
  return Bracket{[=] {
                   *saved = sys_get(name);
                   sys_set(name, replacement());
                 },
                 [=] {
                   py::object previous = std::move(*saved);
                   sys_set(name, previous);
                 }};
}

// ---- Trace control

bool speedups_enabled() {
  return truthy(environ::env().attr("debugger_speedups")) &&
         !base::debug_switches().test_kind.has_value();
}

py::object current_trace() { return sys_module().attr("gettrace")(); }

// TraceControl.set_trace: only with the debugger speed-ups on.
void control_set_trace(py::handle control, py::handle function) {
  if (truthy(control.attr("speedups_enabled")())) set_trace(function);
}

Bracket control_tracing(py::object control, bool flag) {
  Slot saved = new_slot();
  return Bracket{[=] {
                   *saved = current_trace();
                   control_set_trace(control, flag ? py::object(control.attr("saved_trace"))
                                                   : py::object(py::none()));
                 },
                 [=] {
                   py::object previous = std::move(*saved);
                   control_set_trace(control, previous);
                 }};
}

// ---- Frame iteration

struct FrameIterator {
  py::object next;  // the frame to look at next; none at the end
  bool skip_pydev;
};

py::object next_frame(FrameIterator& it) {
  while (!it.next.is_none()) {
    py::object frame = std::move(it.next);
    auto* back = PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(frame.ptr()));
    it.next = back ? py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(back))
                   : py::object(py::none());
    if (it.skip_pydev && is_pydev_frame(frame)) continue;
    return frame;
  }
  throw py::stop_iteration();
}

// ---- Standard-error filter

py::object filter_write(py::object /*self*/, py::object text) {
  if (in_quiet_section() || package_frame_on_stack()) return py::int_(0);
  return real_stream().attr("write")(text);
}

void build_stderr_filter(py::module_& m) {
  auto none_method = [](PyClass& cls, const char* name) {
    cls.method(name, [](py::object, py::args, py::kwargs) { return py::none(); });
  };
  PyClass cls(m, "StderrFilter", py::make_tuple(py::module_::import("typing").attr("TextIO")));
  cls.doc(
         "Stands in for sys.stderr: drops the engine's own text and passes the rest to the "
         "real standard error.")
      .method("write", &filter_write, py::arg("text"))
      // Lines go through write, so the same text passes or is dropped.
      .method(
          "writelines",
          [](py::object self, py::iterable lines) {
            for (py::handle line : lines) self.attr("write")(line);
          },
          py::arg("lines"))
      .property("buffer", [](py::object) { return real_stream().attr("buffer"); })
      .property("encoding", [](py::object) { return real_stream().attr("encoding"); })
      .property("line_buffering",
                [](py::object) { return truthy(real_stream().attr("line_buffering")); })
      .property("newlines", [](py::object) { return real_stream().attr("newlines"); })
      .property("errors", [](py::object) { return py::none(); })
      .property("mode", [](py::object) { return py::str(""); })
      .property("name", [](py::object) { return py::str("std"); })
      .property("closed", [](py::object) { return false; })
      .method("fileno", [](py::object) { return real_stream().attr("fileno")(); })
      .method("flush", [](py::object) { return real_stream().attr("flush")(); })
      .method("isatty", [](py::object) { return false; })
      .method("writable", [](py::object) { return true; });
  for (const char* name : {"close", "read", "readable", "readline", "readlines", "seek", "seekable",
                           "tell", "truncate", "__enter__", "__exit__", "__iter__", "__next__"}) {
    none_method(cls, name);
  }
  stderr_filter_class = cls.build().release();
}

// ---- Signals

bool is_dispatched(int signum) {
  return signum == SIGINT || signum == SIGTERM || signum == SIGHUP || signum == SIGQUIT;
}

// After the callbacks a termination signal other than the interrupt takes its earlier course:
// the disposition found at install is restored and the signal raised again (the default
// disposition ends the process with the signal's status). Should the process live on, the
// dispatcher is put back for the next signal.
void resend(py::handle cls, int signum) {
  py::dict previous = py::reinterpret_borrow<py::dict>(previous_dispositions);
  py::int_ key(signum);
  if (!previous.contains(key)) return;
  py::object signal = py::module_::import("signal");
  py::object disposition = previous[key];
  if (disposition.is_none()) disposition = signal.attr("SIG_DFL");
  signal.attr("signal")(key, disposition);
  try {
    signal.attr("raise_signal")(key);
  } catch (...) {
    signal.attr("signal")(key, cls.attr("dispatch"));
    throw;
  }
  signal.attr("signal")(key, cls.attr("dispatch"));
}

void dispatch(py::object cls, py::object signum, py::object frame) {
  py::list matching;
  for (py::handle record : py::reinterpret_borrow<py::iterable>(cls.attr("handlers"))) {
    if (record.attr("signals").contains(signum)) matching.append(record);
  }
  py::object ordered =
      py::module_::import("builtins")
          .attr("sorted")(
              matching,
              py::arg("key") = py::module_::import("operator").attr("attrgetter")("order"),
              py::arg("reverse") = true);
  for (py::handle record : ordered) record.attr("callback")(signum, frame);
  int number = py::int_(signum).cast<int>();
  if (number != SIGINT) resend(cls, number);
}

void install(py::object cls) {
  py::object signal = py::module_::import("signal");
  py::dict previous = py::reinterpret_borrow<py::dict>(previous_dispositions);
  for (int number : base::signals()) {
    if (!is_dispatched(number)) continue;
    py::object key = signal.attr("Signals")(number);
    py::object earlier = signal.attr("signal")(key, cls.attr("dispatch"));
    if (!previous.contains(py::int_(number))) previous[py::int_(number)] = earlier;
  }
}

void build_signal_classes(py::module_& m) {
  py::object typing = py::module_::import("typing");
  py::list fields;
  fields.append(py::make_tuple("callback", typing.attr("Callable")));
  fields.append(py::make_tuple("signals", typing.attr("List")[py::type::of(py::int_())]));
  fields.append(py::make_tuple("order", py::type::of(py::int_())));
  signal_handler_class = make_dataclass(m, "SignalHandler", fields).release();

  signal_handlers_class =
      PyClass(m, "SignalHandlers")
          .doc("The process-wide registry that shares the signals between several handlers.")
          .attr("handlers", py::list())
          .class_method(
              "register",
              [](py::object cls, py::object handler) {
                cls.attr("handlers").attr("append")(handler);
              },
              py::arg("cls"), py::arg("handler"))
          .class_method("install", &install)
          .class_method("dispatch", &dispatch, py::arg("cls"), py::arg("signum"), py::arg("frame"))
          .build()
          .release();
}

}  // namespace

// ---- Interpreter-free helpers

bool is_dunder(std::string_view name) { return starts_with(name, "__") && ends_with(name, "__"); }

std::vector<std::string> split_dotted(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) {
      parts.emplace_back(name.substr(start));
      return parts;
    }
    parts.emplace_back(name.substr(start, dot - start));
    start = dot + 1;
  }
}

std::string join_dotted(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '.';
    out += parts[i];
  }
  return out;
}

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = slash + 1;
  }
  return parts;
}

bool is_inside(std::string_view path, std::string_view dir) {
  if (!starts_with(path, "/") || !starts_with(dir, "/")) return false;
  auto file_parts = path_components(path);
  auto dir_parts = path_components(dir);
  if (file_parts.size() <= dir_parts.size()) return false;
  for (std::size_t i = 0; i < dir_parts.size(); ++i) {
    if (file_parts[i] != dir_parts[i]) return false;
  }
  return true;
}

std::string module_name_from_parts(std::vector<std::string> parts) {
  if (parts.empty()) throw std::invalid_argument("a module name needs a file below the root");
  std::string& last = parts.back();
  if (last.size() > 3 && ends_with(last, ".py")) last.resize(last.size() - 3);
  if (parts.size() > 1 && parts.back() == "__init__") parts.pop_back();
  return join_dotted(parts);
}

bool is_pydev_path(std::string_view path) {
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
  auto parts = path_components(path);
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

// ---- Quiet sections

QuietSection::QuietSection() { ++quiet_state.depth; }
QuietSection::~QuietSection() { --quiet_state.depth; }

PatchedCall::PatchedCall() : saved_floor_(quiet_state.floor) {
  quiet_state.floor = quiet_state.depth;
}
PatchedCall::~PatchedCall() { quiet_state.floor = saved_floor_; }

bool in_quiet_section() { return quiet_state.depth > quiet_state.floor; }

// ---- Runtime utilities

void sleep(double seconds) { py::module_::import("time").attr("sleep")(seconds); }

py::object current_os() {
  const auto platform = base::get_platform();
  const char* member = "UNKNOWN";
  if (platform == base::kPlatformLinux) member = "LINUX";
  if (platform == base::kPlatformDarwin) member = "MACOS";
  if (platform == base::kPlatformWindows) member = "WINDOWS";
  if (platform == base::kPlatformBsd) member = "BSD";
  return enums::os_kind().attr(member);
}

py::object package_dir() {
  py::object engine = py::module_::import("tovarin.vessik");
  return py::module_::import("pathlib").attr("Path")(engine.attr("__file__")).attr("parent");
}

std::string module_name_from_path(py::handle path, py::handle root) {
  py::object path_type = py::module_::import("pathlib").attr("Path");
  py::object resolved_root = path_type(root).attr("resolve")();
  py::object relative = path_type(path).attr("resolve")().attr("relative_to")(resolved_root);
  return module_name_from_parts(relative.attr("parts").cast<std::vector<std::string>>());
}

py::object load_module_from_file(py::handle path, py::handle root, py::handle name) {
  py::object module_name = truthy(name) ? py::reinterpret_borrow<py::object>(name)
                                        : py::object(py::str(module_name_from_path(path, root)));
  py::object util = py::module_::import("importlib.util");
  py::object loader = py::module_::import("importlib.machinery")
                          .attr("SourceFileLoader")(module_name, py::str(path));
  py::object spec = util.attr("spec_from_loader")(module_name, loader);
  if (spec.is_none()) {
    PyErr_SetString(PyExc_AssertionError, "spec_from_loader gave no module spec for the file");
    throw py::error_already_set();
  }
  py::object module = util.attr("module_from_spec")(spec);
  loader.attr("exec_module")(module);
  return module;
}

bool has_static_attr(py::handle obj, py::handle name) {
  static py::handle getattr_static = keep_import("inspect", "getattr_static");
  static py::handle missing = keep(py::module_::import("builtins").attr("object")());
  return !getattr_static(obj, name, missing).is(missing);
}

bool is_tool_run() {
  const auto name = base::kRunEnvVar;
  return py::module_::import("os").attr("environ").contains(to_py(name));
}

void print_stderr(std::string_view text) {
  bool unit = base::debug_switches().test_kind == base::TestKind::Unit;
  py::object stream = unit ? sys_get("stderr") : real_stream();
  if (!stream) stream = py::none();
  stream.attr("write")(to_py(colors::colorize(text, colors::kRed) + "\n"));
  stream.attr("flush")();
}

void exit_with_code(int code) {
  // The core's exit step runs once: an exit that starts while another is under way (from the
  // exit step itself, or from another thread) goes straight on to the end.
  static std::atomic<bool> exit_step_taken{false};
  try {
    auto delay = base::debug_switches().exit_delay;
    if (delay) sleep(*delay);
  } catch (py::error_already_set& error) {
    log_failure("The exit delay was cut short", error);
  } catch (...) {
  }
  if (!exit_step_taken.exchange(true)) {
    try {
      core_accessor::run_core_exit_step();
    } catch (py::error_already_set& error) {
      log_failure("The core's exit step failed; exiting anyway", error);
    } catch (...) {
    }
  }
  try {
    base::log_sink::log(base::Level::Info, "Exiting with code " + std::to_string(code));
  } catch (...) {
  }
  flush_standard_streams();
  ::_exit(code);
}

void patch(py::handle owner, py::handle name, py::handle function) {
  py::setattr(owner, name, function);
  // A C++ replacement has no namespace (and no frames); it opens a PatchedCall instead.
  py::object globals = py::getattr(function, "__globals__", py::none());
  if (!globals.is_none()) globals[kPatchMarker] = true;
}

bool is_patched_frame(py::handle frame) { return frame.attr("f_globals").contains(kPatchMarker); }

// ---- Brackets

Scoped::Scoped(Bracket bracket) : bracket_(std::move(bracket)) { bracket_.enter(); }

Scoped::~Scoped() {
  try {
    bracket_.leave();
  } catch (py::error_already_set& error) {
    error.discard_as_unraisable("restoring the state after a section");
  } catch (...) {
  }
}

// ---- Trace control and frames

void set_trace(py::handle function) {
  py::object saved = sys_get("stderr");
  sys_set("stderr", py::module_::import("io").attr("StringIO")());
  try {
    sys_module().attr("settrace")(function);
  } catch (...) {
    sys_set("stderr", saved);
    throw;
  }
  sys_set("stderr", saved);
}

Bracket tracing_disabled() {
  Slot saved = new_slot();
  return Bracket{[=] {
                   *saved = current_trace();
                   set_trace(py::none());
                 },
                 [=] {
                   py::object previous = std::move(*saved);
                   set_trace(previous);
                 }};
}

Bracket silence_warnings() {
  Slot saved = new_slot();
  return Bracket{[=] {
                   py::object warnings = py::module_::import("warnings");
                   *saved = warnings.attr("warn");
                   warnings.attr("warn") = py::cpp_function(
                       [](py::args, py::kwargs) { return py::none(); }, py::name("warn"));
                 },
                 [=] {
                   py::object previous = std::move(*saved);
                   py::module_::import("warnings").attr("warn") = previous;
                 }};
}

Bracket tracing(bool flag) {
  return control_tracing(py::reinterpret_borrow<py::object>(trace_control_object), flag);
}

py::handle trace_control() { return trace_control_object; }

// PyFrame_LocalsToFast pushes only a mapping refreshed from the frame since its last push, and a
// refresh overwrites the caller's edits: so take the mapping as it stands, refresh, put the
// caller's entries back exactly, and push. The one use of this 3.11-only call.
void locals_to_fast(py::handle frame) {
  PyFrameObject* raw = as_frame(frame, "locals_to_fast");
  PyObject* mapping = raw->f_frame->f_locals;
  py::object edited;
  if (mapping) {
    edited = py::reinterpret_steal<py::object>(PyDict_New());
    if (!edited || PyDict_Merge(edited.ptr(), mapping, 1) < 0) throw py::error_already_set();
  }
  if (PyFrame_FastToLocalsWithError(raw) < 0) throw py::error_already_set();
  if (edited) {
    auto current = py::reinterpret_borrow<py::object>(raw->f_frame->f_locals);
    auto wanted = py::reinterpret_borrow<py::dict>(edited);
    for (py::handle key : py::list(current.attr("keys")())) {
      if (!wanted.contains(key)) current.attr("__delitem__")(key);
    }
    for (auto [key, value] : wanted) {
      // Unchanged entries stay as they are (a module frame's mapping is its globals).
      PyObject* now = PyObject_GetItem(current.ptr(), key.ptr());
      if (!now) PyErr_Clear();
      if (now != value.ptr()) current.attr("__setitem__")(key, value);
      Py_XDECREF(now);
    }
  }
  PyFrame_LocalsToFast(raw, 1);
  if (PyErr_Occurred()) throw py::error_already_set();
}

bool replace_frame_local(py::handle frame, py::handle key, py::handle expected,
                         py::handle value) {
  PyFrameObject* raw = as_frame(frame, "replace_frame_local");
  // No collection (and so no finaliser) may run between the refresh and the push.
  const int collecting = PyGC_Disable();
  bool written = false;
  PyObject* mapping = PyFrame_GetLocals(raw);
  if (mapping) {
    PyObject* now = PyObject_GetItem(mapping, key.ptr());
    if (!now) PyErr_Clear();
    if (!expected || now == expected.ptr()) {
      written = PyObject_SetItem(mapping, key.ptr(), value.ptr()) == 0;
      if (written) PyFrame_LocalsToFast(raw, 1);
    }
    Py_XDECREF(now);
    Py_DECREF(mapping);
  }
  if (collecting) PyGC_Enable();
  if (PyErr_Occurred()) throw py::error_already_set();
  return written;
}

bool frame_holds(py::handle frame, py::handle obj) {
  PyFrameObject* raw = as_frame(frame, "frame_holds");
  _PyInterpreterFrame* data = raw->f_frame;
  PyCodeObject* code = data->f_code;
  PyObject** locals = _PyFrame_GetLocalsArray(data);
  for (int i = 0; i < code->co_nlocalsplus; ++i) {
    PyObject* value = locals[i];
    if (!value) continue;
    if (value == obj.ptr()) return true;
    if (PyCell_Check(value) && PyCell_GET(value) == obj.ptr()) return true;
  }
  if ((code->co_flags & CO_OPTIMIZED) || !data->f_locals) return false;
  if (PyDict_Check(data->f_locals)) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(data->f_locals, &position, &key, &value)) {
      if (value == obj.ptr()) return true;
    }
    return false;
  }
  // A class body's own namespace mapping.
  auto mapping = py::reinterpret_borrow<py::object>(data->f_locals);
  for (py::handle value : py::iter(mapping.attr("values")())) {
    if (value.is(obj)) return true;
  }
  return false;
}

bool is_pydevd_wait_frame(py::handle frame) {
  py::object code = frame.attr("f_code");
  return std::string(py::str(code.attr("co_filename"))).find("pydevd.py") != std::string::npos &&
         std::string(py::str(code.attr("co_name"))).find("do_wait_suspend") != std::string::npos;
}

bool is_pydev_frame(py::handle frame) { return is_pydev_path(frame_filename(frame)); }

// ---- Standard-error filter

Bracket stderr_filtered() {
  return swap_stream("stderr",
                     [] { return py::reinterpret_borrow<py::object>(stderr_filter_class)(); });
}

Bracket real_stderr() {
  return swap_stream("stderr", [] { return real_stream(); });
}

void run(py::handle code, py::handle globals, py::handle locals) {
  static py::handle exec = keep_import("builtins", "exec");
  QuietSection quiet;
  Scoped filtered(stderr_filtered());
  Scoped untraced(tracing_disabled());
  exec(code, globals, locals);
}

py::object compile_filtered(py::handle source, py::handle filename, py::handle mode) {
  static py::handle compile = keep_import("builtins", "compile");
  QuietSection quiet;
  Scoped filtered(stderr_filtered());
  return compile(source, filename, mode);
}

// ---- Signals

void register_signal_handler(py::object callback, py::list signals, int order) {
  py::object record = py::reinterpret_borrow<py::object>(signal_handler_class)(
      py::arg("callback") = callback, py::arg("signals") = signals, py::arg("order") = order);
  py::reinterpret_borrow<py::object>(signal_handlers_class).attr("register")(record);
}

void install_signal_handlers() {
  py::reinterpret_borrow<py::object>(signal_handlers_class).attr("install")();
}

// ---- Module

void init(py::module_& m) {
  product_package_dir = py::str(py::module_::import("os.path").attr("dirname")(
      py::module_::import(std::string(base::kPackageName).c_str()).attr("__file__")));
  previous_dispositions = keep(py::dict());

  if (!already_bound<PyBracket>(m, "_Bracket"))
  py::class_<PyBracket>(m, "_Bracket", "A section that restores the state it changed.")
      .def("__enter__",
           [](PyBracket& self) {
             if (self.entered) {
               PyErr_SetString(PyExc_RuntimeError, "this section is already entered");
               throw py::error_already_set();
             }
             self.bracket.enter();
             self.entered = true;
           })
      .def("__exit__", [](PyBracket& self, py::args) {
        if (self.entered) {
          self.entered = false;
          self.bracket.leave();
        }
        return false;
      });
  if (!already_bound<FrameIterator>(m, "_FrameIterator"))
  py::class_<FrameIterator>(m, "_FrameIterator", "A frame, then each of its callers.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &next_frame);

  // Runtime utilities
  m.def(
      "sleep", [](py::object seconds) { py::module_::import("time").attr("sleep")(seconds); },
      py::arg("seconds"), "Blocks the calling thread for that many seconds.");
  m.def("current_os", &current_os, "The operating-system kind this build is for.");
  m.def("is_linux", [] { return current_os().equal(enums::os_kind().attr("LINUX")); });
  m.def("is_bsd", [] { return current_os().equal(enums::os_kind().attr("BSD")); });
  m.def("is_macos", [] { return current_os().equal(enums::os_kind().attr("MACOS")); });
  m.def("is_windows", [] { return current_os().equal(enums::os_kind().attr("WINDOWS")); });
  m.def("package_dir", &package_dir, "The directory of the engine's extension module.");
  m.def(
      "module_name_from_path",
      [](py::object path, py::object root) { return module_name_from_path(path, root); },
      py::arg("path"), py::arg("root"), "The dotted module name of a file below a root.");
  m.def(
      "load_module_from_file",
      [](py::object path, py::object root, py::object name) {
        return load_module_from_file(path, root, name);
      },
      py::arg("path"), py::arg("root"), py::arg("name") = py::none(),
      "Creates and executes a module from a source file, outside sys.modules.");
  m.def(
      "has_static_attr", [](py::object obj, py::object name) { return has_static_attr(obj, name); },
      py::arg("obj"), py::arg("name"));
  m.def("is_tool_run", &is_tool_run, "Whether the engine's run command started this process.");
  m.def(
      "print_stderr", [](const std::string& text) { print_stderr(text); }, py::arg("text"),
      "Writes the text in red on the real standard error.");
  m.def(
      "exit_with_code", [](int code) { exit_with_code(code); }, py::arg("code"),
      "Shuts the core down and ends the process with the code.");
  m.def(
      "is_dunder", [](const std::string& name) { return is_dunder(name); }, py::arg("name"));
  m.def(
      "split_dotted", [](const std::string& name) { return split_dotted(name); }, py::arg("name"));
  m.def(
      "join_dotted", [](const std::vector<std::string>& parts) { return join_dotted(parts); },
      py::arg("parts"));
  m.def(
      "patch",
      [](py::object owner, py::object name, py::object function) { patch(owner, name, function); },
      py::arg("owner"), py::arg("name"), py::arg("function"));
  m.def(
      "is_patched_frame", [](py::object frame) { return is_patched_frame(frame); },
      py::arg("frame"));
  m.def("get_builtin_core",
        [] { return py::getattr(py::module_::import("builtins"), "__core__", py::none()); });

  // Trace control and frames
  m.def(
      "set_trace", [](py::object function) { set_trace(function); }, py::arg("function"),
      "sys.settrace without the noise it writes to the standard error.");
  m.def("tracing_disabled", [] { return as_context_manager(tracing_disabled()); });
  m.def("silence_warnings", [] { return as_context_manager(silence_warnings()); });
  trace_control_object =
      py::reinterpret_borrow<py::object>(
          PyClass(m, "TraceControl")
              .doc("Switches the debugger's tracing off and on, remembering its trace function.")
              .attr("saved_trace", py::none())
              .method("speedups_enabled", [](py::object) { return speedups_enabled(); })
              .method(
                  "set_trace",
                  [](py::object self, py::object function) { control_set_trace(self, function); },
                  py::arg("function"))
              .method("stop_tracing", [](py::object self) { self.attr("set_trace")(py::none()); })
              .method("restore_trace",
                      [](py::object self) { self.attr("set_trace")(self.attr("saved_trace")); })
              .method(
                  "save_trace",
                  [](py::object self, py::object function) { self.attr("saved_trace") = function; },
                  py::arg("function"))
              .method(
                  "tracing",
                  [](py::object self, py::object flag) {
                    return as_context_manager(control_tracing(self, truthy(flag)));
                  },
                  py::arg("flag"))
              .build())()
          .release();
  m.attr("trace_control") = trace_control_object;
  m.def(
      "iter_frames",
      [](py::object frame, py::object skip_pydev) {
        if (!frame.is_none()) as_frame(frame, "iter_frames");
        return FrameIterator{frame, truthy(skip_pydev)};
      },
      py::arg("frame"), py::arg("skip_pydev") = false, "The frame, then its caller, and so on.");
  m.def(
      "is_pydevd_wait_frame", [](py::object frame) { return is_pydevd_wait_frame(frame); },
      py::arg("frame"));
  m.def(
      "is_pydev_frame", [](py::object frame) { return is_pydev_frame(frame); }, py::arg("frame"));
  m.def(
      "locals_to_fast", [](py::object frame) { locals_to_fast(frame); }, py::arg("frame"),
      "Writes the frame's locals mapping back into its fast locals.");
  m.def(
      "replace_frame_local",
      [](py::object frame, py::object key, py::object expected, py::object value) {
        return replace_frame_local(frame, key, expected, value);
      },
      py::arg("frame"), py::arg("key"), py::arg("expected"), py::arg("value"),
      "Sets one local of the frame when it holds `expected` now; true when written.");
  m.def(
      "frame_holds", [](py::object frame, py::object obj) { return frame_holds(frame, obj); },
      py::arg("frame"), py::arg("obj"),
      "Whether a local variable of the frame holds the object (without refreshing f_locals).");

  // Standard-error filter
  build_stderr_filter(m);
  m.def("stderr_filtered", [] { return as_context_manager(stderr_filtered()); });
  m.def("real_stderr", [] { return as_context_manager(real_stderr()); });
  m.def(
      "run",
      [](py::object code, py::object globals, py::object locals) { run(code, globals, locals); },
      py::arg("code"), py::arg("globals"), py::arg("locals"),
      "exec with the standard error filtered and tracing off.");
  m.def(
      "compile_filtered",
      [](py::object source, py::object filename, py::object mode) {
        return compile_filtered(source, filename, mode);
      },
      py::arg("source"), py::arg("filename"), py::arg("mode"),
      "compile with the standard error filtered.");

  // Signals
  build_signal_classes(m);
}

}  // namespace vessik::support::runtime_utils
