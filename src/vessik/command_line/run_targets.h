// tovarin.vessik.command_line.run_targets: what the engine runs as the user's main program.
//
// A run target is a data class (users and tests derive data classes from it): `args` (the words that name the program, then its arguments),
// `file` (the source file that is executed), `module` (the name the program's module gets) and
// `argv` (what the program sees as sys.argv, made by the post-initialisation step). The reload
// core calls `run` on the main thread once the import hooks are in place.
//
// - FileTarget: a source file run as "__main__", as `python app.py` runs it; argv is `args`.
// - ScriptTarget: a FileTarget for a script found on the executable search path; argv starts
//   with the script's full path.
// - ModuleTarget: a module or package given with -m, run under its dotted name (its __name__
//   still equals "__main__"), as `python -m` runs it; argv starts with the file's full path. A
//   package's __main__.py runs as "<package>.__main__" once the package itself is imported; a
//   package without one runs its __init__.py as the package.
//
// Either way the program's module is sys.modules["__main__"] (a module also under its dotted
// name), so that pickle, multiprocessing and typing find the program's objects.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::command_line::run_targets {

namespace py = pybind11;

// The name of the program's module, as the interpreter gives it to a script.
inline constexpr const char* kMainName = "__main__";
// The files of a package that -m runs: its __main__.py, else its __init__.py.
inline constexpr const char* kPackageMain = "__main__.py";
inline constexpr const char* kPackageInit = "__init__.py";

// The classes, valid once the module is initialised.
py::handle file_target_class();
py::handle module_target_class();
py::handle script_target_class();

// Raises LaunchError with the message (UTF-8): the program cannot be run.
[[noreturn]] void launch_error(const std::string& message);

// Raises LaunchError unless `path` is a regular file that can be read and holds a Python program:
// a ".py" name, or a first line "#!" that names python. `word` is what the user typed for it.
void check_python_script(py::handle path, py::handle word);
// Raises the LaunchError of check_python_script for `word`.
[[noreturn]] void refuse_as_no_script(py::handle word);

// Makes `directory` the program's own entry of the module search path, sys.path[0], which the
// interpreter gave to the launcher (the working directory, or the console script's directory).
// In safe-path mode (-P, PYTHONSAFEPATH) the interpreter adds no such entry and none is set.
void set_program_dir(py::handle directory);

// The spec of the module that `-m name` runs, found on sys.path without importing anything: the
// path finder looks up each part of the dotted name in the search locations of the package before
// it, so no package's __init__.py runs (that is the program's, under the engine). None when a part
// is not found or is no package.
py::object find_module_spec(const std::string& name);

// Binds the module (run_targets_bind.cpp).
void init(py::module_& m);

namespace detail {

// The module's Python objects and classes, resolved by init (kept for the life of the process).
struct State {
  py::handle path_type;       // pathlib.Path
  py::handle abspath;         // os.path.abspath
  py::handle dirname;         // os.path.dirname
  py::handle spec_from_file;  // importlib.util.spec_from_file_location
  py::handle module_from_spec;
  py::handle import_module;   // importlib.import_module
  py::handle path_finder;     // importlib.machinery.PathFinder
  py::handle builtin_importer;
  py::handle frozen_importer;
  py::handle open;            // builtins.open
  py::handle sys;
  py::handle run_target;
  py::handle file_target;
  py::handle module_target;
  py::handle script_target;
};
State& state();

// The methods of the run-target data classes.
// argv of a program named by its file: the file's full path, then the program's arguments.
void argv_from_file(py::handle self);
// The target's fields for the log, in display form.
py::dict log_data(py::handle self);
// Runs the file as the script "__main__".
void run_file(py::handle self);
// Runs the module under its dotted name (a package's __main__.py once the package is imported).
void run_module(py::handle self);

}  // namespace detail

}  // namespace vessik::command_line::run_targets
