// The classes of settings typed in at the terminal, the declaration functions and the module's
// initialisation; their methods are in secrets.cpp.
#include "vessik/settings_library/secrets.h"

#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/settings_library/vars.h"

namespace vessik::settings_library::secrets {

using namespace detail;

void init(py::module_& m) {
  py::object none = py::none();
  state().secret_var_type =
      PyClass(m, "SecretVar", py::make_tuple(vars::var()))
          .annotate("_value_from_input", py::str("bool"))
          .method(
              "__init__",
              [](py::object self, py::object default_, py::object default_factory,
                 py::object value_from_input) {
                super_of(state().secret_var_type, self).attr("__init__")(default_, default_factory);
                self.attr("_value_from_input") = value_from_input;
              },
              py::arg("default") = none, py::arg("default_factory") = none,
              py::arg("value_from_input") = true)
          .build()
          .release();

  state().computed_secret_var_type =
      PyClass(m, "ComputedSecretVar",
              py::make_tuple(vars::computed_mixin(), state().secret_var_type))
          .method(
              "__init__",
              [](py::object self, py::object fget, py::object fset, py::object value_from_input) {
                vars::computed_mixin().attr("__init__")(self, fget, fset);
                py::reinterpret_borrow<py::object>(state().secret_var_type)
                    .attr("__init__")(self, py::arg("value_from_input") = value_from_input);
              },
              py::arg("fget") = none, py::arg("fset") = none, py::arg("value_from_input") = true)
          .build()
          .release();

  py::object secrets_group = PyClass(m, "SecretsGroup",
                                     py::make_tuple(py::object(py::reinterpret_borrow<py::object>(
                                         vars::var_group())[state().secret_var_type])))
                                 .build();

  state().secrets_type =
      PyClass(m, "Secrets", py::make_tuple(secrets_group))
          .method(
              "__init__",
              [](py::object self, py::object name) {
                super_of(state().secrets_type, self).attr("__init__")(name);
                self.attr("_root") = self;
                self.attr("_process")();
                self.attr("_get_secrets_from_input")();
              },
              py::arg("name") = "")
          .method("validate", [](py::object self) { self.attr("_validate")(); })
          .property("errors", [](py::object self) { return self.attr("_errors"); })
          .method("_get_secrets_from_input", &get_secrets_from_input)
          .build()
          .release();

  m.def(
      "secret",
      [](py::object default_, py::object default_factory, py::object value_from_input) {
        // A secret with a default is never asked for.
        if (truthy(default_)) value_from_input = py::bool_(false);
        return py::reinterpret_borrow<py::object>(state().secret_var_type)(
            default_, default_factory, value_from_input);
      },
      py::arg("default") = none, py::arg("default_factory") = none,
      py::arg("value_from_input") = true, "Declares a setting typed in at the terminal.");
  m.def(
      "computed_secret",
      [](py::object fget, py::object fset, py::object value_from_input) {
        return py::reinterpret_borrow<py::object>(state().computed_secret_var_type)(
            fget, fset, value_from_input);
      },
      py::arg("fget") = none, py::arg("fset") = none, py::arg("value_from_input") = true,
      "Declares a computed secret setting.");
  m.attr("Group") = vars::var_group();
}

}  // namespace vessik::settings_library::secrets
