// The extension module tovarin.vessik.
#include <pybind11/pybind11.h>

#include "vessik/module_map.h"

namespace {

PyModuleDef vessik_module_def;

}  // namespace

// Written out rather than through PYBIND11_MODULE, which would wrap an error raised while the
// engine's modules initialise (a setting that does not convert, say) in "ImportError:
// initialization failed": here the original error reaches the importer as it was raised.
extern "C" PYBIND11_EXPORT PyObject* PyInit_vessik() {
  PYBIND11_CHECK_PYTHON_VERSION
  PYBIND11_ENSURE_INTERNALS_READY
  try {
    auto m = pybind11::module_::create_extension_module("vessik", nullptr, &vessik_module_def);
    m.doc() = "The tovarin hot-reload engine.";
    vessik::register_modules(m);
    return m.release().ptr();
  } catch (pybind11::error_already_set& error) {
    error.restore();
    return nullptr;
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_ImportError, error.what());
    return nullptr;
  }
}
