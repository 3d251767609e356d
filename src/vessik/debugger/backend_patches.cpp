// The patches that debugger/backend makes to pydevd's classes for the debugger bridge.
#include <string>
#include <unordered_set>
#include <vector>

#include "vessik/base/engine_state.h"
#include "vessik/base/switch_values.h"
#include "vessik/debugger/backend.h"
#include "vessik/diagnostics/errors.h"
#include "vessik/diagnostics/log.h"
#include "vessik/frames/frame_names.h"
#include "vessik/pyutil.h"
#include "vessik/support/names_and_paths.h"

namespace vessik::debugger::backend::patches {

namespace {

using diagnostics::Level;
namespace errors = diagnostics::errors;

// What the patches keep; pydevd's classes are patched once per process, so this lives as long.
struct State {
  std::uint64_t breakpoint_changes = 0;  // the notices of PyDB.on_breakpoints_changed
  bool silenced = false;
  // The stack filter.
  bool stack_patched = false;
  py::handle saved_iter_visible;  // NetCommandFactory._iter_visible_frames_info before the patch
  std::string package_dir;        // the product package's directory
  // The trace dispatch.
  bool dispatch_patched = false;
  PyObject* saved_dispatch = nullptr;  // PyDBFrame.trace_dispatch before the patch
  PyObject* hooks_record = nullptr;    // the shared Hooks record
  PyObject* listeners_name = nullptr;  // "frame_exit_listeners", interned
  int yield_opcode = -1;
  // Generator and coroutine frames with an exception in flight: their next 'return' event ends
  // them even when it comes at a yield (a close() or a throw() that they do not catch).
  std::unordered_set<PyObject*> unwinding;
  // The breakpoint changes.
  bool changes_patched = false;
  PyObject* notified_bridge = nullptr;
  void (*changed_callback)(py::handle) = nullptr;
};
State& state() { return base::engine_state<State>(); }

// A function that takes anything and does nothing, for the backend's silenced log functions.
py::object do_nothing(const char* name) {
  return py::cpp_function([](py::args, py::kwargs) { return py::none(); }, py::name(name));
}

// ---- Stack filter

bool text_equals(py::handle obj, const char* text) {
  return PyUnicode_Check(obj.ptr()) && PyUnicode_CompareWithASCIIString(obj.ptr(), text) == 0;
}

std::string file_of(py::handle code) {
  py::object name = code.attr("co_filename");
  return PyUnicode_Check(name.ptr()) ? utf8_text(name) : std::string();
}

// A caller frame that the IDE's stack does not show: the engine's own code, a frame that frame
// reloading is restarting or dropping (its header is running), a frame of the backend's set-up,
// the import machinery's bootstrap, the synthetic first line of exec'd text, and the import
// system's frame-removal trampoline. A frame of a real source file on its line 1 is the user's.
bool hidden(py::handle frame) {
  py::object code = frame.attr("f_code");
  const std::string file = file_of(code);
  if (!state().package_dir.empty() &&
      support::runtime_utils::is_inside(file, state().package_dir)) {
    return true;
  }
  py::object locals = frame.attr("f_locals");
  py::object mode = locals.attr("get")(std::string(frames::names::kModeLocal));
  if (truthy(mode)) return true;
  if (backend::holds_backend_module(locals)) return true;
  py::object globals_file = frame.attr("f_globals").attr("get")("__file__");
  if (truthy(globals_file) && utf8_text(py::str(globals_file)).find("_bootstrap.py") !=
                                  std::string::npos) {
    return true;
  }
  if (equal(frame.attr("f_lineno"), py::int_(1)) && file.starts_with("<")) return true;
  return text_equals(code.attr("co_name"), "_call_with_frames_removed");
}

// The last frame written: one without a caller, or a module body run by a function (the
// launcher, the import system).
bool outermost(py::handle frame) {
  py::object back = frame.attr("f_back");
  if (!truthy(back)) return true;
  return text_equals(frame.attr("f_code").attr("co_name"), "<module>") &&
         !text_equals(back.attr("f_code").attr("co_name"), "<module>");
}

// The frames of one list of pydevd's FramesList chain, in order.
struct ListWalk {
  std::vector<py::object> frames;
  std::size_t next = 0;
};

// pydevd yields the visible frames of each list of the chain in order, skipping its own: the
// list a yielded frame belongs to is the current one when the frame is found further on in it,
// else the next list that holds it.
std::size_t list_of(std::vector<ListWalk>& lists, std::size_t current, py::handle frame) {
  for (std::size_t i = current; i < lists.size(); ++i) {
    auto& walk = lists[i];
    for (std::size_t k = i == current ? walk.next : 0; k < walk.frames.size(); ++k) {
      if (walk.frames[k].ptr() == frame.ptr()) {
        walk.next = k + 1;
        return i;
      }
    }
  }
  return current;
}

py::object iter_visible(py::args args, py::kwargs kwargs) {
  py::object frames = borrow(state().saved_iter_visible)(*args, **kwargs);
  py::object frames_list = args.size() > 2 ? py::object(args[2]) : kwargs["frames_list"];
  bool flatten = args.size() > 3 ? truthy(args[3])
                                 : kwargs.contains("flatten_chained") &&
                                       truthy(kwargs["flatten_chained"]);
  std::vector<ListWalk> lists;
  for (py::object list = frames_list; truthy(list) && (lists.empty() || flatten);
       list = attr_or_none(list, "chained_frames_list")) {
    ListWalk walk;
    append_all(walk.frames, list);
    lists.push_back(std::move(walk));
  }
  py::list kept;
  try {
    std::size_t current = 0;
    bool topmost = true, ended = false;
    for (py::handle item : py::iter(frames)) {
      py::object frame = borrow(item)[py::int_(1)];
      std::size_t list = list_of(lists, current, frame);
      if (list != current) {
        current = list;
        topmost = true;
        ended = false;
      }
      if (ended || (!topmost && hidden(frame))) continue;
      topmost = false;
      kept.append(item);
      ended = outermost(frame);
    }
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    // The IDE gets the frames written so far; the failure is shown, as pydevd's own writer does.
    error.restore();
    PyErr_PrintEx(0);
  }
  return py::iter(kept);
}

// ---- Trace dispatch

constexpr int kGeneratorFlags = CO_GENERATOR | CO_COROUTINE | CO_ASYNC_GENERATOR;

int code_flags(PyObject* frame) {
  auto code = py::reinterpret_steal<py::object>(
      reinterpret_cast<PyObject*>(PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(frame))));
  return reinterpret_cast<PyCodeObject*>(code.ptr())->co_flags;
}

// True when a 'return' event only pauses the frame: a generator or coroutine at a yield.
bool pauses(PyObject* frame) {
  if (!(code_flags(frame) & kGeneratorFlags)) return false;
  if (state().unwinding.erase(frame)) return false;
  auto* raw = reinterpret_cast<PyFrameObject*>(frame);
  int offset = PyFrame_GetLasti(raw);
  auto code =
      py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyFrame_GetCode(raw)));
  auto bytes = py::reinterpret_steal<py::object>(
      PyCode_GetCode(reinterpret_cast<PyCodeObject*>(code.ptr())));
  if (!bytes) throw py::error_already_set();
  return offset >= 0 && offset < PyBytes_GET_SIZE(bytes.ptr()) &&
         static_cast<unsigned char>(PyBytes_AS_STRING(bytes.ptr())[offset]) == state().yield_opcode;
}

void call_listeners(PyObject* frame) {
  py::object listeners = optional_attr(state().hooks_record, state().listeners_name);
  if (!listeners || !truthy(listeners)) return;
  for (py::handle listener : py::list(listeners)) {
    try {
      listener(py::handle(frame));
    } catch (py::error_already_set& error) {
      // The interpreter turns tracing off for a thread whose trace function raises: the
      // debugger would stop working there.
      if (!error.matches(PyExc_Exception)) throw;
      errors::HandlingException handling(errors::exception_of(error));
      diagnostics::log(Level::Error, "A frame-exit listener failed", py::none(), true);
    }
  }
}

// The argument named `name`, given by keyword and true, or the positional one at `index`.
PyObject* argument(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* name,
                   Py_ssize_t index) {
  if (kwnames) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
      if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, i), name) == 0) {
        PyObject* value = args[nargs + i];
        if (truthy(value)) return value;
      }
    }
  }
  if (index >= nargs) {
    PyErr_SetString(PyExc_IndexError, "trace_dispatch takes (frame, event, arg)");
    throw py::error_already_set();
  }
  return args[index];
}

void observe(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* event = argument(args, nargs, kwnames, "event", 2);
  PyObject* frame = argument(args, nargs, kwnames, "frame", 1);
  if (!PyFrame_Check(frame)) return;
  if (text_equals(event, "line")) {
    if (!state().unwinding.empty()) state().unwinding.erase(frame);
  } else if (text_equals(event, "exception")) {
    if (code_flags(frame) & kGeneratorFlags) state().unwinding.insert(frame);
  } else if (text_equals(event, "return")) {
    if (!pauses(frame)) call_listeners(frame);
  }
}

// PyDBFrame.trace_dispatch(self, frame, event, arg), called for every event of a traced frame.
PyObject* dispatch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!ran_for_c_call([&] { observe(args, nargs, kwnames); })) return nullptr;
  return PyObject_Vectorcall(state().saved_dispatch, args, nargs, kwnames);
}

PyMethodDef dispatch_def = {"trace_dispatch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&dispatch)),
                            METH_FASTCALL | METH_KEYWORDS,
                            "pydevd's trace dispatch, telling the frame-exit listeners when a "
                            "traced frame ends."};

}  // namespace

void silence_pydev_log() {
  const auto& found = backend::backend();
  if (state().silenced || !found.pydev_log) return;
  std::optional<py::object> seen = backend::command_processor_log();
  if (!seen) return;
  if (!seen->is_none()) {
    // This pydevd has no log_error or log_info; warn and error_once are there.
    for (const char* name : {"log_error", "warn", "log_info", "error_once"}) {
      if (has_attr(*seen, name)) seen->attr(name) = do_nothing(name);
    }
  }
  if (has_attr(found.pydev_log, "error")) found.pydev_log.attr("error") = do_nothing("error");
  state().silenced = true;
}

void patch_thread_stack() {
  const auto& found = backend::backend();
  if (state().stack_patched || !found.net_command_factory) return;
  if (base::is_set(base::debug_switches().debug)) return;
  state().package_dir = utf8_text(py::str(support::runtime_utils::package_dir()));
  py::object factory = borrow(found.net_command_factory);
  state().saved_iter_visible = keep(factory.attr("__dict__")["_iter_visible_frames_info"]);
  factory.attr("_iter_visible_frames_info") =
      py::cpp_function(&iter_visible, py::name("_iter_visible_frames_info"),
                       py::is_method(factory));
  state().stack_patched = true;
}

void patch_trace_dispatch(py::handle hooks) {
  const auto& found = backend::backend();
  if (state().dispatch_patched) return;
  state().hooks_record = borrow(hooks).release().ptr();
  // Looked up at every 'return' event: the name is made once.
  interned(state().listeners_name, "frame_exit_listeners");
  state().yield_opcode = py::module_::import("dis").attr("opmap")["YIELD_VALUE"].cast<int>();
  if (found.cython_frame_class) {
    // The Cython speed-ups trace through their own frame class, which cannot be patched.
    backend::feature_off("the frame-exit listeners",
                         "a patchable PyDBFrame (the Cython speed-ups are in use)");
  }
  if (!found.python_frame_class) return;
  py::object frame_class = borrow(found.python_frame_class);
  state().saved_dispatch =
      py::object(frame_class.attr("__dict__")["trace_dispatch"]).release().ptr();
  auto function = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&dispatch_def, nullptr,
                                                                      nullptr));
  if (!function) throw py::error_already_set();
  auto method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
  if (!method) throw py::error_already_set();
  frame_class.attr("trace_dispatch") = method;
  state().dispatch_patched = true;
}

void patch_breakpoints_changed(py::handle bridge, void (*on_changed)(py::handle bridge)) {
  const auto& found = backend::backend();
  if (!found.py_db_class) return;
  PyObject* previous = state().notified_bridge;
  state().notified_bridge = borrow(bridge).release().ptr();
  Py_XDECREF(previous);
  state().changed_callback = on_changed;
  if (state().changes_patched) return;
  py::object db_class = borrow(found.py_db_class);
  py::object saved = db_class.attr("__dict__")["on_breakpoints_changed"];
  db_class.attr("on_breakpoints_changed") = py::cpp_function(
      [saved](py::args args, py::kwargs kwargs) {
        ++state().breakpoint_changes;
        py::object result = saved(*args, **kwargs);
        ++state().breakpoint_changes;
        if (state().notified_bridge) state().changed_callback(state().notified_bridge);
        return result;
      },
      py::name("on_breakpoints_changed"), py::is_method(db_class));
  state().changes_patched = true;
}

std::optional<std::uint64_t> breakpoint_changes() {
  if (!state().changes_patched) return std::nullopt;
  return state().breakpoint_changes;
}

}  // namespace vessik::debugger::backend::patches
