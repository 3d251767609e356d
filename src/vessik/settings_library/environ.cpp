#include "vessik/settings_library/environ.h"

#include <string>

#include "vessik/base/engine_state.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/settings_library/exceptions.h"
#include "vessik/settings_library/vars.h"

namespace vessik::settings_library::environ {

namespace detail {

State& state() { return base::engine_state<State>(); }

py::object os_environ() { return state().os.attr("environ"); }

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
  super_of(state().env_var_type, self).attr("__init__")(default_, default_factory);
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
  py::reinterpret_borrow<py::object>(state().env_var_type)
      .attr("__init__")(self, py::arg("raw") = raw);
}

void env_group_init(py::object self, py::object name, py::object raw, py::object load) {
  super_of(state().env_group_type, self).attr("__init__")(name);
  self.attr("_load") = load;
  self.attr("_raw") = raw;
}

void environ_init(py::object self, py::object name, py::object raw, py::object load) {
  if (!truthy(name)) raise(exceptions::ambrel_error()("Root needs to have a name"));
  super_of(state().environ_type, self).attr("__init__")(name, raw, load);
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

}  // namespace detail

using detail::state;

py::handle env_var_class() { return state().env_var_type; }
py::handle env_group() { return state().env_group_type; }
py::handle environ_root() { return state().environ_type; }
py::handle env_var() { return state().env_var_function; }

}  // namespace vessik::settings_library::environ
