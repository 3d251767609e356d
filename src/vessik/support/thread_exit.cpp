#include "vessik/support/thread_exit.h"

#include "vessik/pyutil.h"

namespace vessik::support::thread_exit {

namespace {

// threading.Event, set when the interpreter starts to exit; made on first use, under the GIL.
PyObject* g_exit_event = nullptr;

bool register_hook(py::handle callback) {
  try {
    py::module_::import("threading").attr("_register_atexit")(callback);
    return true;
  } catch (py::error_already_set& error) {
    // "can't register atexit after shutdown"
    if (!error.matches(PyExc_RuntimeError)) throw;
    return false;
  }
}

py::handle exit_event() {
  if (!g_exit_event) {
    py::object event = py::module_::import("threading").attr("Event")();
    if (!register_hook(event.attr("set"))) event.attr("set")();
    g_exit_event = event.release().ptr();
  }
  return g_exit_event;
}

}  // namespace

bool at_exit(py::object callback) {
  if (exiting()) return false;
  return register_hook(callback);
}

bool exiting() { return truthy(exit_event().attr("is_set")()); }

bool wait_unless_exiting(double seconds) { return truthy(exit_event().attr("wait")(seconds)); }

}  // namespace vessik::support::thread_exit
