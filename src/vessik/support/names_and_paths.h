// Part of tovarin.vessik.support.runtime_utils: names and paths. Dotted names, path components
// compared as texts, module names from source paths, the engine's own package directory, the
// debugger backend's files, and loading a module from a file.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

namespace vessik::support::runtime_utils {

namespace py = pybind11;

// ---- Interpreter-free helpers

// True for a name that starts with "__" and ends with "__" ("__" itself included).
bool is_dunder(std::string_view name);
// The name split at every "."; the empty name gives one empty part.
std::vector<std::string> split_dotted(std::string_view name);
std::string join_dotted(const std::vector<std::string>& parts);

// The components of a path text split at "/", without empty and "." components.
std::vector<std::string_view> path_components(std::string_view path);
// True when `dir` is a proper ancestor of `path`, compared component by component as the texts
// stand (no links resolved). A relative path is never inside.
bool is_inside(std::string_view path, std::string_view dir);
// The dotted module name for the components of a source file's path relative to its root: a
// final ".py" comes off the last component, and a final "__init__" component is dropped when a
// package component stands before it. Throws std::invalid_argument for no components.
std::string module_name_from_parts(std::vector<std::string> parts);
// True for a file of the debugger backend (the backend's answer, through support/backend_hooks).
bool is_pydev_path(std::string_view path);
// The text with every occurrence of `from` replaced by `to`, left to right; what a replacement
// puts in is not searched again. An empty `from` changes nothing.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

// ---- With the interpreter (the GIL held)

// The product package's directory as its __file__ gives it; set when the module initialises.
const std::string& product_package_dir();
// The directory that holds the engine's extension module (the product package's directory).
py::object package_dir();
// The dotted name of a source file relative to a root; ValueError when it lies outside.
std::string module_name_from_path(py::handle path, py::handle root);
// A path as the user's console shows it: relative to the working directory when it lies below
// it (links not resolved), else as it stands.
std::string console_path(std::string_view path);
// A new module executed from the file, not entered in sys.modules; a falsy name derives one.
py::object load_module_from_file(py::handle path, py::handle root, py::handle name);

// Binds the Python functions of this part.
void bind_names_and_paths(py::module_& m);

}  // namespace vessik::support::runtime_utils
