// The Python classes of the debugger backend's first-import patch.
#include "vessik/debugger/backend.h"

#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::debugger::backend {

// Binds the finder and loader to Python and leaves both class handles in the shared
// `trace_patch_classes()` record, for code that has no module at hand.
void build_trace_patch_classes(py::module_& m) {
  using detail::DeferredTracePatch;
  using detail::PatchingLoader;
  detail::TracePatchClasses& classes = detail::trace_patch_classes();
  // pybind11 raises an error when one C++ type is registered twice, so a repeated call must stop
  // here.
  if (already_bound<PatchingLoader>(m, "_PydevdLoader") &&
      already_bound<DeferredTracePatch>(m, "_PydevdTracePatch")) {
    return;
  }
  py::class_<PatchingLoader> loader(
      m, "_PydevdLoader",
      "The loader of pydevd's module: the loader found for it, then the trace patch.");
  // Python calls `__getattr__` only after normal lookup fails, so `loader`, `create_module` and
  // `exec_module` never reach `forwarded`.
  loader.def(py::init<py::object>(), py::arg("loader"))
      .def_readwrite("loader", &PatchingLoader::loader)
      .def("create_module", &PatchingLoader::create_module, py::arg("spec"))
      .def("exec_module", &PatchingLoader::exec_module, py::arg("module"))
      .def("__getattr__", &PatchingLoader::forwarded, py::arg("name"));
  // The record holds a plain handle: `release` hands it the reference, which keeps the class
  // alive.
  classes.patching_loader = loader.release();

  py::class_<DeferredTracePatch> patch(
      m, "_PydevdTracePatch",
      "Patches pydevd's trace set-up when pydevd is first imported.");
  // `find_spec` is static, so the Python instance arrives as its first parameter, `finder`.
  patch.def(py::init<>())
      .def("find_spec", &DeferredTracePatch::find_spec, py::arg("name"),
           py::arg("path") = py::none(), py::arg("target") = py::none());
  classes.deferred_patch = patch.release();
}

}  // namespace vessik::debugger::backend
