// The Python class of tovarin.vessik.integrations.flask_plugin.
#include "vessik/integrations/flask_plugin.h"

#include "vessik/integrations/page_reload.h"
#include "vessik/integrations/plugin.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::integrations::flask_plugin {

namespace {

using detail::state;

void build_plugin(py::module_& m) {
  py::object identity = py::cpp_function([](py::object view) { return view; }, py::name("route"));
  state().pass_through_route = keep(as_method(
      py::cpp_function([identity](py::args, py::kwargs) { return identity; }, py::name("route"))));
  PyClass cls(m, "FlaskPlugin", py::make_tuple(page_reload::mixin_class()));
  cls.doc("Self-reloading pages for Flask applications.")
      .attr("name", py::str("Flask"))
      .method("reload_guard", &detail::plugin_reload_guard, py::arg("a"), py::arg("b"))
      .method("on_start", &page_reload::watch_templates)
      .method("on_module_loaded", &detail::plugin_on_module_loaded, py::arg("module"))
      .method("patch_run_simple", &detail::plugin_patch_run_simple)
      .method("patch_serve", &detail::plugin_patch_serve)
      .method("install_injection", &detail::plugin_install_injection)
      .method("on_other_file_modified", &detail::plugin_on_other_file_modified, py::arg("path"));
  build_plugin_class(cls);
}

}  // namespace

void init(py::module_& m) { build_plugin(m); }

}  // namespace vessik::integrations::flask_plugin
