#include "vessik/settings_library/secrets.h"

#include <string>

#include "vessik/base/engine_state.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/settings_library/vars.h"

namespace vessik::settings_library::secrets {

namespace detail {

State& state() { return base::engine_state<State>(); }

// The typed text converted by the variable's own conversion. A failure names the variable and
// its type, never the text: the original error, which quotes it, is dropped.
py::object convert_typed(py::handle var, py::handle text) {
  try {
    return var.attr("_from_str")(text);
  } catch (py::error_already_set& failure) {
    if (!failure.matches(PyExc_Exception)) throw;
    PyObject* kind = failure.matches(PyExc_TypeError) ? PyExc_TypeError : PyExc_ValueError;
    std::string message = "The text typed for \"" + std::string(py::str(var.attr("_fullname"))) +
                          "\" cannot be converted to \"" + type_name(var.attr("_type_")) + "\"";
    PyErr_SetString(kind, message.c_str());
    throw py::error_already_set();
  }
}

void get_secrets_from_input(py::object self) {
  py::object getpass = py::module_::import("getpass");
  for (py::handle var : self.attr("_flat")) {
    if (!truthy(py::getattr(var, "_value_from_input", py::bool_(false)))) continue;
    py::str prompt(std::string(py::str(var.attr("_fullname"))) + ": ");
    py::object text = getpass.attr("getpass")(prompt);
    py::object value = convert_typed(var, text);
    py::setattr(var.attr("_parent"), var.attr("_name"), value);
  }
}

}  // namespace detail

using detail::state;


}  // namespace vessik::settings_library::secrets
