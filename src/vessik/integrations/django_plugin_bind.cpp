// The Python classes of tovarin.vessik.integrations.django_plugin.
#include "vessik/integrations/django_plugin.h"

#include "vessik/frames/frame_names.h"
#include "vessik/integrations/page_reload.h"
#include "vessik/integrations/plugin.h"
#include "vessik/objects/records.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::integrations::django_plugin {

namespace {

using detail::state;

void bind_guard(py::module_& m) {
  if (already_bound<TransactionGuard>(m, "DjangoTransactionGuard")) {
    state().guard = m.attr("DjangoTransactionGuard");
    return;
  }
  auto cls = objects::record_class<TransactionGuard>(
      m, "DjangoTransactionGuard", {{"plugin"}, {"atomic_block", false}, {"closed", false}},
      /*abstract=*/false, objects::record_gc_support(),
      "The transaction of a function that started with a breakpoint: rolled back when the "
      "function is restarted, committed when it ends.");
  objects::bind_object_field(cls, "plugin", &TransactionGuard::plugin);
  objects::bind_object_field(cls, "atomic_block", &TransactionGuard::atomic_block);
  cls.def_readwrite("closed", &TransactionGuard::closed)
      .def("__post_init__", &TransactionGuard::post_init)
      .def("restore", &TransactionGuard::restore)
      .def("cleanup", &TransactionGuard::cleanup)
      .def("__repr__", [](py::handle self) { return objects::fields_repr(self); });
  state().guard = cls.release();
}

void build_plugin(py::module_& m) {
  PyClass cls(m, "DjangoPlugin", py::make_tuple(page_reload::mixin_class()));
  cls.doc("The Django development server under the engine, with self-reloading pages.")
      .annotate("server_port", py::module_::import("typing").attr("Any"))
      .attr("server_port", unset_field())
      .attr("name", py::str("Django"))
      .attr(frames::names::kFunctionMementos, py::str(frames::names::kAtBreakpoints))
      .method("on_start", &page_reload::watch_templates)
      .method("on_module_loaded", &detail::plugin_on_module_loaded, py::arg("module"))
      .method("patch_runserver_handle", &detail::plugin_patch_runserver_handle)
      .method("patch_get_handler", &detail::plugin_patch_get_handler)
      .method("install_injection", &detail::plugin_install_injection)
      .method("create_function_memento", &detail::plugin_create_function_memento)
      .method("takes_function_mementos", &detail::plugin_takes_function_mementos)
      .method("on_other_file_modified", &detail::plugin_on_other_file_modified, py::arg("path"));
  build_plugin_class(cls);
}

}  // namespace

void init(py::module_& m) {
  bind_guard(m);
  build_plugin(m);
}

}  // namespace vessik::integrations::django_plugin
