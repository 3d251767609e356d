// The Python classes of source_watcher and the module's initialisation; the logic is in
// source_watcher.cpp.
#include "vessik/core/source_watcher.h"
#include "vessik/diagnostics/errors.h"
#include "vessik/diagnostics/log.h"
#include "vessik/engine_settings/engine_settings.h"
#include "vessik/objects/records.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/support/names_and_paths.h"

namespace vessik::core::source_watcher {

using detail::state;

namespace {
using diagnostics::Level;
using objects::visit_ref;
using support::runtime_utils::replace_all;
namespace errors = diagnostics::errors;
namespace events = event_queue;
}  // namespace

void init(py::module_& m) {
  state().path_type = keep_import("pathlib", "Path");
  state().pure_path_type = keep_import("pathlib", "PurePath");
  state().time = keep_import("time", "time");
  state().atexit_register = keep_import("atexit", "register");
  state().current_thread = keep_import("threading", "current_thread");

  py::list default_ignored;
  for (const char* glob : kDefaultIgnored) default_ignored.append(glob);
  m.attr("DEFAULT_IGNORED") = default_ignored;
  m.attr("EventQueue") = events::event_queue_class();

  if (!already_bound<SourceWatcher>(m, "SourceWatcher")) {
    auto cls = objects::record_class<SourceWatcher>(
        m, "SourceWatcher",
        {{"core"}, {"hooks"}, {"event_queue", false}, {"last_event", false},
         {"watched_globs", false}, {"ignored_globs", false}},
        /*abstract=*/false, objects::record_gc_support());
    cls.doc() =
        "Watches the project's files by glob patterns and routes each change to the core.";
    cls.def_property(
           "core", [](const SourceWatcher& self) { return self.core; },
           [](SourceWatcher& self, py::object value) { self.core = std::move(value); })
        .def_property(
            "hooks", [](const SourceWatcher& self) { return self.hooks; },
            [](SourceWatcher& self, py::object value) { self.hooks = std::move(value); })
        .def_property_readonly("event_queue",
                               [](const SourceWatcher& self) { return self.event_queue; })
        .def_property_readonly("last_event",
                               [](const SourceWatcher& self) { return self.last_event; })
        .def_property_readonly("observer", [](const SourceWatcher& self) { return self.observer; })
        .def_property_readonly("watched_globs", &SourceWatcher::watched_globs)
        .def_property_readonly("ignored_globs", &SourceWatcher::ignored_globs)
        .def("__post_init__", &SourceWatcher::post_init)
        .def("__eq__", [](py::object self, py::object other) { return self.is(other); })
        .def("__hash__",
             [](const SourceWatcher& self) { return py::hash(self.core.attr("root")); })
        .def("add_watched", &SourceWatcher::add_watched, py::arg("glob"))
        .def("add_ignored", &SourceWatcher::add_ignored, py::arg("glob"))
        .def("watch_roots", &SourceWatcher::watch_roots)
        .def(
            "normalise_glob",
            [](SourceWatcher& self, py::object glob) {
              return text_of_utf8(self.normalise_glob(utf8_text(glob)));
            },
            py::arg("glob"))
        .def("make_absolute", &SourceWatcher::make_absolute, py::arg("path"))
        .def("should_track", &SourceWatcher::should_track, py::arg("path"))
        .def("dispatch", &SourceWatcher::dispatch, py::arg("event"))
        .def("on_any_event", &SourceWatcher::on_any_event, py::arg("event"))
        .def("handle_event", &SourceWatcher::handle_event, py::arg("event"),
             py::arg("is_module_file"))
        .def("handle_batch", &SourceWatcher::handle_batch, py::arg("verdicts"))
        .def("grace_check", &SourceWatcher::grace_check, py::arg("event"),
             py::arg("is_module_file"))
        .def("start", &SourceWatcher::start)
        .def(
            "stop", [](SourceWatcher& self, py::args, py::kwargs) { self.stop(); },
            "Stops watching; any arguments are ignored.")
        .def("_shutdown", &SourceWatcher::shutdown);
    auto hooks = objects::record_class<SourceWatcher::Hooks>(
        cls, "Hooks",
        {{"on_module_file_modified"}, {"on_other_file_modified"}, {"on_file_created"},
         {"on_file_deleted"}, {"on_many_files_modified"}, {"on_file_moved"}, {"on_file_event"},
         {"on_module_files_modified", true, false}},
        /*abstract=*/false, objects::record_gc_support());
    hooks.doc() = "The core's handlers of the watcher's verdicts.";
#define VESSIK_HOOK_FIELD(name)                                                   \
  hooks.def_property(                                                              \
      #name, [](const SourceWatcher::Hooks& self) { return self.name; },           \
      [](SourceWatcher::Hooks& self, py::object value) { self.name = std::move(value); })
    VESSIK_HOOK_FIELD(on_module_file_modified);
    VESSIK_HOOK_FIELD(on_other_file_modified);
    VESSIK_HOOK_FIELD(on_file_created);
    VESSIK_HOOK_FIELD(on_file_deleted);
    VESSIK_HOOK_FIELD(on_many_files_modified);
    VESSIK_HOOK_FIELD(on_file_moved);
    VESSIK_HOOK_FIELD(on_file_event);
    VESSIK_HOOK_FIELD(on_module_files_modified);
#undef VESSIK_HOOK_FIELD
    hooks.def("__post_init__", [](SourceWatcher::Hooks&) {});
  }
  state().watcher_class = m.attr("SourceWatcher");
  state().hooks_class = state().watcher_class.attr("Hooks");
  // Read once, when the engine loads.
  state().watcher_class.attr("grace_period") = engine_settings::env().attr("events_grace_period");
}

}  // namespace vessik::core::source_watcher
