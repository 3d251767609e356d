#include "vessik/support/core_accessor.h"

#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/support/product_constants.h"

namespace vessik::support::core_accessor {

namespace {

// Holds no state: every answer is read afresh from builtins.
struct CoreAccess {};

py::handle access_object;

py::object stored_core() {
  static py::handle builtins = keep(py::module_::import("builtins"));
  const auto name = product_constants::kCoreBuiltinsAttr;
  return py::getattr(builtins, py::str(name.data(), name.size()), py::none());
}

}  // namespace

py::object core() {
  py::object value = stored_core();
  if (value.is_none()) {
    PyErr_SetString(PyExc_RuntimeError, "Core not ready");
    throw py::error_already_set();
  }
  return value;
}

bool is_ready() { return truthy(stored_core()); }

void run_core_exit_step() {
  if (is_ready()) core().attr("on_exit")();
}

py::handle core_access() { return access_object; }

void init(py::module_& m) {
  if (!already_bound<CoreAccess>(m, "CoreAccess"))
  py::class_<CoreAccess>(m, "CoreAccess", "Reaches the running core through the builtins.")
      .def(py::init<>())
      .def_property_readonly(
          "core", [](const CoreAccess&) { return core(); },
          "The running core; RuntimeError('Core not ready') before it exists.")
      .def(
          "is_ready", [](const CoreAccess&) { return is_ready(); },
          "Whether a core is stored and true.");
  access_object = keep(py::cast(CoreAccess{}));
  m.attr("core_access") = access_object;
}

}  // namespace vessik::support::core_accessor
