// tovarin.vessik.settings_library.vars: typed settings variables and the groups that hold them.
//
// Settings are declared as annotated class attributes of a group class; every group instance
// works on deep copies of the declarations. The classes are real Python classes (ABC, Generic)
// so that programs subclass, subscript and deep-copy them like their own.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>

namespace vessik::settings_library::vars {

namespace py = pybind11;

// The classes, valid once the module is initialised.
py::handle base_var();
py::handle final_var();
py::handle var();
py::handle computed_mixin();
py::handle var_group();

// The dotted full name by the plain rule: the parent's full name, ".", the own name; the own name
// alone without a parent.
py::object plain_fullname(py::handle member);

// A value as it stands between the double quotes of a settings-file line: backslash, double
// quote, dollar and backquote are escaped with a backslash. None when the value holds a line
// break, which no line of the file can carry.
std::optional<std::string> quote_for_settings_file(std::string_view value);

// Binds the module (vars_bind.cpp).
void init(py::module_& m);

namespace detail {

// The module's Python objects, resolved by init (kept for the life of the process).
struct State {
  py::handle base_var_class;
  py::handle final_var_class;
  py::handle var_class;
  py::handle computed_mixin_class;
  py::handle var_group_class;
  py::handle getattr_static;  // inspect.getattr_static
  py::handle deepcopy;        // copy.deepcopy
  py::handle typing;
  py::handle typing_union;    // typing.Union
  py::handle union_type;      // types.UnionType
  py::handle sorted;
  py::handle by_fullname;     // a sort key: the variable's full name
};
State& state();

// The methods of the classes (vars_bind.cpp binds them).
// None, for the default arguments.
py::object none();
void base_var_init(py::object self);
void final_var_init(py::object self);
[[noreturn]] void not_implemented();
void var_init(py::object self, py::object default_, py::object default_factory);
void var_init_value(py::object self);
py::object var_get_value(py::object self);
void var_set_value(py::object self, py::object new_value);
py::object var_from_str(py::object self, py::object env_value);
py::list var_get_errors(py::object self);
void computed_init(py::object self, py::object fget, py::object fset);
void computed_init_value(py::object self);
// While the getter or setter runs the variable is not ready, so its group treats it as a plain
// attribute; a getter or setter that raises leaves it so.
py::object computed_get_value(py::object self);
void computed_set_value(py::object self, py::object new_value);
py::list computed_get_errors(py::object self);
void group_init(py::object self, py::object name);
void group_process(py::object self);
py::list group_flat(py::object self);
void group_copy_from(py::object self, py::object other);
// Reading an attribute: a ready leaf gives its value; everything else comes back as it is.
py::object group_getattribute(py::object self, py::object name);
// Assigning an attribute: a ready leaf takes the value; an undeclared name is refused once the
// group is ready; everything else is a plain assignment.
void group_setattr(py::object self, py::object name, py::object value);
py::list group_errors(py::object self);
void group_validate(py::object self);
void group_dump(py::object self, py::object path);

}  // namespace detail

}  // namespace vessik::settings_library::vars
