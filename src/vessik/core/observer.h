// tovarin.vessik.core.observer: the file-system observer of the source watcher: watchdog's
// observer with inotify emitters whose recursive watch leaves out the directories that hold no
// project sources but often hold very many files: hidden directories (".git", ".tox", ".venv",
// ...), "__pycache__", "node_modules" and virtual environments (a directory holding
// "pyvenv.cfg"). A watched root itself is never left out. Directories created later inside a
// watched directory are watched as they appear, unless they are left out by the same rule.
//
// Watchdog is imported, and the classes made, on first use.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vessik::core::observer {

namespace py = pybind11;

// True when a directory of this name (and on disk at `path`) is left out of a recursive watch.
bool is_pruned_dir(std::string_view name, const std::string& path);

// The directories below `root` that a recursive watch covers, pruned subtrees and links to
// directories left out; unreadable directories are skipped. Needs no interpreter.
std::vector<std::string> watched_dirs(const std::string& root);

// The notice for a failed start of the observer with this error number when it is one of the
// per-user inotify limits (watches, instances): which limit, its value, how to raise it. Empty for
// any other error.
std::string limit_notice(int error_number);

// A new watchdog observer with the pruning inotify emitters, not started.
py::object make_observer();

// Removes every inotify watch of the observer's emitters and leaves their inotify instances open
// (stopping the observer closes them). Closing an instance that still holds watches waits for the
// kernel to release them, some 10 ms on a busy machine; released a little before the close, they
// cost the close nothing.
void release_watches(py::handle observer);

// Fills the module (observer_bind.cpp).
void init(py::module_& m);

namespace detail {

// The module's handles: the standard library's when it initialises, watchdog's when the first
// observer is made.
struct State {
  py::handle module;
  py::handle fsencode;
  py::handle fsdecode;
  py::handle observer_class;  // watchdog's BaseObserver
  py::handle emitter_class;   // the pruning emitter
  py::handle inotify_base;    // watchdog's Inotify
  py::handle inotify_class;   // the pruning one
  py::handle buffer_class;
  py::handle thread_init;     // watchdog's BaseThread.__init__
  py::handle delayed_queue;   // watchdog's DelayedQueue
};
State& state();

// The overrides of watchdog's classes that the pruning classes bind.
void add_dir_watch(py::object self, py::object path, py::object recursive, py::object mask);
py::object add_watch(py::object self, py::object path, py::object mask);
py::list read_events(py::object self, py::args args, py::kwargs kwargs);
void buffer_init(py::object self, py::object path, py::object recursive);
void emitter_start(py::object self);
// The bytes of a path given as bytes or text.
std::string bytes_of(py::handle path);
// watchdog's inotify wrapper, imported without its ctypes.util.
py::object import_inotify_wrapper();
// Imports watchdog and makes the pruning classes (observer_bind.cpp), at the first observer.
void build_classes();

}  // namespace detail

}  // namespace vessik::core::observer
