// tovarin.vessik.modules.import_hooks: brings the user's modules under the engine's control while
// the program imports them.
//
// - The tracking path hook takes the place of the file finder's path hook: the finder of every
//   directory outside the installed libraries gets the tracking loader for ".py" files, in front
//   of its other loaders.
// - TrackingSourceLoader (a SourceFileLoader) executes a module that the core's watcher tracks
//   through its module record: the registry makes the record, the record parses, compiles and
//   executes the module; any other module runs in the interpreter's ordinary way.
// - tracking_import wraps builtins.__import__ and hands what every import yields to the core's
//   plug-in registry.
// - MainNameProbe and MainNameAlias are the main module's __name__: text subclasses equal to
//   "__main__" whatever their text, so that the program's main guard holds; the probe also
//   completes the main module's source model when the guard is first evaluated.
//
// The hooks run on whichever thread imports a module and take no lock of their own.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vessik::modules::import_hooks {

namespace py = pybind11;

// builtins.__import__ becomes tracking_import (at every call); the first call also puts the
// tracking path hook in place of the file finder's and drops the finders made before. Fails with
// a RuntimeError naming what is missing when the interpreter's import system lacks what
// the hooks build on.
void install_import_hooks();
// builtins.__import__ becomes the function found when this module was loaded again.
void restore_builtin_import();

// Whether a path entry's directory belongs to the installed libraries (the standard library,
// site packages, the engine's own package), whose finders get no tracking loader.
bool is_library_dir(py::handle path_entry);

// The classes, valid once the module is initialised.
py::handle tracking_source_loader_class();
py::handle main_name_probe_class();
py::handle main_name_alias_class();

// Fills the module (import_hooks_bind.cpp).
void init(py::module_& m);

namespace detail {

// Everything the hooks call is looked up at init: an import made from inside a path hook or a
// loader would run through the hooks again.
struct State {
  py::handle module;
  py::handle builtins;
  py::handle abspath;
  py::handle saved_import;
  // The import function found at load is the interpreter's own.
  bool interpreter_import = false;
  py::handle tracking_import;
  py::handle engine_prefix;  // the engine's package name
  py::handle loader_class;
  py::handle probe_class;
  py::handle alias_class;
  bool hooks_installed = false;
  // The library directories, absolute and with links resolved as well; computed on first use.
  std::optional<std::vector<std::string>> library_dirs;
};
State& state();

// tracking_import, the C function that takes the place of builtins.__import__.
extern PyMethodDef tracking_import_def;
// Whether `function` is the interpreter's own builtins.__import__.
bool is_interpreter_import(py::handle function);

// The methods of TrackingSourceLoader (a SourceFileLoader): __init__ takes the keyword as_main
// besides the base class's arguments.
void loader_init(py::handle self, py::args args, py::kwargs kwargs);
bool loader_should_track(py::handle path);
void loader_exec_module(py::handle self, py::handle module);

// The methods of the main module's names: a new text of the class, its pickled form (the plain
// text), and the equality of the probe with its first completion of the source model.
py::object new_text(py::handle cls, py::handle text);
py::object reduce_to_text(py::handle self);
bool same_text(py::handle self, py::handle other);
bool probe_equals(py::handle self, py::handle other);

}  // namespace detail

}  // namespace vessik::modules::import_hooks
