#include "vessik/settings_library/package.h"

#include "vessik/pyutil.h"

namespace vessik::settings_library::package {

namespace {

// What `from <module> import *` binds: the export list, or every name without a leading
// underscore where the module has none.
void take_over(py::module_& package, const char* module_name) {
  py::module_ module = py::module_::import(module_name);
  py::object names = attr_or_none(module, "__all__");
  if (names.is_none()) {
    py::list public_names;
    for (py::handle name : module.attr("__dict__").attr("keys")()) {
      if (!py::str(name).attr("startswith")("_").cast<bool>()) public_names.append(name);
    }
    names = public_names;
  }
  for (py::handle name : names) package.attr(name) = module.attr(name);
}

}  // namespace

void init(py::module_& m) {
  take_over(m, "tovarin.vessik.settings_library.ctx");
  take_over(m, "tovarin.vessik.settings_library.environ");
  take_over(m, "tovarin.vessik.settings_library.exceptions");
  take_over(m, "tovarin.vessik.settings_library.secrets");
}

}  // namespace vessik::settings_library::package
