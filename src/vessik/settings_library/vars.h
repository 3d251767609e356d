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

void init(py::module_& m);

}  // namespace vessik::settings_library::vars
