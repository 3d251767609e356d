#include "vessik/support/waiting/wait_until.h"

#include "vessik/pyutil.h"

namespace vessik::support::waiting::wait_until {

py::object wait_for(py::handle attempts, py::handle interval, py::handle condition,
                    py::handle on_timeout, py::handle before_attempt, py::handle raise_on_timeout) {
  PyObject* index = PyNumber_Index(attempts.ptr());  // a fraction or a text is refused here
  if (!index) throw py::error_already_set();
  long long count = PyLong_AsLongLong(py::reinterpret_steal<py::object>(index).ptr());
  if (count == -1 && PyErr_Occurred()) throw py::error_already_set();

  py::object result = py::none();
  for (long long attempt = 0; attempt < count; ++attempt) {
    py::object outcome;
    try {
      before_attempt();
      outcome = condition();
    } catch (py::error_already_set& error) {
      // Only ordinary failures are retried: an interrupt or an exit request ends the wait.
      if (!error.matches(PyExc_Exception) || attempt == count - 1) throw;
      continue;
    }
    result = std::move(outcome);
    if (truthy(result)) return result;
    // Looked up at each pause; time.sleep releases the GIL and runs the signal handlers.
    py::module_::import("time").attr("sleep")(interval);
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
  on_timeout();
  if (truthy(raise_on_timeout)) {
    PyErr_SetString(PyExc_RuntimeError, "Timeout waiting for condition");
    throw py::error_already_set();
  }
  return result;
}

void init(py::module_& m) {
  py::object always = py::cpp_function([] { return true; }, py::name("always"));
  py::object nothing = py::cpp_function([] {}, py::name("nothing"));
  m.def("wait_for", &wait_for, py::arg("attempts"), py::arg("interval"),
        py::arg("condition") = always, py::arg("on_timeout") = nothing,
        py::arg("before_attempt") = nothing, py::arg("raise_on_timeout") = false,
        "Calls `condition` until it gives a true result, at most `attempts` times, sleeping "
        "`interval` seconds after each false result; returns that result.");
}

}  // namespace vessik::support::waiting::wait_until
