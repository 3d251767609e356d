// The Python class of tovarin.vessik.integrations.page_reload.
#include "vessik/integrations/page_reload.h"

#include "vessik/integrations/page_refresher.h"
#include "vessik/integrations/plugin.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::integrations::page_reload {

namespace {

using detail::state;

void build_mixin(py::module_& m) {
  // The base class is read here, so the plugin module has to be initialised before this one.
  PyClass cls(m, "PageReloadMixin", py::make_tuple(plugin::plugin_class()));
  cls.doc("The base of the web-framework plug-ins: a page refresher next to the web server.")
      .annotate("page_refresher", py::module_::import("typing").attr("Any"))
      .attr("page_refresher", unset_field())
      .attr("host", py::str(kHost))
      .attr("port_offset", py::int_(kPortOffset))
      .method("after_reload_actions", &detail::mixin_after_reload_actions, py::arg("path"),
              py::arg("actions"))
      .method("create_page_refresher", &detail::create_page_refresher, py::arg("port"))
      .method("install_injection", [](py::object self) { install_injection(self); });
  // The built class is kept in the State, where mixin_class() finds it.
  state().mixin = keep(build_plugin_class(cls));
}

}  // namespace

void init(py::module_& m) {
  // create_page_refresher calls this class later, so the page refresher's module must have its
  // class ready by now.
  state().refresher = page_refresher::refresher_class();
  build_mixin(m);
  // Replaces whatever step class the State holds; holds_frame_step then tests against the new one
  // and skips its own lookup.
  m.def(
      "register_frame_step_class", [](py::object cls) { register_frame_step_class(cls); },
      py::arg("cls"),
      "Registers the frame update step: a reload whose actions hold one reloads no page.");
}

}  // namespace vessik::integrations::page_reload
