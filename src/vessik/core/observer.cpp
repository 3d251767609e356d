#include "vessik/core/observer.h"

#include <sys/inotify.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "vessik/base/engine_state.h"
#include "vessik/pyutil.h"

namespace vessik::core::observer {

detail::State& detail::state() { return base::engine_state<detail::State>(); }

using detail::state;

namespace {

namespace fs = std::filesystem;

constexpr int kPrunedWatch = -1;  // the watch descriptor recorded for a left-out directory

}  // namespace

namespace detail {

std::string bytes_of(py::handle path) {
  if (PyBytes_Check(path.ptr())) return std::string(py::reinterpret_borrow<py::bytes>(path));
  return utf8_text(py::str(path));
}

// Inotify._add_dir_watch: the root, then every directory of the pruned walk.
void add_dir_watch(py::object self, py::object path, py::object recursive, py::object mask) {
  const std::string root = bytes_of(path);
  std::error_code error;
  if (!fs::is_directory(root, error)) {
    PyErr_SetObject(PyExc_NotADirectoryError,
                    py::make_tuple(ENOTDIR, std::strerror(ENOTDIR), path).ptr());
    throw py::error_already_set();
  }
  self.attr("_add_watch")(path, mask);
  if (!truthy(recursive)) return;
  std::vector<std::string> dirs;
  {
    py::gil_scoped_release released;
    dirs = watched_dirs(root);
  }
  for (const auto& dir : dirs) self.attr("_add_watch")(py::bytes(dir), mask);
}

// Inotify._add_watch: a left-out directory, or one inside a left-out directory (a tree that
// appeared at once), gets no watch; it is recorded with a watch descriptor of its own kind so
// that watchdog's bookkeeping of new trees finds an entry.
py::object add_watch(py::object self, py::object path, py::object mask) {
  const std::string text = bytes_of(path);
  if (!equal(path, self.attr("_path"))) {
    fs::path dir(text);
    py::dict known = self.attr("_wd_for_path");
    py::bytes parent(dir.parent_path().string());
    bool inside_pruned = known.contains(parent) &&
                         py::int_(known[parent]).cast<int>() == kPrunedWatch;
    if (inside_pruned || is_pruned_dir(dir.filename().string(), text)) {
      known[path] = kPrunedWatch;
      return py::int_(kPrunedWatch);
    }
  }
  return state().inotify_base.attr("_add_watch")(self, path, mask);
}

// Inotify.read_events: watchdog makes up events for the contents of a tree that appeared at once;
// those inside a left-out directory carry its watch descriptor and are dropped.
py::list read_events(py::object self, py::args args, py::kwargs kwargs) {
  py::object base = state().inotify_base.attr("read_events");
  PyObject* all = PyObject_Call(base.ptr(), (py::make_tuple(self) + args).ptr(), kwargs.ptr());
  if (!all) throw py::error_already_set();
  py::list kept;
  for (py::handle event : py::reinterpret_steal<py::object>(all)) {
    if (py::int_(event.attr("wd")).cast<int>() != kPrunedWatch) kept.append(event);
  }
  return kept;
}

void buffer_init(py::object self, py::object path, py::object recursive) {
  borrow(state().thread_init)(self);
  self.attr("_queue") = borrow(state().delayed_queue)(self.attr("delay"));
  self.attr("_inotify") = borrow(state().inotify_class)(path, recursive);
  self.attr("start")();
}

void emitter_start(py::object self) {
  py::object path = borrow(state().fsencode)(self.attr("watch").attr("path"));
  self.attr("_inotify") =
      borrow(state().buffer_class)(path, self.attr("watch").attr("is_recursive"));
}

}  // namespace detail

namespace {

constexpr const char* kCtypesUtil = "ctypes.util";

// The real ctypes.util in place of the stand-in below, and the name asked of it.
py::object stand_in_attribute(py::str name) {
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* present = PyDict_GetItemString(modules, kCtypesUtil);
  if (present && PyObject_HasAttrString(present, "__tovarin_stand_in__") &&
      PyDict_DelItemString(modules, kCtypesUtil) < 0) {
    throw py::error_already_set();
  }
  return py::module_::import(kCtypesUtil).attr(name);
}

}  // namespace

namespace detail {

// watchdog's inotify wrapper imports ctypes.util and never uses it; that import brings
// subprocess, shutil, tempfile, random and the compression modules with it, a sixth of the
// engine's start. The wrapper is imported with a stand-in in sys.modules that loads the real
// module the moment anything reads a name of it, and the stand-in is taken out again after:
// the program's own `import ctypes.util` finds nothing in its way.
py::object import_inotify_wrapper() {
  const char* name = "watchdog.observers.inotify_c";
  PyObject* modules = PyImport_GetModuleDict();
  if (PyDict_GetItemString(modules, name) || PyDict_GetItemString(modules, kCtypesUtil)) {
    return py::module_::import(name);
  }
  auto stand_in = py::reinterpret_steal<py::object>(PyModule_New(kCtypesUtil));
  if (!stand_in) throw py::error_already_set();
  stand_in.attr("__tovarin_stand_in__") = true;
  stand_in.attr("__getattr__") = py::cpp_function(&stand_in_attribute, py::arg("name"));
  if (PyDict_SetItemString(modules, kCtypesUtil, stand_in.ptr()) < 0) throw py::error_already_set();
  auto take_out = [&] {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (PyDict_GetItemString(modules, kCtypesUtil) == stand_in.ptr() &&
        PyDict_DelItemString(modules, kCtypesUtil) < 0) {
      PyErr_Clear();
    }
    if (PyObject* ctypes = PyDict_GetItemString(modules, "ctypes")) {
      PyObject* util = PyObject_GetAttrString(ctypes, "util");
      if (!util) {
        PyErr_Clear();
      } else {
        if (util == stand_in.ptr() && PyObject_DelAttrString(ctypes, "util") < 0) PyErr_Clear();
        Py_DECREF(util);
      }
    }
    PyErr_Restore(type, value, traceback);
  };
  try {
    py::object wrapper = py::module_::import(name);
    take_out();
    return wrapper;
  } catch (...) {
    take_out();
    throw;
  }
}

}  // namespace detail

bool is_pruned_dir(std::string_view name, const std::string& path) {
  if (name.empty()) return false;
  if (name.front() == '.' || name == "__pycache__" || name == "node_modules") return true;
  std::error_code error;
  return fs::exists(fs::path(path) / "pyvenv.cfg", error);
}

std::vector<std::string> watched_dirs(const std::string& root) {
  std::vector<std::string> dirs;
  std::error_code error;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
  if (error) return dirs;
  for (auto end = fs::recursive_directory_iterator(); it != end; it.increment(error)) {
    if (error) {
      error.clear();
      continue;
    }
    const fs::directory_entry& entry = *it;
    std::error_code kind_error;
    if (entry.is_symlink(kind_error) || !entry.is_directory(kind_error)) continue;
    const std::string path = entry.path().string();
    if (is_pruned_dir(entry.path().filename().string(), path)) {
      it.disable_recursion_pending();
      continue;
    }
    dirs.push_back(path);
  }
  return dirs;
}

std::string limit_notice(int error_number) {
  const char* what = nullptr;
  const char* setting = nullptr;
  const char* suggested = nullptr;
  if (error_number == ENOSPC) {
    what = "watches";
    setting = "max_user_watches";
    suggested = "524288";
  } else if (error_number == EMFILE) {
    what = "instances";
    setting = "max_user_instances";
    suggested = "1024";
  } else {
    return {};
  }
  std::string value = "unknown";
  std::error_code error;
  const std::string file = std::string("/proc/sys/fs/inotify/") + setting;
  if (fs::exists(file, error)) {
    if (FILE* in = std::fopen(file.c_str(), "r")) {
      char buffer[32] = {};
      if (std::fgets(buffer, sizeof buffer, in)) {
        value = buffer;
        while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
      }
      std::fclose(in);
    }
  }
  return std::string("tovarin cannot watch the project's files: the per-user limit of inotify ") +
         what + " is reached (fs.inotify." + setting + " = " + value +
         "). Raise it, for instance with \"sudo sysctl fs.inotify." + setting + "=" + suggested +
         "\", or watch fewer directories.";
}

void release_watches(py::handle observer) {
  for (py::handle emitter : py::list(observer.attr("emitters"))) {
    py::object buffer = attr_or_none(emitter, "_inotify");
    py::object inotify = buffer.is_none() ? py::none() : attr_or_none(buffer, "_inotify");
    if (inotify.is_none()) continue;
    // Under the lock that watchdog's reading thread holds while it updates the same tables.
    py::object lock = inotify.attr("_lock");
    lock.attr("acquire")();
    try {
      const int fd = py::int_(inotify.attr("_inotify_fd")).cast<int>();
      for (auto item : py::dict(inotify.attr("_wd_for_path"))) {
        const int wd = item.second.cast<int>();
        // Each removal queues the watch's IN_IGNORED, which watchdog's reading thread handles as
        // for a deleted directory; one already gone answers EINVAL.
        if (wd != kPrunedWatch) ::inotify_rm_watch(fd, wd);
      }
    } catch (...) {
      lock.attr("release")();
      throw;
    }
    lock.attr("release")();
  }
}

py::object make_observer() {
  if (!state().emitter_class) detail::build_classes();
  return borrow(state().observer_class)(py::arg("emitter_class") = state().emitter_class);
}

}  // namespace vessik::core::observer
