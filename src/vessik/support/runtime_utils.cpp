#include "vessik/support/runtime_utils.h"

#include <unistd.h>

#include <atomic>
#include <string>

#include "vessik/base/engine_state.h"
#include "vessik/base/interpreter.h"
#include "vessik/base/log_sink.h"
#include "vessik/base/platform.h"
#include "vessik/base/product.h"
#include "vessik/base/switch_values.h"
#include "vessik/pyutil.h"
#include "vessik/support/brackets.h"
#include "vessik/support/core_accessor.h"
#include "vessik/support/enums.h"
#include "vessik/support/interpreter_frames.h"
#include "vessik/support/names_and_paths.h"
#include "vessik/support/signals.h"
#include "vessik/support/stderr_filter.h"
#include "vessik/support/trace_control.h"

namespace vessik::support::runtime_utils {

detail::RuntimeUtilsState& detail::runtime_utils_state() {
  return base::engine_state<detail::RuntimeUtilsState>();
}

namespace {

detail::RuntimeUtilsState& state() { return detail::runtime_utils_state(); }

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


}  // namespace

void sleep(double seconds) { state().time.attr("sleep")(seconds); }

py::object current_os() {
  const auto platform = base::get_platform();
  const char* member = "UNKNOWN";
  if (platform == base::kPlatformLinux) member = "LINUX";
  if (platform == base::kPlatformDarwin) member = "MACOS";
  if (platform == base::kPlatformWindows) member = "WINDOWS";
  if (platform == base::kPlatformBsd) member = "BSD";
  return enums::os_kind().attr(member);
}

namespace {

// Whether a class in `type`'s order defines a `__dict__` of its own (anything but the type's
// standard descriptor for its instances' namespace), which inspect.getattr_static then honours.
// With `instances`, the module type's member for its namespace counts as standard too (inspect
// reads the instances' namespace through it).
bool shadows_dict(PyTypeObject* type, bool instances = false) {
  PyObject* mro = type->tp_mro;
  if (!mro || !PyTuple_Check(mro)) return true;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    auto* entry = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    if (!entry->tp_dict) return true;
    PyObject* own = PyDict_GetItem(entry->tp_dict, state().dict_key.ptr());
    if (!own) continue;
    if (instances && entry == &PyModule_Type && Py_TYPE(own) == &PyMemberDescr_Type) continue;
    if (Py_TYPE(own) != &PyGetSetDescr_Type ||
        reinterpret_cast<PyDescrObject*>(own)->d_type != entry) {
      return true;
    }
  }
  return false;
}

// Whether the namespace of a class in `type`'s order holds `name`; -1 when that cannot be told
// without inspect (a class whose own type shadows `__dict__`).
int in_class_order(PyTypeObject* type, PyObject* name) {
  PyObject* mro = type->tp_mro;
  if (!mro || !PyTuple_Check(mro)) return -1;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    auto* entry = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    if (Py_TYPE(entry) != &PyType_Type && shadows_dict(Py_TYPE(entry))) return -1;
    if (dict_contains(entry->tp_dict, name)) return 1;
  }
  return 0;
}

// inspect.getattr_static's answer to "is there such an attribute", read natively: the
// instance's own namespace, the class's order, and for a class its metaclass's order. -1 where
// the object's shape asks for inspect itself.
int static_attr_native(py::handle obj, py::handle name) {
  if (!PyUnicode_Check(name.ptr())) return -1;
  PyTypeObject* klass;
  if (PyType_Check(obj.ptr())) {
    klass = reinterpret_cast<PyTypeObject*>(obj.ptr());
  } else {
    klass = Py_TYPE(obj.ptr());
    if (shadows_dict(klass, /*instances=*/true)) return -1;
    if (PyObject** slot = interpreter::dict_slot(obj.ptr()); slot && *slot) {
      if (!PyDict_Check(*slot)) return -1;
      if (dict_contains(*slot, name)) return 1;
    }
  }
  int found = in_class_order(klass, name.ptr());
  if (found != 0 || !PyType_Check(obj.ptr())) return found;
  return in_class_order(Py_TYPE(obj.ptr()), name.ptr());
}

}  // namespace

bool has_static_attr(py::handle obj, py::handle name) {
  if (int found = static_attr_native(obj, name); found >= 0) return found == 1;
  return !state().getattr_static(obj, name, state().missing).is(state().missing);
}

bool is_tool_run() { return state().os.attr("environ").contains(text_of_utf8(base::kRunEnvVar)); }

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

}  // namespace vessik::support::runtime_utils
