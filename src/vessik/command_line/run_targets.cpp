#include "vessik/command_line/run_targets.h"

#include <string>
#include <string_view>

#include "vessik/base/engine_state.h"
#include "vessik/base/product.h"
#include "vessik/diagnostics/errors.h"
#include "vessik/modules/import_hooks.h"
#include "vessik/pyutil.h"
#include "vessik/support/display_names.h"

namespace vessik::command_line::run_targets {

namespace detail {
State& state() { return base::engine_state<State>(); }
}  // namespace detail

namespace {

using detail::state;

namespace errors = diagnostics::errors;

// How much of a file is read to find its "#!" line.
constexpr Py_ssize_t kFirstLineLimit = 1024;

py::list words_after_first(py::handle words) {
  py::list all(borrow(words));
  py::list rest;
  for (std::size_t i = 1; i < all.size(); ++i) rest.append(all[i]);
  return rest;
}

// Makes the program's module from its file and runs it as the main module. `name` is the
// module's name; `script` gives it the state of a script run by the interpreter (no __spec__,
// known as "__main__" only); `package` makes it a package over the file's directory; `parent`,
// when not empty, is imported first, as the user's code it is.
void run_as_main(py::handle file, py::str name, bool script, bool package,
                 const std::string& parent) {
  py::object loader;
  py::object module;
  errors::internal_error_guard(
      [&] {
        py::object path = borrow(state().abspath)(py::str(file));
        loader = borrow(modules::import_hooks::tracking_source_loader_class())(
            name, path, py::arg("as_main") = !script);
        py::object locations = py::none();
        if (package) {
          py::list directories;
          directories.append(borrow(state().dirname)(path));
          locations = directories;
        }
        py::object spec =
            borrow(state().spec_from_file)(name, path, py::arg("loader") = loader,
                                           py::arg("submodule_search_locations") = locations);
        if (spec.is_none()) {
          PyErr_SetString(PyExc_AssertionError, "the import system could not describe the module to load");
          throw py::error_already_set();
        }
        module = borrow(state().module_from_spec)(spec);
        if (script) module.attr("__spec__") = py::none();
        py::object modules = state().sys.attr("modules");
        modules[py::str(kMainName)] = module;
        if (!script) modules[name] = module;
      },
      /*critical=*/true);
  errors::user_code_guard([&] {
    if (!parent.empty()) borrow(state().import_module)(text_of_utf8(parent));
    loader.attr("exec_module")(module);
  });
}

bool names_python(std::string_view first_line) {
  return first_line.starts_with("#!") && first_line.find("python") != std::string_view::npos;
}

// The file's first line, read as bytes; a file that cannot be read is refused.
std::string first_line_of(py::handle path, py::handle word) {
  try {
    py::object file = borrow(state().open)(path, "rb");
    py::bytes head = file.attr("read")(kFirstLineLimit);
    file.attr("close")();
    std::string bytes = head;
    return bytes.substr(0, bytes.find('\n'));
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_OSError)) throw;
    py::object reason = attr_or_none(error.value(), "strerror");
    launch_error("Cannot read \"" + text_of(word) + "\": " +
                 (reason.is_none() ? text_of(error.value()) : text_of(reason)));
  }
}

}  // namespace

py::handle file_target_class() { return state().file_target; }
py::handle module_target_class() { return state().module_target; }
py::handle script_target_class() { return state().script_target; }

void check_python_script(py::handle path, py::handle word) {
  py::object file = borrow(state().path_type)(path);
  if (!truthy(file.attr("is_file")())) refuse_as_no_script(word);
  std::string first_line = first_line_of(file, word);
  if (text_of(file.attr("suffix")) != ".py" && !names_python(first_line)) refuse_as_no_script(word);
}

void launch_error(const std::string& message) {
  raise(borrow(errors::launch_error())(text_of_utf8(message)));
}

void refuse_as_no_script(py::handle word) {
  launch_error("\"" + text_of(word) + "\" is not a Python script. " +
               std::string(base::kExeTargetNotice));
}

void set_program_dir(py::handle directory) {
  if (truthy(state().sys.attr("flags").attr("safe_path"))) return;
  py::list path = state().sys.attr("path");
  py::str entry(directory);
  if (path.empty()) {
    path.append(entry);
  } else {
    path[0] = entry;
  }
}

py::object find_module_spec(const std::string& name) {
  if (name.empty() || name.starts_with(".") || name.ends_with(".")) return py::none();
  py::object locations = py::none();  // sys.path
  py::object spec = py::none();
  std::size_t start = 0;
  while (true) {
    std::size_t dot = name.find('.', start);
    const std::string full = name.substr(0, dot);
    if (full.size() == start) return py::none();  // an empty part
    if (!locations.is_none() && py::len(locations) == 0) return py::none();
    spec = borrow(state().path_finder).attr("find_spec")(text_of_utf8(full), locations);
    if (spec.is_none() && locations.is_none()) {
      // A module built into the interpreter or frozen in it: found, with no source to run.
      for (py::handle finder : {state().builtin_importer, state().frozen_importer}) {
        spec = borrow(finder).attr("find_spec")(text_of_utf8(full));
        if (!spec.is_none()) break;
      }
    }
    if (spec.is_none() || dot == std::string::npos) return spec;
    locations = spec.attr("submodule_search_locations");
    if (locations.is_none()) return py::none();  // a module, not a package
    locations = py::list(locations);
    start = dot + 1;
  }
}

namespace detail {

// argv of a program named by its file: the file's full path, then the program's arguments.
void argv_from_file(py::handle self) {
  py::list argv;
  argv.append(py::str(self.attr("file")));
  append_all(argv, words_after_first(self.attr("args")));
  self.attr("argv") = argv;
}

py::dict log_data(py::handle self) {
  py::dict data;
  data["module"] = support::display_names::display_dotted(self.attr("module"));
  data["file"] = support::display_names::display_path(self.attr("file"));
  return data;
}

void run_file(py::handle self) {
  run_as_main(self.attr("file"), py::str(kMainName), /*script=*/true, /*package=*/false, "");
}

void run_module(py::handle self) {
  std::string name = text_of(self.attr("module"));
  std::string file_name = text_of(self.attr("file").attr("name"));
  // A package's __main__.py runs as the package's sub-module, once the package is imported.
  if (file_name == kPackageMain && !name.ends_with(".__main__")) name += ".__main__";
  std::size_t dot = name.rfind('.');
  std::string parent = dot == std::string::npos ? std::string() : name.substr(0, dot);
  run_as_main(self.attr("file"), text_of_utf8(name), /*script=*/false,
              /*package=*/file_name == kPackageInit, parent);
}

}  // namespace detail

}  // namespace vessik::command_line::run_targets
