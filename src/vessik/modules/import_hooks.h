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

#include <string_view>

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

void init(py::module_& m);

}  // namespace vessik::modules::import_hooks
