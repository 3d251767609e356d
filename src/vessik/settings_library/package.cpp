/*
 * Fills the package by importing four of the library's modules in turn and copying their names
 * into it; ctx and environ share one Group class, so their order does not affect that name.
 */
#include "vessik/settings_library/package.h"

#include "vessik/pyutil.h"

namespace vessik::settings_library::package {

void init(py::module_& m) {
  star_import(m, py::module_::import("tovarin.vessik.settings_library.ctx"));
  star_import(m, py::module_::import("tovarin.vessik.settings_library.environ"));
  star_import(m, py::module_::import("tovarin.vessik.settings_library.exceptions"));
  star_import(m, py::module_::import("tovarin.vessik.settings_library.secrets"));
}

}  // namespace vessik::settings_library::package
