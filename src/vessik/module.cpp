// The extension module tovarin.vessik.
#include <pybind11/pybind11.h>

#include "vessik/command_line/package.h"
#include "vessik/module_map.h"

namespace {

PyModuleDef vessik_module_def;

}  // namespace

// Written out rather than through PYBIND11_MODULE, which would wrap an error raised while the
// engine's modules initialise (a setting that does not convert, say) in "ImportError:
// initialization failed": here the original error reaches the importer as it was raised.
//
// The module takes its full name from the package it is imported in ("tovarin.vessik"; the
// interpreter hands it over while the initialiser runs) and is in sys.modules under that name
// before any of the engine's code runs; a failure takes it out again.
extern "C" PYBIND11_EXPORT PyObject* PyInit_vessik() {
  PYBIND11_CHECK_PYTHON_VERSION
  PYBIND11_ENSURE_INTERNALS_READY
  pybind11::object name;
  try {
    auto m = pybind11::module_::create_extension_module("vessik", nullptr, &vessik_module_def);
    m.doc() = "The tovarin hot-reload engine.";
    name = m.attr("__name__");
    pybind11::module_::import("sys").attr("modules")[name] = m;
    vessik::register_modules(m);
    // The package body: the command line's public names.
    vessik::command_line::package::export_to(m);
    return m.release().ptr();
  } catch (pybind11::error_already_set& error) {
    error.restore();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_ImportError, error.what());
  }
  if (name) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* modules = PySys_GetObject("modules");
    if (modules && PyDict_DelItem(modules, name.ptr()) < 0) PyErr_Clear();
    PyErr_Restore(type, value, traceback);
  }
  return nullptr;
}
