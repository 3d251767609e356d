/*
 * String helpers split, join and compare names and paths as plain text, and the functions that
 * need the interpreter build on them. load_module_from_file takes a missing name from
 * module_name_from_path, which resolves both paths through pathlib and leaves the naming to
 * module_name_from_parts. console_path instead works on the text alone, through is_inside and
 * path_components. bind_names_and_paths has to run before product_package_dir is useful, because
 * it fills the one string they share.
 */
#include "vessik/support/names_and_paths.h"

#include <unistd.h>

#include <cstdlib>

#include <pybind11/stl.h>

#include <stdexcept>

#include "vessik/base/product.h"
#include "vessik/pyutil.h"
#include "vessik/support/backend_hooks.h"

namespace vessik::support::runtime_utils {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}
bool ends_with(std::string_view text, std::string_view suffix) {
  // The size test has to come first: for a text shorter than the suffix the unsigned subtraction
  // would wrap and substr would throw std::out_of_range.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The product package's directory, as the package's __file__ gives it; set at module init.
std::string package_directory;

}  // namespace

bool is_dunder(std::string_view name) { return starts_with(name, "__") && ends_with(name, "__"); }

std::vector<std::string> split_dotted(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = name.find('.', start);
    // A dot at the very end leaves start equal to the size, where find gives npos and substr an
    // empty part: "a." becomes "a" and "", and "a..b" becomes "a", "" and "b".
    if (dot == std::string_view::npos) {
      parts.emplace_back(name.substr(start));
      return parts;
    }
    parts.emplace_back(name.substr(start, dot - start));
    start = dot + 1;
  }
}

std::string join_dotted(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The separator depends on the index, not on whether out is empty, so empty parts keep their
    // dots and a split name joins back unchanged: "" and "a" give ".a".
    if (i) out += '.';
    out += parts[i];
  }
  return out;
}

// The views point into the caller's text, which has to outlive them. "/a//./b/" gives "a" and "b",
// while ".." stays as an ordinary component.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = slash + 1;
  }
  return parts;
}

bool is_inside(std::string_view path, std::string_view dir) {
  if (!starts_with(path, "/") || !starts_with(dir, "/")) return false;
  auto file_parts = path_components(path);
  auto dir_parts = path_components(dir);
  // Equal counts fail too, so a directory is not inside itself. Whole components are compared, so
  // "/a/bc" is not inside "/a/b"; the root "/" has no components and therefore contains every
  // other absolute path that has one.
  if (file_parts.size() <= dir_parts.size()) return false;
  for (std::size_t i = 0; i < dir_parts.size(); ++i) {
    if (file_parts[i] != dir_parts[i]) return false;
  }
  return true;
}

// "pkg", "sub", "__init__.py" first lose the suffix and then the last part, giving "pkg.sub"; a
// lone "__init__.py" gives "__init__". pybind11 turns the exception for an empty list into a
// ValueError.
std::string module_name_from_parts(std::vector<std::string> parts) {
  if (parts.empty()) throw std::invalid_argument("a module name needs a file below the root");
  std::string& last = parts.back();
  // The length test keeps a component that is just ".py" from becoming an empty name.
  if (last.size() > 3 && ends_with(last, ".py")) last.resize(last.size() - 3);
  if (parts.size() > 1 && parts.back() == "__init__") parts.pop_back();
  return join_dotted(parts);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position, so the loop below would never end.
  if (from.empty()) return text;
  // The search resumes behind the inserted text, which ends the loop even when `to` contains
  // `from`: replacing "a" by "aa" in "aaa" gives six letters.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

bool is_pydev_path(std::string_view path) { return backend_hooks::is_backend_path(path); }

// ---- With the interpreter

const std::string& product_package_dir() { return package_directory; }

py::object package_dir() {
  py::object engine = py::module_::import("tovarin.vessik");
  return py::module_::import("pathlib").attr("Path")(engine.attr("__file__")).attr("parent");
}

std::string module_name_from_path(py::handle path, py::handle root) {
  // Both sides are resolved, so a link in only one of them does not make relative_to fail. A file
  // equal to the root leaves no parts, which module_name_from_parts rejects.
  py::object path_type = py::module_::import("pathlib").attr("Path");
  py::object resolved_root = path_type(root).attr("resolve")();
  py::object relative = path_type(path).attr("resolve")().attr("relative_to")(resolved_root);
  return module_name_from_parts(relative.attr("parts").cast<std::vector<std::string>>());
}

std::string console_path(std::string_view path) {
  // getcwd(3) under the interpreter lock (os.getcwd lets it go, and in a reload a busy thread
  // would then hold it for a whole raised switch interval); decoded as os.getcwd decodes.
  char* found = ::getcwd(nullptr, 0);
  // No working directory any more (removed meanwhile): the path as it stands.
  if (!found) return std::string(path);
  PyObject* current = PyUnicode_DecodeFSDefault(found);
  // getcwd allocated this buffer itself, so it is freed before the error check and leaks on
  // neither way out.
  std::free(found);
  if (!current) throw py::error_already_set();
  std::string cwd = utf8_text(py::reinterpret_steal<py::object>(current));
  if (!is_inside(path, cwd)) return std::string(path);
  auto parts = path_components(path);
  std::string relative;
  // Starting at the directory's component count skips the shared front: with "/home/u" as working
  // directory, "/home/u/a/b.py" starts at index 2 and gives "a/b.py". is_inside has ensured that
  // at least one component is left.
  for (std::size_t i = path_components(cwd).size(); i < parts.size(); ++i) {
    if (!relative.empty()) relative += '/';
    relative += parts[i];
  }
  return relative;
}

py::object load_module_from_file(py::handle path, py::handle root, py::handle name) {
  // The root matters only when the name is falsy; otherwise it is not looked at.
  py::object module_name = truthy(name) ? py::reinterpret_borrow<py::object>(name)
                                        : py::object(py::str(module_name_from_path(path, root)));
  py::object util = py::module_::import("importlib.util");
  // Naming the source loader outright makes the file load as Python source whatever its suffix.
  py::object loader = py::module_::import("importlib.machinery")
                          .attr("SourceFileLoader")(module_name, py::str(path));
  py::object spec = util.attr("spec_from_loader")(module_name, loader);
  if (spec.is_none()) {
    PyErr_SetString(PyExc_AssertionError, "spec_from_loader gave no module spec for the file");
    throw py::error_already_set();
  }
  py::object module = util.attr("module_from_spec")(spec);
  // The module object exists before its code runs; an exception from that code passes to the
  // caller, and the half-filled module is not returned.
  loader.attr("exec_module")(module);
  return module;
}

void bind_names_and_paths(py::module_& m) {
  // The temporary std::string supplies a terminated name and lives until the whole expression
  // ends, so the pointer holds during the import.
  package_directory = text_of(py::module_::import("os.path").attr("dirname")(
      py::module_::import(std::string(base::kPackageName).c_str()).attr("__file__")));

  m.def("package_dir", &package_dir, "The directory of the engine's extension module.");
  m.def(
      "module_name_from_path",
      [](py::object path, py::object root) { return module_name_from_path(path, root); },
      py::arg("path"), py::arg("root"), "The dotted module name of a file below a root.");
  m.def(
      "load_module_from_file",
      [](py::object path, py::object root, py::object name) {
        return load_module_from_file(path, root, name);
      },
      py::arg("path"), py::arg("root"), py::arg("name") = py::none(),
      "Creates and executes a module from a source file, outside sys.modules.");
  m.def(
      "is_dunder", [](const std::string& name) { return is_dunder(name); }, py::arg("name"));
  m.def(
      "split_dotted", [](const std::string& name) { return split_dotted(name); }, py::arg("name"));
  m.def(
      "join_dotted", [](const std::vector<std::string>& parts) { return join_dotted(parts); },
      py::arg("parts"));
}

}  // namespace vessik::support::runtime_utils
