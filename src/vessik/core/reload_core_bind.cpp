// The Python classes of reload_core and the module's initialisation; the logic is in
// reload_core.cpp.
#include "vessik/core/reload_core.h"

#include "vessik/core/core_parts.h"
#include "vessik/diagnostics/errors.h"
#include "vessik/diagnostics/log.h"
#include "vessik/objects/records.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/support/trace_control.h"

namespace vessik::core::reload_core {

using detail::state;

namespace {
using diagnostics::Level;
using objects::visit_ref;
namespace constants = base;
namespace errors = diagnostics::errors;
namespace runtime = support::runtime_utils;
}  // namespace

// Fills the shared state, binds the parts, then defines ReloadOptions and Core on `m`. The state's
// two class references are read back from `m` after each guarded block, so they are set both when
// the class was made here and when it was bound before.
void init(py::module_& m) {
  state().path_type = keep_import("pathlib", "Path");
  // `py::module_::import` throws when the import fails, so a missing module ends the
  // initialisation here and not at some later use.
  state().builtins = keep(py::module_::import("builtins"));
  state().sys = keep(py::module_::import("sys"));
  state().os = keep(py::module_::import("os"));
  state().threading = keep(py::module_::import("threading"));
  state().atexit = keep(py::module_::import("atexit"));
  // When this is the first import of that module, its code runs now, before the blocks below have
  // put their classes on `m`; it cannot rely on them while it loads.
  state().product_constants = keep(py::module_::import("tovarin.vessik.support.product_constants"));

  core_parts::bind(m);

  // pybind11 throws when one C++ type is registered twice, so the whole definition stands behind
  // this test.
  if (!already_bound<ReloadOptions>(m, "ReloadOptions")) {
    auto cls = objects::record_class<ReloadOptions>(
        m, "ReloadOptions",
        {{"config"}, {"full_reload_on_desync", false}, {"verbose", false}},
        /*abstract=*/false, objects::record_gc_support());
    cls.doc() = "The effective reload options: the project configuration's value where it is "
                "not None, else the setting.";
    // Assigning `config` from Python replaces that one reference. The setter does not run
    // `post_init`, so the two flags keep the values they had.
    cls.def_property(
           "config", [](const ReloadOptions& self) { return self.config; },
           [](ReloadOptions& self, py::object value) { self.config = std::move(value); })
        .def_property_readonly("full_reload_on_desync",
                               [](const ReloadOptions& self) { return self.full_reload_on_desync; })
        .def_property_readonly("verbose", [](const ReloadOptions& self) { return self.verbose; })
        .def("__post_init__", &ReloadOptions::post_init)
        .def_static("pick", &ReloadOptions::pick, py::arg("env_value"), py::arg("config_value"));
  }
  state().options_class = m.attr("ReloadOptions");

  if (!already_bound<Core>(m, "Core")) {
    auto cls = objects::record_class<Core>(
        m, "Core",
        {{"root"}, {"target"}, {"patcher", false}, {"frame_manager", false},
         {"frame_restarter", false}, {"watcher", false}, {"actions", false},
         {"kind_registry", false}, {"source_registry", false}, {"module_registry", false},
         {"plugin_registry", false}, {"debugger", false}},
        /*abstract=*/false, objects::record_gc_support());
    cls.doc() = "The running engine: builds every long-lived part, starts the program and turns "
                "each change of a watched file into a reload.";
// `VESSIK_FIELD(patcher)` gives a property `patcher` that returns `self.patcher_object`. Such a
// part can be used from Python but not replaced, since the property has no setter.
#define VESSIK_FIELD(name) \
  cls.def_property_readonly(#name, [](const Core& self) { return self.name##_object; })
    cls.def_property(
        "root", [](const Core& self) { return self.root; },
        [](Core& self, py::object value) { self.root = std::move(value); });
    cls.def_property(
        "target", [](const Core& self) { return self.target; },
        [](Core& self, py::object value) { self.target = std::move(value); });
    VESSIK_FIELD(patcher);
    VESSIK_FIELD(frame_manager);
    VESSIK_FIELD(frame_restarter);
    VESSIK_FIELD(watcher);
    VESSIK_FIELD(kind_registry);
    VESSIK_FIELD(source_registry);
    VESSIK_FIELD(module_registry);
    VESSIK_FIELD(debugger);
#undef VESSIK_FIELD
    // The getter hands out the list itself and not a copy, so an append from Python changes the
    // engine's own list. The setter takes a real list: pybind11 refuses a tuple with a TypeError.
    cls.def_property(
        "actions", [](const Core& self) { return self.actions; },
        [](Core& self, py::list value) { self.actions = std::move(value); });
    // The command line and the engine's own tests may put another registry in place before the
    // program starts.
    cls.def_property(
        "plugin_registry", [](const Core& self) { return self.plugin_registry_object; },
        &Core::set_plugin_registry);
    // pybind11 passes the class to a static getter, hence the unused argument; `config` and
    // `options` are asked for again at each access. Further down, equality is identity and the
    // hash is the object's address, so equal objects have equal hashes. Both are needed: pybind11
    // sets `__hash__` to None on a class that defines `__eq__` alone, and a Core could then be
    // neither a dictionary key nor a member of a set.
    cls.def_property_readonly_static("config", [](py::object) { return Core::config(); })
        .def_property_readonly_static("options", [](py::object) { return Core::options(); })
        .def_static("lookup", &Core::lookup)
        .def("__post_init__", &Core::construct)
        .def("__eq__", [](py::object self, py::object other) { return self.is(other); })
        .def("__hash__",
             [](py::object self) { return reinterpret_cast<std::intptr_t>(self.ptr()); })
        .def("on_sigint", &Core::on_sigint, py::arg("signum"), py::arg("frame"))
        .def("on_many_files_modified", &Core::on_many_files_modified, py::arg("paths"))
        .def("on_file_moved", &Core::on_file_moved, py::arg("src_path"), py::arg("dest_path"))
        .def("on_file_event", &Core::on_file_event, py::arg("path"))
        .def("full_reload", &Core::full_reload, py::arg("paths"), py::arg("details"))
        .def("handle_desync", &Core::handle_desync, py::arg("paths"), py::arg("details"))
        .def("on_file_created", &Core::on_file_created, py::arg("path"))
        .def("on_file_deleted", &Core::on_file_deleted, py::arg("path"))
        .def("on_other_file_modified", &Core::on_other_file_modified, py::arg("path"))
        .def("on_module_file_modified", &Core::on_module_file_modified, py::arg("path"))
        .def("on_module_files_modified", &Core::on_module_files_modified, py::arg("paths"))
        .def("notify_other_file_modified", &Core::notify_other_file_modified, py::arg("path"))
        .def("reload_module_file", &Core::reload_module_file, py::arg("path"))
        .def("run_on_start", &Core::run_on_start)
        .def("start_services", &Core::start_services)
        .def("start", &Core::start)
        .def("run_main", &Core::run_main)
        .def("on_exit", &Core::on_exit);
  }
  state().core_class = m.attr("Core");

  // Names that the package's re-export surface takes from this module.
  m.attr("UnpatchableChangeError") = errors::unpatchable_change_error();
  m.attr("logger") = diagnostics::logger();
  // These two imports come after the classes are on `m`, so code that runs during them can already
  // find Core and ReloadOptions there.
  m.attr("import_hooks") = py::module_::import("tovarin.vessik.modules.import_hooks");
  m.attr("runtime_utils") = py::module_::import("tovarin.vessik.support.runtime_utils");
}

}  // namespace vessik::core::reload_core
