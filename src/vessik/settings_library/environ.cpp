#include "vessik/settings_library/environ.h"

#include <string>

#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/settings_library/exceptions.h"
#include "vessik/settings_library/vars.h"

namespace vessik::settings_library::environ {

namespace {

// The module's Python objects, resolved when it initialises (kept for the life of the process).
struct State {
  py::handle env_var_type;
  py::handle computed_env_var_type;
  py::handle env_group_type;
  py::handle environ_type;
  py::handle env_var_function;
  py::handle os;  // its environ is looked up at each use
};
State state;

py::object os_environ() { return state.os.attr("environ"); }

// A raw member is named by its own name alone; the others by their path.
py::object env_fullname(py::handle self) {
  if (truthy(self.attr("_raw"))) return self.attr("_name");
  return vars::plain_fullname(self);
}

py::str env_name(py::object self) {
  if (truthy(self.attr("_raw"))) return py::str(self.attr("_name")).attr("upper")();
  return py::str(self.attr("_fullname"))
      .attr("replace")("_", "")
      .attr("replace")(".", "_")
      .attr("upper")();
}

// The text converted by the variable's type; a failure keeps the interpreter's own error and
// gains a note that names the environment variable and the setting.
py::object from_environment(py::object self, py::object text) {
  try {
    return self.attr("_from_str")(text);
  } catch (py::error_already_set& failure) {
    if (has_attr(failure.value(), "add_note")) {
      failure.value().attr("add_note")("while reading the environment variable " +
                                       std::string(py::str(self.attr("_get_env_name")())) +
                                       " for the setting " +
                                       std::string(py::str(self.attr("_fullname"))));
    }
    throw;
  }
}

void env_var_init(py::object self, py::object default_, py::object default_factory,
                  py::object raw) {
  super_of(state.env_var_type, self).attr("__init__")(default_, default_factory);
  self.attr("_raw") = raw;
}

// A leaf loads when its own group's load flag is set: unset, empty and "None" keep the default.
void env_var_init_value(py::object self) {
  // A leaf placed in a plain group, which has no load flag, reads the environment too.
  if (truthy(py::getattr(self.attr("_parent"), "_load", py::bool_(true)))) {
    py::object text = os_environ().attr("get")(self.attr("_get_env_name")());
    if (!text.is_none() && text.equal(py::str("None"))) text = py::none();
    py::object value = py::none();
    if (!text.is_none() && truthy(text)) value = from_environment(self, text);
    self.attr("_value") = value;
  }
  if (self.attr("_value").is_none()) self.attr("_value") = self.attr("_default");
}

void computed_env_var_init(py::object self, py::object fget, py::object fset, py::object raw) {
  vars::computed_mixin().attr("__init__")(self, fget, fset);
  py::reinterpret_borrow<py::object>(state.env_var_type).attr("__init__")(self, py::arg("raw") = raw);
}

void env_group_init(py::object self, py::object name, py::object raw, py::object load) {
  super_of(state.env_group_type, self).attr("__init__")(name);
  self.attr("_load") = load;
  self.attr("_raw") = raw;
}

void environ_init(py::object self, py::object name, py::object raw, py::object load) {
  if (!truthy(name)) raise(exceptions::ambrel_error()("Root needs to have a name"));
  super_of(state.environ_type, self).attr("__init__")(name, raw, load);
  self.attr("_root") = self;
  self.attr("_process")();
  if (truthy(self.attr("_load"))) self.attr("_validate")();
}

py::dict environ_env_vars(py::object self) {
  self.attr("_validate")();
  py::dict mapping;
  for (py::handle leaf : self.attr("_flat")) {
    mapping[leaf.attr("_get_env_name")()] = py::str(leaf.attr("_get_value")());
  }
  py::dict result;
  for (auto [key, value] : mapping) result[py::str(key).attr("upper")()] = value;
  return result;
}

void environ_save(py::object self) {
  py::dict mapping = self.attr("get_env_vars")();
  py::object environ = os_environ();
  for (auto [key, value] : mapping) environ[key] = value;
}

// The members' own errors, with a RedefinedVarError before the errors of each leaf whose
// environment name an earlier leaf already has.
py::list environ_errors(py::object self) {
  py::list errors;
  py::set seen;
  for (py::handle leaf : self.attr("_flat")) {
    py::object name = leaf.attr("_get_env_name")();
    if (seen.contains(name)) errors.append(exceptions::redefined_var_error()(name));
    seen.add(name);
    for (py::handle error : leaf.attr("_get_errors")()) errors.append(error);
  }
  return errors;
}

}  // namespace

py::handle env_var_class() { return state.env_var_type; }
py::handle env_group() { return state.env_group_type; }
py::handle environ_root() { return state.environ_type; }
py::handle env_var() { return state.env_var_function; }

void init(py::module_& m) {
  state.os = keep(py::module_::import("os"));
  py::object none = py::none();
  py::object env_var_base = py::reinterpret_borrow<py::object>(vars::var());
  state.env_var_type = PyClass(m, "EnvVar", py::make_tuple(env_var_base))
                     .annotate("_raw", py::str("bool"))
                     .attr("_raw", py::bool_(false))
                     .method("__init__", &env_var_init, py::arg("default") = none,
                             py::arg("default_factory") = none, py::arg("raw") = false)
                     .property("_fullname", &env_fullname)
                     .method("_init_value", &env_var_init_value)
                     .method("_get_env_name", &env_name)
                     .build()
                     .release();

  state.computed_env_var_type =
      PyClass(m, "ComputedEnvVar", py::make_tuple(vars::computed_mixin(), state.env_var_type))
          .method("__init__", &computed_env_var_init, py::arg("fget") = none,
                  py::arg("fset") = none, py::arg("raw") = false)
          .build()
          .release();

  state.env_group_type =
      PyClass(m, "EnvGroup",
              py::make_tuple(py::object(py::reinterpret_borrow<py::object>(vars::var_group())
                                            [state.env_var_type])))
          .annotate("_load", py::str("bool"))
          .annotate("_raw", py::str("bool"))
          .method("__init__", &env_group_init, py::arg("name") = none, py::arg("raw") = false,
                  py::arg("load") = true)
          .property("_fullname", &env_fullname)
          .build()
          .release();

  state.environ_type = PyClass(m, "Environ", py::make_tuple(state.env_group_type))
                     .method("__init__", &environ_init, py::arg("name"), py::arg("raw") = false,
                             py::arg("load") = false)
                     .method("get_env_vars", [](py::object self) { return self.attr("_get_env_vars")(); })
                     .method("validate", [](py::object self) { self.attr("_validate")(); })
                     .method("dump", [](py::object self, py::object path) { self.attr("_dump")(path); },
                             py::arg("path"))
                     .method("save_to_os_environ", &environ_save)
                     .method("_get_env_vars", &environ_env_vars)
                     .property("errors", &environ_errors)
                     .build()
                     .release();

  m.def(
      "env_var",
      [](py::object default_, py::object raw, py::object default_factory) {
        return py::reinterpret_borrow<py::object>(state.env_var_type)(
            py::arg("default") = default_, py::arg("default_factory") = default_factory,
            py::arg("raw") = raw);
      },
      py::arg("default") = none, py::arg("raw") = false, py::arg("default_factory") = none,
      "Declares a setting read from the environment variable named after its path.");
  state.env_var_function = keep(m.attr("env_var"));
  m.def(
      "computed_env_var",
      [](py::object fget, py::object fset, py::object raw) {
        return py::reinterpret_borrow<py::object>(state.computed_env_var_type)(fget, fset, raw);
      },
      py::arg("fget") = none, py::arg("fset") = none, py::arg("raw") = false,
      "Declares a setting computed from the root, written out like the others but never read.");
  m.attr("Group") = vars::var_group();
}

}  // namespace vessik::settings_library::environ
