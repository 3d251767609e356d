// The classes of settings read from the environment, the declaration functions and the module's
// initialisation; their methods are in environ.cpp.
#include "vessik/settings_library/environ.h"

#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/settings_library/exceptions.h"
#include "vessik/settings_library/vars.h"

namespace vessik::settings_library::environ {

using namespace detail;

void init(py::module_& m) {
  state().os = keep(py::module_::import("os"));
  py::object none = py::none();
  py::object env_var_base = py::reinterpret_borrow<py::object>(vars::var());
  // The class-level _raw of False answers env_fullname and env_name until env_var_init sets the
  // instance's own, which it does only after the base constructor returns. In env_name the
  // underscores go before the dots are replaced, otherwise the separators would be lost too: the
  // full name "app.db_host" gives APP_DBHOST, while a raw variable named "db_host" gives DB_HOST.
  state().env_var_type = PyClass(m, "EnvVar", py::make_tuple(env_var_base))
                             .annotate("_raw", py::str("bool"))
                             .attr("_raw", py::bool_(false))
                             .method("__init__", &env_var_init, py::arg("default") = none,
                                     py::arg("default_factory") = none, py::arg("raw") = false)
                             .property("_fullname", &env_fullname)
                             .method("_init_value", &env_var_init_value)
                             .method("_get_env_name", &env_name)
                             .build()
                             .release();

  // Its constructor calls the two bases' constructors by name, the mixin's with the getter and
  // setter and then EnvVar's with raw alone, so the default stays None.
  state().computed_env_var_type =
      PyClass(m, "ComputedEnvVar", py::make_tuple(vars::computed_mixin(), state().env_var_type))
          .method("__init__", &computed_env_var_init, py::arg("fget") = none,
                  py::arg("fset") = none, py::arg("raw") = false)
          .build()
          .release();

  // The load flag works per group: env_var_init_value looks at the _load of the leaf's own parent.
  // It is on by default here but off by default for Environ.
  state().env_group_type = PyClass(m, "EnvGroup",
                                   py::make_tuple(py::object(py::reinterpret_borrow<py::object>(
                                       vars::var_group())[state().env_var_type])))
                               .annotate("_load", py::str("bool"))
                               .annotate("_raw", py::str("bool"))
                               .method("__init__", &env_group_init, py::arg("name") = none,
                                       py::arg("raw") = false, py::arg("load") = true)
                               .property("_fullname", &env_fullname)
                               .build()
                               .release();

  // The name has no default, and an empty one raises AmbrelError before anything is set up. The
  // constructor validates only when load is true. save_to_os_environ collects the complete
  // mapping, which validates first, before it writes the first entry, so an exception while
  // collecting leaves os.environ as it was. A value of None is written as the text "None", which
  // reading treats as unset.
  state().environ_type =
      PyClass(m, "Environ", py::make_tuple(state().env_group_type))
          .method("__init__", &environ_init, py::arg("name"), py::arg("raw") = false,
                  py::arg("load") = false)
          .method("get_env_vars", [](py::object self) { return self.attr("_get_env_vars")(); })
          .method("validate", [](py::object self) { self.attr("_validate")(); })
          .method(
              "dump", [](py::object self, py::object path) { self.attr("_dump")(path); },
              py::arg("path"))
          .method("save_to_os_environ", &environ_save)
          .method("_get_env_vars", &environ_env_vars)
          .property("errors", &environ_errors)
          .build()
          .release();

  m.def(
      "env_var",
      [](py::object default_, py::object raw, py::object default_factory) {
        // Keywords are needed because the orders differ: here raw is the second parameter, in
        // EnvVar the third. env_var(5, True) makes a raw variable, whereas passing the same two by
        // position to EnvVar would make True the default_factory.
        return py::reinterpret_borrow<py::object>(state().env_var_type)(
            py::arg("default") = default_, py::arg("default_factory") = default_factory,
            py::arg("raw") = raw);
      },
      py::arg("default") = none, py::arg("raw") = false, py::arg("default_factory") = none,
      "Declares a setting read from the environment variable named after its path.");
  // Taken from the module after m.def has created it; the accessor env_var() hands out this same
  // function object.
  state().env_var_function = keep(m.attr("env_var"));
  m.def(
      "computed_env_var",
      [](py::object fget, py::object fset, py::object raw) {
        // Passed by position, so this order must match the parameters of ComputedEnvVar's
        // constructor.
        return py::reinterpret_borrow<py::object>(state().computed_env_var_type)(fget, fset, raw);
      },
      py::arg("fget") = none, py::arg("fset") = none, py::arg("raw") = false,
      "Declares a setting computed from the root, written out like the others but never read.");
  // The unsubscripted group class, the same object that the ctx module exports under this name.
  m.attr("Group") = vars::var_group();
}

}  // namespace vessik::settings_library::environ
