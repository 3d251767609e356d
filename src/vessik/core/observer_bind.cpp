// The pruning classes over watchdog's (made with PyClass: they need watchdog's classes as bases)
// and the module's initialisation; the logic is in observer.cpp.
#include <string>
#include <vector>

#include "vessik/core/observer.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::core::observer {

using detail::state;

namespace detail {

// make_observer() calls this while emitter_class is empty, and emitter_class is the last handle
// set here, so a failure half way makes the next call start over instead of using a half-filled
// state. init() must have set the module first.
void build_classes() {
  auto module = py::reinterpret_borrow<py::module_>(state().module);
  py::object inotify_c = import_inotify_wrapper();
  py::object buffer = py::module_::import("watchdog.observers.inotify_buffer");
  py::object inotify = py::module_::import("watchdog.observers.inotify");
  state().observer_class = keep_import("watchdog.observers.api", "BaseObserver");
  state().inotify_base = keep(inotify_c.attr("Inotify"));
  state().thread_init =
      keep(py::module_::import("watchdog.utils").attr("BaseThread").attr("__init__"));
  state().delayed_queue = keep_import("watchdog.utils.delayed_queue", "DelayedQueue");
  // The base handles above have to be filled by now: this class derives from inotify_base, and
  // add_watch() and read_events() call on to it. release() hands the reference to a plain handle
  // that does not count it, so the class outlives this function.
  state().inotify_class =
      PyClass(module, "PrunedInotify", py::make_tuple(state().inotify_base))
          .doc("watchdog's inotify wrapper whose recursive watch leaves out pruned directories.")
          .method("_add_dir_watch", &add_dir_watch, py::arg("path"), py::arg("recursive"),
                  py::arg("mask"))
          .method("_add_watch", &add_watch, py::arg("path"), py::arg("mask"))
          .method("read_events", &read_events)
          .build()
          .release();
  state().buffer_class =
      PyClass(module, "PrunedInotifyBuffer", py::make_tuple(buffer.attr("InotifyBuffer")))
          .doc("watchdog's inotify event buffer over a PrunedInotify.")
          .method("__init__", &buffer_init, py::arg("path"), py::arg("recursive") = false)
          .build()
          .release();
  // At run time the chain goes the other way: emitter_start() makes a buffer_class, whose
  // buffer_init() makes an inotify_class.
  state().emitter_class =
      PyClass(module, "PrunedInotifyEmitter", py::make_tuple(inotify.attr("InotifyEmitter")))
          .doc("watchdog's inotify emitter over a PrunedInotifyBuffer.")
          .method("on_thread_start", &emitter_start)
          .build()
          .release();
}

}  // namespace detail

void init(py::module_& m) {
  state().module = m;  // the module map keeps the module for the life of the process
  state().fsencode = keep_import("os", "fsencode");
  state().fsdecode = keep_import("os", "fsdecode");
  m.def("make_observer", &make_observer,
        "A new watchdog observer whose recursive watches leave out pruned directories.");
  m.def(
      "watched_dirs", [](py::object root) {
        std::vector<std::string> dirs;
        std::string text = detail::bytes_of(borrow(state().fsencode)(root));
        {
          // The walk uses C++ strings only, so other Python threads may run meanwhile.
          py::gil_scoped_release released;
          dirs = watched_dirs(text);
        }
        py::list result;
        // fsdecode undoes the fsencode above, so a name that is not valid UTF-8 survives the round
        // trip.
        for (const auto& dir : dirs) result.append(borrow(state().fsdecode)(py::bytes(dir)));
        return result;
      },
      py::arg("root"), "The directories below the root that a recursive watch covers.");
}

}  // namespace vessik::core::observer
