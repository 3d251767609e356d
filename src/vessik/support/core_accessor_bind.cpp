// The Python classes of core_accessor and the module's initialisation; the logic is in
// core_accessor.cpp.
#include "vessik/support/core_accessor.h"

#include "vessik/base/product.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::support::core_accessor {

using detail::state;

namespace {

// Holds no state: every answer is read afresh from builtins.
struct CoreAccess {};
}  // namespace

void init(py::module_& m) {
  state().builtins_dict = keep(py::module_::import("builtins").attr("__dict__"));
  const auto name = base::kCoreBuiltinsAttr;
  PyObject* interned = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  if (!interned) throw py::error_already_set();
  PyUnicode_InternInPlace(&interned);
  state().attr_name = interned;

  if (!already_bound<CoreAccess>(m, "CoreAccess"))
  py::class_<CoreAccess>(m, "CoreAccess", "Reaches the running core through the builtins.")
      .def(py::init<>())
      .def_property_readonly(
          "core", [](const CoreAccess&) { return core(); },
          "The running core; RuntimeError('Core not ready') before it exists.")
      .def(
          "is_ready", [](const CoreAccess&) { return is_ready(); },
          "Whether a core is stored and true.");
  state().access_object = keep(py::cast(CoreAccess{}));
  m.attr("core_access") = state().access_object;
  // For a core built in another extension module.
  m.attr("_core_interface") = py::capsule(static_cast<const void*>(&detail::core_interface),
                                          kCoreInterfaceCapsule);
}

}  // namespace vessik::support::core_accessor
