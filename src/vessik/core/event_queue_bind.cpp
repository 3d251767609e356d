// The Python classes of event_queue and the module's initialisation; the logic is in
// event_queue.cpp.
#include "vessik/core/event_queue.h"
#include "vessik/diagnostics/log.h"
#include "vessik/engine_settings/engine_settings.h"
#include "vessik/objects/records.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::core::event_queue {

using detail::state;

namespace {
using diagnostics::Level;
using objects::visit_ref;
}  // namespace

// Fills the shared state() in two ways: library objects are looked up directly, while the classes
// are bound first and then read back from `m`. The fields of State are bare handles that own no
// reference, so each object must be kept alive elsewhere.
void init(py::module_& m) {
  // main_thread() names the interpreter's main thread even when this init runs on another one,
  // which the current thread's ident would not.
  state().main_ident =
      py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  // These are the function and class objects themselves, so replacing time.time or io.open in its
  // module later does not change what the handles point to.
  state().time = keep_import("time", "time");
  state().exists = keep_import("os.path", "exists");
  state().isfile = keep_import("os.path", "isfile");
  state().open = keep_import("io", "open");
  state().pure_path = keep_import("pathlib", "PurePath");
  state().path_type = keep_import("pathlib", "Path");
  state().thread_class = keep_import("threading", "Thread");

  m.def("describe_event", &describe_event, py::arg("event"),
        "The log data of a watchdog event: its type and its shortened source path.");

  if (!already_bound<WatchEvent>(m, "WatchEvent")) {
    // The record holds a Python object, so the cycle collector has to see it. A further py::object
    // field also belongs in traverse and clear_references, or a cycle through it is never freed.
    auto cls = objects::record_class<WatchEvent>(m, "WatchEvent", {{"event"}, {"time", false}},
                                                 /*abstract=*/false,
                                                 objects::record_gc_support());
    cls.doc() = "A watchdog event stamped with the wall-clock time at which it was recorded.";
    cls.def_property(
           "event", [](const WatchEvent& self) { return self.event; },
           [](WatchEvent& self, py::object value) { self.event = std::move(value); })
        .def_readwrite("time", &WatchEvent::time)
        .def("__post_init__", &WatchEvent::post_init);
  }
  // Read outside the block, so the handle is set as well when the class was already bound.
  state().watch_event_class = m.attr("WatchEvent");

  if (!already_bound<EventQueue>(m, "EventQueue")) {
    auto cls = objects::record_class<EventQueue>(
        m, "EventQueue",
        {{"hooks"},
         {"events", false},
         {"worker", false},
         {"source_registry"},
         {"last_content", false}},
        /*abstract=*/false, objects::record_gc_support());
    cls.doc() =
        "Collects file notifications and hands the watcher one verdict per path after the merge "
        "period.";
    // The read-only properties refuse rebinding only: `events` and `last_content` return the
    // queue's own list and dict, not copies, so a change made through them reaches the queue. The
    // registry is set through its method, unlike `hooks`, which is simply assigned. overload_cast
    // picks the dispatch overloads that take the group alone; those with a normal path stay
    // callable from C++ only.
    cls.def_property(
           "hooks", [](const EventQueue& self) { return self.hooks; },
           [](EventQueue& self, py::object value) { self.hooks = std::move(value); })
        .def_property_readonly("events", [](const EventQueue& self) { return self.events; })
        .def_property_readonly("worker", [](const EventQueue& self) { return self.worker; })
        .def_property("source_registry",
                      [](const EventQueue& self) { return self.source_registry; },
                      &EventQueue::set_source_registry)
        .def_property_readonly("last_content",
                               [](const EventQueue& self) { return self.last_content; })
        .def("__post_init__", [](EventQueue&) {})
        .def("enqueue", &EventQueue::enqueue, py::arg("event"))
        .def("ensure_worker", &EventQueue::ensure_worker)
        .def("join_worker", &EventQueue::join_worker)
        .def("process_events", &EventQueue::process_events)
        .def("dispatch_created", py::overload_cast<py::list>(&EventQueue::dispatch_created),
             py::arg("group"))
        .def("dispatch_deleted", py::overload_cast<py::list>(&EventQueue::dispatch_deleted),
             py::arg("group"))
        .def("dispatch_modified", py::overload_cast<py::list>(&EventQueue::dispatch_modified),
             py::arg("group"))
        .def("close", &EventQueue::close, py::arg("grace") = 1.0,
             "Ends every wait of the queue and drops later notifications.");
    // Scoped to `cls`, so Python sees it as EventQueue.Hooks, and the check for an already bound
    // EventQueue covers both classes.
    auto hooks = objects::record_class<EventQueue::Hooks>(cls, "Hooks",
                                                          {{"on_event"}, {"on_batch", true, false}},
                                                          /*abstract=*/false,
                                                          objects::record_gc_support());
    hooks.doc() = "The receiver of the queue's verdicts: on_event(event, flag), or on_batch(list "
                  "of (event, flag)) when set.";
    hooks.def_property(
        "on_event", [](const EventQueue::Hooks& self) { return self.on_event; },
        [](EventQueue::Hooks& self, py::object value) { self.on_event = std::move(value); });
    // `on_batch` can be replaced while the queue lives; a C++ receiver is called directly only as
    // long as the handler it registered is still here.
    hooks.def_property(
        "on_batch", [](const EventQueue::Hooks& self) { return self.on_batch; },
        [](EventQueue::Hooks& self, py::object value) { self.on_batch = std::move(value); });
    hooks.def("__post_init__", [](EventQueue::Hooks&) {});
  }
  // Must precede the lines below, which reach Hooks and set the periods through this handle.
  state().queue_class = m.attr("EventQueue");
  state().hooks_class = state().queue_class.attr("Hooks");
  // Read once, when the engine loads.
  state().queue_class.attr("merge_period") = engine_settings::env().attr("merge_events_period");
  // Like the merge period, a class attribute shared by the queues, and set again on every init,
  // even when the class was already bound.
  state().queue_class.attr("grace_period") = engine_settings::env().attr("events_grace_period");
}

}  // namespace vessik::core::event_queue
