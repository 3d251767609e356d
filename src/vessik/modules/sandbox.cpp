#include "vessik/modules/sandbox.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "vessik/base/engine_state.h"
#include "vessik/base/interpreter.h"
#include "vessik/diagnostics/errors.h"
#include "vessik/diagnostics/log.h"
#include "vessik/objects/kind_registry.h"
#include "vessik/objects/object_tree.h"
#include "vessik/objects/records.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/source_model/quick_model.h"
#include "vessik/source_model/registry.h"
#include "vessik/support/ast_helper.h"
#include "vessik/support/brackets.h"
#include "vessik/support/core_accessor.h"
#include "vessik/support/display_names.h"
#include "vessik/support/interpreter_frames.h"
#include "vessik/support/names_and_paths.h"
#include "vessik/support/trace_control.h"

namespace vessik::modules::sandbox {

namespace {

namespace core_accessor = support::core_accessor;
namespace errors = diagnostics::errors;
namespace runtime = support::runtime_utils;
using objects::Field;

// The module's Python objects and state, resolved when it initialises (kept for the life of the
// process).
struct State {
  py::handle sandbox_class;
  py::handle builtins_dict;
  py::handle exec;
  py::handle source_loader;
  py::handle spec_from_loader;
  py::handle module_from_spec;
  py::handle sys_modules;
  py::handle copy;
  py::handle ast_module;
  py::handle ast_copy_location;
  py::handle ast_walk;
  py::handle ast_parse;
  py::handle compile;
  py::handle timer_class;
  py::handle current_frames;
  py::handle get_ident;
};
State& state() { return base::engine_state<State>(); }

// Seconds after which new code that is still running is named in a notice.
constexpr double kStillRunningSeconds = 5.0;

// Hears the threads that threading starts on this thread while it lives (ended ones included):
// threading's own start function is wrapped meanwhile; the wrapper passes every call on, so the
// program's other threads start theirs as before.
class ThreadStarts {
 public:
  ThreadStarts() {
    threading_ = py::module_::import("threading");
    original_ = threading_.attr("_start_new_thread");
    auto heard = heard_;
    py::object original = original_;
    const unsigned long ident = PyThread_get_thread_ident();
    wrapper_ = py::cpp_function([heard, original, ident](py::args args, py::kwargs kwargs) {
      if (PyThread_get_thread_ident() == ident && args.size() > 0) heard->append(args[0]);
      return original(*args, **kwargs);
    });
    threading_.attr("_start_new_thread") = wrapper_;
  }
  ~ThreadStarts() {
    try {
      py::object now = threading_.attr("_start_new_thread");
      if (now.is(wrapper_)) {
        threading_.attr("_start_new_thread") = original_;
      }
    } catch (py::error_already_set&) {
    }
  }
  ThreadStarts(const ThreadStarts&) = delete;
  ThreadStarts& operator=(const ThreadStarts&) = delete;

  // The names of the threads started, but `skip`'s.
  std::string names(py::handle skip) const {
    std::string shown;
    for (py::handle function : *heard_) {
      // A threading.Thread starts its bound _bootstrap.
      py::object thread = optional_attr(function, "__self__");
      if (thread && thread.is(skip)) continue;
      std::string name = thread && py::hasattr(thread, "name")
                             ? utf8_text(py::str(thread.attr("name")))
                             : utf8_text(py::repr(function));
      if (!shown.empty()) shown += ", ";
      shown += name;
    }
    return shown;
  }

 private:
  py::object threading_;
  py::object original_;
  py::object wrapper_;
  std::shared_ptr<py::list> heard_ = std::make_shared<py::list>();
};

// A user failure of the reload with one notice: the message printed, the exception raised as
// UserCodeFailure (the update is rolled back).
[[noreturn]] void fail_for_user(const std::string& notice, py::handle cause) {
  diagnostics::msg(notice, py::none(), true);
  raise(py::reinterpret_borrow<py::object>(errors::user_code_failure())(cause));
}

// The line of the new code that the thread `ident` runs now: its innermost frame of the file.
std::optional<long> running_line_of(py::handle ident, const std::string& file) {
  py::dict frames = py::reinterpret_borrow<py::object>(state().current_frames)();
  PyObject* frame = dict_item(frames, ident);
  for (py::object at = py::reinterpret_borrow<py::object>(frame); at && !at.is_none();
       at = runtime::caller_of(at)) {
    auto* raw = reinterpret_cast<PyFrameObject*>(at.ptr());
    py::object code = py::reinterpret_steal<py::object>(
        reinterpret_cast<PyObject*>(PyFrame_GetCode(raw)));
    if (utf8_text(code.attr("co_filename")) == file) return PyFrame_GetLineNumber(raw);
  }
  return std::nullopt;
}

// Starts a threading.Thread as its start() does, without start()'s wait for the new thread to
// run: that wait lets the interpreter lock go, and under busy threads the reload would get it
// back only after one of them had held it for the raised switch interval, often many times over.
void start_without_waiting(py::handle thread) {
  py::object threading = py::module_::import("threading");
  py::object guard = threading.attr("_active_limbo_lock");
  py::object limbo = threading.attr("_limbo");
  guard.attr("acquire")();
  limbo[thread] = thread;
  guard.attr("release")();
  try {
    threading.attr("_start_new_thread")(thread.attr("_bootstrap"), py::tuple());
  } catch (py::error_already_set&) {
    guard.attr("acquire")();
    limbo.attr("pop")(thread, py::none());
    guard.attr("release")();
    throw;
  }
}

// A notice, five seconds into the new code's run, when it is still running (an endless loop, a
// server started at top level): reloads wait until it ends.
class StillRunningNotice {
 public:
  explicit StillRunningNotice(const std::string& file) {
    py::object ident = py::reinterpret_borrow<py::object>(state().get_ident)();
    std::string shown = runtime::console_path(file);
    py::object notice = py::cpp_function([ident, file, shown] {
      std::optional<long> line = running_line_of(ident, file);
      std::string where = shown + (line ? " line " + std::to_string(*line) : "");
      diagnostics::msg("tovarin: the new code of " + where + " is still running after " +
                           std::to_string(static_cast<int>(kStillRunningSeconds)) +
                           " s; later saves are applied once it ends.",
                       py::none(), true);
    });
    timer_ = py::reinterpret_borrow<py::object>(state().timer_class)(kStillRunningSeconds, notice);
    timer_.attr("daemon") = true;
    start_without_waiting(timer_);
  }
  ~StillRunningNotice() {
    try {
      timer_.attr("cancel")();
    } catch (py::error_already_set&) {
    }
  }
  py::handle timer() const { return timer_; }
  StillRunningNotice(const StillRunningNotice&) = delete;
  StillRunningNotice& operator=(const StillRunningNotice&) = delete;

 private:
  py::object timer_;
};

// A no-op decorator in the place of `decorator`: a def that runs without its decorators keeps
// the first line that they give its code.
py::object identity_decorator(py::handle decorator) {
  py::object made = py::reinterpret_borrow<py::object>(state().ast_parse)(
                        "lambda __qm_function__: __qm_function__", py::arg("mode") = "eval")
                        .attr("body");
  for (py::handle node : py::reinterpret_borrow<py::object>(state().ast_walk)(made)) {
    py::reinterpret_borrow<py::object>(state().ast_copy_location)(node, decorator);
  }
  return made;
}

// Puts the builtins namespace back to the snapshot entry by entry: names the run added are
// removed, changed or removed ones are put back, and the namespace is never emptied on the way
// (other threads keep running with it).
void restore_builtins(const py::dict& snapshot) {
  py::handle current = state().builtins_dict;
  for (py::handle key : py::list(current.attr("keys")())) {
    if (!dict_contains(snapshot, key) && PyDict_DelItem(current.ptr(), key.ptr()) < 0) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
      PyErr_Clear();
    }
  }
  for (auto [key, value] : snapshot) {
    PyObject* now = dict_item(current, key);
    if (now != value.ptr() && PyDict_SetItem(current.ptr(), key.ptr(), value.ptr()) < 0) {
      throw py::error_already_set();
    }
  }
}

// The new code of a main module runs under a ModuleName, which never equals "__main__"; what
// the code made of `__name__` must hold the interpreter's own text once it reaches the program,
// or `{__name__: ...}` loses its entry and `[__name__]` holds a text unequal to "__main__". The
// sandbox's values hold the plain text instead: in dictionaries (keys and values), lists, sets,
// tuples and frozensets (made anew), the attributes of objects of the module's own classes, the
// defaults of functions, class namespaces, and the `__module__` of its functions and classes
// (so that pickle and typing find their module). Nested classes and the functions behind
// methods, class and static methods and properties included.
class MainNamePlainer {
 public:
  explicit MainNamePlainer(py::handle name) : name_(name), plain_(text_of_utf8(utf8_text(name))) {}

  // Plains the values of a namespace (not its own `__name__`).
  void plain_namespace(py::handle dict) {
    for (py::handle item : py::list(dict.attr("items")())) {
      py::object key = item[py::int_(0)];
      if (PyUnicode_Check(key.ptr()) && utf8_text(key) == "__name__") continue;
      py::object value = item[py::int_(1)];
      py::object plain = plained(value, 0);
      if (!plain.is(value) && PyDict_SetItem(dict.ptr(), key.ptr(), plain.ptr()) < 0) {
        throw py::error_already_set();
      }
    }
  }

 private:
  static constexpr int kDepth = 8;

  // The plain form of `obj`: `obj` itself (changed in place where it holds the name), or a new
  // tuple or frozenset.
  py::object plained(py::handle obj, int depth) {
    PyObject* raw = obj.ptr();
    py::object same = py::reinterpret_borrow<py::object>(obj);
    if (obj.is(name_)) return plain_;
    if (depth > kDepth || PyModule_Check(raw)) return same;
    if (PyTuple_CheckExact(raw) || PyFrozenSet_CheckExact(raw)) {
      auto items = plained_items(obj, depth);
      if (!items) return same;
      if (PyTuple_CheckExact(raw)) return py::tuple(*items);
      return py::reinterpret_steal<py::object>(PyFrozenSet_New(items->ptr()));
    }
    if (!seen_.insert(raw).second) return same;
    if (PyDict_CheckExact(raw)) {
      plain_dict(obj, depth);
    } else if (PyList_CheckExact(raw)) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(raw); ++i) {
        py::handle item(PyList_GET_ITEM(raw, i));
        py::object plain = plained(item, depth + 1);
        if (!plain.is(item)) PyList_SetItem(raw, i, plain.release().ptr());
      }
    } else if (PySet_CheckExact(raw)) {
      if (auto items = plained_items(obj, depth)) {
        PySet_Clear(raw);
        for (py::handle item : *items) PySet_Add(raw, item.ptr());
      }
    } else if (PyFunction_Check(raw)) {
      plain_module_of(obj);
      py::object defaults = obj.attr("__defaults__");
      py::object plain = plained(defaults, depth + 1);
      if (!plain.is(defaults)) obj.attr("__defaults__") = plain;
      py::object kwdefaults = obj.attr("__kwdefaults__");
      if (!kwdefaults.is_none()) plained(kwdefaults, depth + 1);
    } else if (PyType_Check(raw)) {
      py::object own = stored_module(obj);
      if (!own || !own.is(name_)) return same;
      plain_module_of(obj);
      for (py::handle item : py::list(obj.attr("__dict__").attr("items")())) {
        py::object key = item[py::int_(0)];
        py::object member = item[py::int_(1)];
        if (PyUnicode_Check(key.ptr()) && utf8_text(key) == "__module__") continue;
        visit_member(member, depth);
        py::object plain = plained(member, depth + 1);
        if (!plain.is(member) && PyType_Type.tp_setattro(raw, key.ptr(), plain.ptr()) < 0) {
          throw py::error_already_set();
        }
      }
    } else if (py::object own = stored_module(py::type::of(obj)); own && own.is(name_)) {
      // An object of one of the module's own classes.
      py::object attributes = optional_attr(obj, "__dict__");
      if (attributes && PyDict_Check(attributes.ptr())) plain_dict(attributes, depth);
    }
    return same;
  }

  // The plain forms of the items of a collection; nothing when every item is plain already.
  std::optional<py::list> plained_items(py::handle collection, int depth) {
    py::list items;
    bool changed = false;
    for (py::handle item : collection) {
      py::object plain = plained(item, depth + 1);
      changed = changed || !plain.is(item);
      items.append(plain);
    }
    if (!changed) return std::nullopt;
    return items;
  }

  void plain_dict(py::handle dict, int depth) {
    py::list items(dict.attr("items")());
    py::list plain_items;
    bool changed = false;
    for (py::handle item : items) {
      py::object key = plained(item[py::int_(0)], depth + 1);
      py::object value = plained(item[py::int_(1)], depth + 1);
      changed = changed || !key.is(item[py::int_(0)]) || !value.is(item[py::int_(1)]);
      plain_items.append(py::make_tuple(key, value));
    }
    if (!changed) return;
    // In place and in order: the dictionary keeps its identity.
    PyDict_Clear(dict.ptr());
    for (py::handle item : plain_items) {
      if (PyDict_SetItem(dict.ptr(), item[py::int_(0)].ptr(), item[py::int_(1)].ptr()) < 0) {
        throw py::error_already_set();
      }
    }
  }

  void visit_member(py::handle member, int depth) {
    if (PyObject_TypeCheck(member.ptr(), &PyClassMethod_Type) ||
        PyObject_TypeCheck(member.ptr(), &PyStaticMethod_Type)) {
      plained(member.attr("__func__"), depth + 1);
    } else if (PyObject_TypeCheck(member.ptr(), &PyProperty_Type)) {
      for (const char* accessor : {"fget", "fset", "fdel"}) {
        plained(member.attr(accessor), depth + 1);
      }
    }
  }

  static py::object stored_module(py::handle cls) {
    if (!PyType_Check(cls.ptr())) return {};
    PyObject* found = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict,
                                           "__module__");
    return py::reinterpret_borrow<py::object>(found);
  }

  void plain_module_of(py::handle obj) {
    py::object current = attr_or_none(obj, "__module__");
    if (current.is(name_)) py::setattr(obj, "__module__", plain_);
  }

  py::handle name_;
  py::str plain_;
  std::unordered_set<PyObject*> seen_;
};

// The names that the namespaces of `live` and `fresh` do not bind to one same object.
std::unordered_set<std::string> rebound_names(py::handle live, py::handle fresh) {
  std::unordered_set<std::string> names;
  PyObject* live_dict = PyModule_GetDict(live.ptr());
  PyObject* fresh_dict = PyModule_GetDict(fresh.ptr());
  if (!live_dict || !fresh_dict) throw py::error_already_set();
  auto differ = [&](PyObject* from, PyObject* other) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(from, &position, &key, &value)) {
      if (!PyUnicode_Check(key)) continue;
      PyObject* there = PyDict_GetItemWithError(other, key);
      if (!there && PyErr_Occurred()) throw py::error_already_set();
      if (there != value) names.insert(utf8_text(py::handle(key)));
    }
  };
  differ(live_dict, fresh_dict);
  differ(fresh_dict, live_dict);
  return names;
}

// What the new code's run may change outside the fresh module, taken before it runs: sys.modules
// and the namespaces of the tracked modules. Undone entry by entry once the run is over.
class RunSnapshot {
 public:
  RunSnapshot(py::handle sandbox, py::handle live_name) : sandbox_(sandbox) {
    modules_ = py::reinterpret_borrow<py::dict>(state().sys_modules).attr("copy")();
    auto& registry = core_accessor::running().module_registry();
    py::dict by_path = py::reinterpret_borrow<py::dict>(registry.records_by_path);
    for (py::handle entry : py::list(by_path.attr("values")())) {
      for (py::handle record : py::list(py::reinterpret_borrow<py::dict>(entry).attr("values")())) {
        py::object module =
            objects::object_tree::as<objects::object_tree::BaseObject>(record).py_obj;
        py::object dict = optional_attr(module, "__dict__");
        if (!dict || !PyDict_Check(dict.ptr())) continue;
        bool own = equal(py::str(objects::object_tree::as<module_records::ModuleObject>(record)
                                     .full_name()),
                         live_name);
        namespaces_.push_back({py::reinterpret_borrow<py::object>(record), dict,
                               py::reinterpret_steal<py::object>(PyDict_Copy(dict.ptr())), own});
        for (auto [name, value] : py::reinterpret_borrow<py::dict>(dict)) {
          (void)name;
          take_container(value);
        }
      }
    }
  }

  // Puts everything back; the stores into other tracked modules are added to `writes`.
  void restore(std::vector<SandboxModule::Write>* writes) {
    restore_modules();
    for (auto& taken : namespaces_) restore_namespace(taken, writes);
    for (auto& taken : containers_) restore_container(taken);
  }

 private:
  // A dictionary, list or set that a tracked module holds: a registry that the run may fill
  // (an event registry, a table of converters) keeps what it held.
  struct Container {
    py::object object;
    py::object copy;
    std::uint64_t version = 0;  // of a dictionary: changed by every change
  };

  void take_container(py::handle value) {
    PyObject* raw = value.ptr();
    if (!PyDict_Check(raw) && !PyList_Check(raw) && !PyAnySet_Check(raw)) return;
    if (PyFrozenSet_Check(raw) || !seen_.insert(raw).second) return;
    Container taken;
    taken.object = py::reinterpret_borrow<py::object>(value);
    if (PyDict_Check(raw)) {
      taken.copy = py::reinterpret_steal<py::object>(PyDict_Copy(raw));
      taken.version = interpreter::dict_version(raw);
    } else if (PyList_Check(raw)) {
      taken.copy = py::reinterpret_steal<py::object>(PySequence_List(raw));
    } else {
      taken.copy = py::reinterpret_steal<py::object>(PySet_New(raw));
    }
    if (!taken.copy) throw py::error_already_set();
    containers_.push_back(std::move(taken));
  }

  static void restore_container(Container& taken) {
    PyObject* raw = taken.object.ptr();
    PyObject* copy = taken.copy.ptr();
    if (PyDict_Check(raw)) {
      if (interpreter::dict_version(raw) == taken.version) return;
      PyDict_Clear(raw);
      if (PyDict_Update(raw, copy) < 0) throw py::error_already_set();
    } else if (PyList_Check(raw)) {
      bool same = PyList_GET_SIZE(raw) == PyList_GET_SIZE(copy);
      for (Py_ssize_t i = 0; same && i < PyList_GET_SIZE(raw); ++i) {
        same = PyList_GET_ITEM(raw, i) == PyList_GET_ITEM(copy, i);
      }
      if (!same && PyList_SetSlice(raw, 0, PY_SSIZE_T_MAX, copy) < 0) {
        throw py::error_already_set();
      }
    } else {
      bool same = PySet_GET_SIZE(raw) == PySet_GET_SIZE(copy);
      if (same) {
        int equal_sets = PyObject_RichCompareBool(raw, copy, Py_EQ);
        if (equal_sets < 0) throw py::error_already_set();
        same = equal_sets == 1;
      }
      if (!same) {
        if (PySet_Clear(raw) < 0) throw py::error_already_set();
        py::object added = py::reinterpret_borrow<py::object>(raw).attr("update")(taken.copy);
      }
    }
  }

  struct Namespace {
    py::object record;
    py::object dict;
    py::object copy;
    bool own;  // the reloaded module's own: never written to, whatever the run did
  };

  void restore_modules() {
    // An entry that the run made for a module it imported stays; anything else it made goes.
    restore_dict(
        state().sys_modules.ptr(), modules_.ptr(),
        [&](PyObject* added) { return PyModule_Check(added) && added != sandbox_.ptr(); },
        [](py::handle, PyObject*, PyObject*) {});
  }

  static void restore_namespace(Namespace& taken, std::vector<SandboxModule::Write>* writes) {
    restore_dict(taken.dict.ptr(), taken.copy.ptr(), [](PyObject*) { return false; },
                 [&](py::handle key, PyObject* before, PyObject* after) {
                   if (taken.own || !writes) return;
                   writes->push_back({taken.record, py::reinterpret_borrow<py::object>(key),
                                      py::reinterpret_borrow<py::object>(before),
                                      py::reinterpret_borrow<py::object>(after)});
                 });
  }

  // Puts `dict` back to its `copy`: a key added since goes unless `keep_added(value)`, a key
  // whose value changed or went gets its value back. `undone(key, before, after)` hears of each
  // change before it is undone (`before` null for an added key, `after` null for a removed one).
  template <typename KeepAdded, typename Undone>
  static void restore_dict(PyObject* dict, PyObject* copy, KeepAdded&& keep_added,
                           Undone&& undone) {
    for (py::handle key : py::list(py::reinterpret_borrow<py::dict>(dict).attr("keys")())) {
      if (dict_item(copy, key)) continue;
      PyObject* added = dict_item(dict, key);
      if (!added || keep_added(added)) continue;
      py::object kept = py::reinterpret_borrow<py::object>(added);
      undone(key, nullptr, kept.ptr());
      if (PyDict_DelItem(dict, key.ptr()) < 0) PyErr_Clear();
    }
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(copy)) {
      PyObject* now = dict_item(dict, key);
      if (now == value.ptr()) continue;
      py::object changed = py::reinterpret_borrow<py::object>(now);
      undone(key, value.ptr(), changed.ptr());
      if (PyDict_SetItem(dict, key.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
  }

  py::handle sandbox_;
  py::object modules_;
  std::vector<Namespace> namespaces_;
  std::vector<Container> containers_;
  std::unordered_set<PyObject*> seen_;
};

}  // namespace

support::disk_cache::FileSnapshot read_new_text(const std::string& path) {
  namespace dc = support::disk_cache;
  constexpr int kAttempts = 5;
  constexpr auto kInterval = std::chrono::milliseconds(100);
  auto last = core_accessor::running().source_registry().lookup(path);
  const bool had_text = last && last->stamp.size != 0;
  for (int attempt = 1;; ++attempt) {
    try {
      dc::FileSnapshot snapshot = dc::read_snapshot(path);
      if (!snapshot.data.empty() || !had_text || attempt == kAttempts) return snapshot;
      if (attempt == 1 && diagnostics::log_enabled(diagnostics::Level::Info)) {
        py::dict data;
        data["file"] = text_of_utf8(support::display_names::registry().shorten_name(path));
        diagnostics::log(diagnostics::Level::Info, "File found empty, waiting for its text", data);
      }
    } catch (const dc::FileError& error) {
      if (attempt == kAttempts) source_model::raise_unreadable(dc::os_error_of(error), path);
    }
    py::gil_scoped_release released;
    std::this_thread::sleep_for(kInterval);
  }
}

void SandboxModule::post_init() {
  std::string file = normal_path();
  auto prepared = source_model::PreparedRead::take(file);
  source_model::PreparedRead read(file, prepared ? std::move(*prepared) : read_new_text(file));

  const LiveVersion* base = LiveVersion::current();
  if (!base || !base->module_on_run) make_module();
  SymbolicContainer::post_init();
  init_record();
  source = new_source();
  symbol = source_model::symbol_object(source_file()->key);
}

void SandboxModule::make_module() {
  if (module_made_) return;
  module_made_ = true;
  py::object loader =
      py::reinterpret_borrow<py::object>(state().source_loader)(module_name, py::str(path));
  // Only a package's initialiser makes a package: a __main__.py is a plain module of its package.
  const bool is_package = utf8_text(path.attr("name")) == "__init__.py";
  py::object spec = py::reinterpret_borrow<py::object>(state().spec_from_loader)(
      module_name, loader, py::arg("is_package") = is_package);
  if (spec.is_none()) objects::raise_bare(PyExc_AssertionError);
  py_obj = py::reinterpret_borrow<py::object>(state().module_from_spec)(spec);
  py::object name = py_obj.attr("__name__");
  if (PyUnicode_Check(name.ptr()) && utf8_text(name) == "__main__") {
    py_obj.attr("__name__") = module_records::module_name_class()(name);
  }
}

namespace {
thread_local const LiveVersion* t_live_version = nullptr;
}  // namespace

LiveVersion::LiveVersion(std::string path, source_model::ModuleKeyPtr key,
                         std::shared_ptr<const source_model::bindings::Bindings> bindings)
    : path(std::move(path)),
      key(std::move(key)),
      bindings(std::move(bindings)),
      outer_(t_live_version) {
  t_live_version = this;
}

LiveVersion::~LiveVersion() { t_live_version = outer_; }

const LiveVersion* LiveVersion::current() { return t_live_version; }

void SandboxModule::do_set_symbol(py::handle) {}

std::string SandboxModule::normal_path() const {
  // The module update that makes the sandbox has the path in normal form already.
  if (const LiveVersion* base = LiveVersion::current(); base && !base->path.empty()) {
    return base->path;
  }
  return source_model::SourceRegistry::normalise(path);
}

py::object SandboxModule::whole_source() {
  auto registry = source_model::running_registry();
  auto made = source_model::SourceModule::create(normal_path(), text_of(full_name()), registry);
  made->keep_syntax_tree = true;
  made->preprocess();
  made->process();
  return py::cast(made);
}

py::object SandboxModule::do_new_source() {
  const LiveVersion* base = LiveVersion::current();
  if (!base || !base->key || !base->bindings) return whole_source();
  // Only the statements whose text changed are parsed and modelled, where that gives the model
  // of the whole text; else the whole text is (and reports what is wrong with it).
  auto registry = source_model::running_registry();
  const std::string file = normal_path();
  std::optional<support::disk_cache::FileSnapshot> retry;
  std::optional<source_model::quick_model::Result> built;
  try {
    built = source_model::quick_model::build(base->key, base->bindings, file,
                                             text_of(full_name()), registry, retry);
  } catch (py::error_already_set& error) {
    // What the quick path could not model, the whole text's model meets (and reports).
    if (!error.matches(PyExc_Exception)) throw;
    built.reset();
  }
  if (!built) {
    if (!retry) return whole_source();
    source_model::PreparedRead again(file, std::move(*retry));
    return whole_source();
  }
  quick_ = true;
  quick_segments_ = std::move(built->segments);
  quick_nodes_ = std::move(built->nodes);
  return py::cast(built->file);
}

py::object SandboxModule::statement_node(std::size_t index) {
  if (!quick_) return py::list(syntax_tree().attr("body"))[index];
  if (index >= quick_segments_.size()) objects::raise_bare(PyExc_AssertionError);
  if (quick_nodes_.size() < quick_segments_.size()) quick_nodes_.resize(quick_segments_.size());
  py::object& node = quick_nodes_[index];
  if (!node) {
    node = source_model::quick_model::parse_statement(source_file()->span->line_list(),
                                                      quick_segments_[index], fspath_text(path));
    if (!node) objects::raise_bare(PyExc_AssertionError);
  }
  return node;
}

void SandboxModule::fill_namespace() {
  // The live module's values, but the fresh module's own name (a main module's ModuleName).
  py::dict fresh = py_obj.attr("__dict__");
  py::object name = fresh["__name__"];
  if (live_module && !live_module.is_none()) {
    py::dict live = live_module.attr("__dict__");
    if (PyDict_Update(fresh.ptr(), live.ptr()) < 0) throw py::error_already_set();
  }
  fresh["__name__"] = name;
  for (const auto& removed : removed_names) {
    py::str key = text_of_utf8(removed);
    if (dict_contains(fresh, key) && PyDict_DelItem(fresh.ptr(), key.ptr()) < 0) {
      throw py::error_already_set();
    }
  }
}

py::object SandboxModule::syntax_tree() {
  if (tree_) return tree_;
  auto file = source_file();
  if (file && !file->ast_node.is_none()) {
    tree_ = file->ast_node;
  } else {
    // The source model took a known text's key tree without parsing it.
    auto key = symbol.cast<source_model::ModuleKeyPtr>();
    if (!key || !key->span) objects::raise_bare(PyExc_AssertionError);
    std::string text;
    for (const auto& line : key->span->line_list()) text += line;
    tree_ = support::ast_helper::parse_source(text_of_utf8(text), py::str(path), py::str("exec"));
  }
  return tree_;
}

py::object SandboxModule::do_get_code_of_statements() {
  const std::unordered_set<std::size_t> bare(undecorated.begin(), undecorated.end());
  py::list chosen;
  for (std::size_t index : statements) {
    py::object node = statement_node(index);
    if (bare.count(index)) {
      node = py::reinterpret_borrow<py::object>(state().copy).attr("copy")(node);
      py::list decorators;
      for (py::handle decorator : py::list(node.attr("decorator_list"))) {
        decorators.append(identity_decorator(decorator));
      }
      node.attr("decorator_list") = decorators;
    }
    chosen.append(node);
  }
  py::object module =
      py::reinterpret_borrow<py::object>(state().ast_module)
          .attr("Module")(py::arg("body") = chosen, py::arg("type_ignores") = py::list());
  if (auto* restarter = core_accessor::running().frame_restarter()) {
    // The headers go into copies: the text's own tree stays as the source model parsed it.
    return restarter->compile_injected_statements(
        symbol, py::reinterpret_borrow<py::object>(state().copy).attr("deepcopy")(module));
  }
  return py::reinterpret_borrow<py::object>(state().compile)(module, py::str(path), py::str("exec"),
                                                             py::arg("dont_inherit") = true);
}

void SandboxModule::do_run() {
  if (diagnostics::log_enabled(diagnostics::Level::Info)) {
    diagnostics::log(diagnostics::Level::Info, "Loading Sandbox");
  }
  make_module();
  fill_namespace();
  undecorated_functions.clear();
  writes.clear();
  py::object name = py_obj.attr("__name__");
  if (!statements.empty() || whole_text) {
    py::object obtained;
    if (!whole_text) {
      // A text that parses but does not compile is the user's error, shown and refused.
      py::object refused;
      obtained = errors::internal_error_guard([&]() -> py::object {
        try {
          return do_get_code_of_statements();
        } catch (py::error_already_set& error) {
          if (!error.matches(PyExc_SyntaxError)) throw;
          refused = errors::exception_of(error);
          return py::none();
        }
      });
      if (refused) errors::user_code_guard([&] { raise(refused); });
      code = obtained;
    }
    py::dict snapshot = py::reinterpret_borrow<py::dict>(state().builtins_dict).attr("copy")();
    RunSnapshot taken(py_obj, module_name);
    try {
      // The whole text (one that gave no syntax tree) compiles as an import would, and shows
      // the user its error.
      if (whole_text) {
        ModuleObject::do_run();
      } else {
        execute();
      }
    } catch (...) {
      restore_builtins(snapshot);
      taken.restore(nullptr);
      throw;
    }
    restore_builtins(snapshot);
    taken.restore(&writes);
  }
  // The defs that ran without their decorators leave their functions aside; the name keeps the
  // live value that the decorators made.
  py::dict fresh = py_obj.attr("__dict__");
  if (!undecorated.empty() && live_module && !live_module.is_none()) {
    py::dict live = live_module.attr("__dict__");
    for (std::size_t index : undecorated) {
      py::str key = statement_node(index).attr("name");
      PyObject* made = dict_item(fresh, key);
      PyObject* before = dict_item(live, key);
      if (!made || !before) continue;
      undecorated_functions.emplace_back(utf8_text(key), py::reinterpret_borrow<py::object>(made));
      fresh[key] = py::reinterpret_borrow<py::object>(before);
    }
  }
  if (is_instance_of(name, module_records::module_name_class())) {
    MainNamePlainer(name).plain_namespace(fresh);
  }
  // A name the run left bound to the live module's own object compares equal: the tree holds
  // only the names that the run bound anew or that one of the two namespaces lacks, and those
  // of the functions that undecorated defs made.
  only_members.reset();
  if (!whole_text && live_module && !live_module.is_none()) {
    auto touched = rebound_names(live_module, py_obj);
    for (const auto& [key, function] : undecorated_functions) touched.insert(key);
    only_members = std::move(touched);
  }
  process();
}

void SandboxModule::do_execute() {
  errors::user_code_guard([&] {
    runtime::Scoped untraced(runtime::tracing_disabled());
    ThreadStarts threads;
    StillRunningNotice still_running(fspath_text(path));
    try {
      py::reinterpret_borrow<py::object>(state().exec)(code, py_obj.attr("__dict__"));
      const std::string names = threads.names(still_running.timer());
      if (!names.empty()) {
        std::string shown = runtime::console_path(fspath_text(path));
        fail_for_user("tovarin: the new code of " + shown + " started threads (" + names +
                          "); the save was rolled back, and those threads go on running.",
                      py::module_::import("builtins")
                          .attr("RuntimeError")("the new code started threads: " + names));
      }
    } catch (py::error_already_set& error) {
      // Code that ends the program or stands for Ctrl-C has no place in a reload: the save
      // fails as the user's error, and the program goes on.
      if (!error.matches(PyExc_SystemExit) && !error.matches(PyExc_KeyboardInterrupt)) throw;
      py::object exc = errors::exception_of(error);
      errors::format_user_exception(exc);
      std::string shown = runtime::console_path(fspath_text(path));
      fail_for_user("tovarin: the new code of " + shown + " raised " +
                        utf8_text(py::str(py::type::of(exc).attr("__name__"))) +
                        "; the save was rolled back and your program goes on.",
                    exc);
    }
  });
}

py::object SandboxModule::do_child_kinds() {
  return core_accessor::running().kind_registry().child_kinds(
      module_records::module_object_class());
}

int SandboxModule::traverse(visitproc visit, void* arg) const {
  if (int error = ModuleObject::traverse(visit, arg)) return error;
  if (int error = objects::visit_ref(live_module, visit, arg)) return error;
  if (int error = objects::visit_ref(tree_, visit, arg)) return error;
  for (const auto& node : quick_nodes_) {
    if (int error = objects::visit_ref(node, visit, arg)) return error;
  }
  for (const auto& [name, function] : undecorated_functions) {
    (void)name;
    if (int error = objects::visit_ref(function, visit, arg)) return error;
  }
  for (const auto& write : writes) {
    for (const py::object* ref : {&write.record, &write.key, &write.before, &write.after}) {
      if (int error = objects::visit_ref(*ref, visit, arg)) return error;
    }
  }
  return 0;
}

void SandboxModule::clear_references() {
  ModuleObject::clear_references();
  writes.clear();
  live_module = py::object();
  undecorated_functions.clear();
  tree_ = py::object();
  quick_nodes_.clear();
}

py::handle sandbox_module_class() { return state().sandbox_class; }

void init(py::module_& m) {
  state().builtins_dict = keep(py::module_::import("builtins").attr("__dict__"));
  state().exec = keep_import("builtins", "exec");
  state().source_loader = keep_import("importlib.machinery", "SourceFileLoader");
  state().spec_from_loader = keep_import("importlib.util", "spec_from_loader");
  state().module_from_spec = keep_import("importlib.util", "module_from_spec");
  state().sys_modules = keep(py::module_::import("sys").attr("modules"));
  state().copy = keep(py::module_::import("copy"));
  state().ast_module = keep(py::module_::import("ast"));
  state().ast_copy_location = keep_import("ast", "copy_location");
  state().ast_walk = keep_import("ast", "walk");
  state().ast_parse = keep_import("ast", "parse");
  state().compile = keep_import("builtins", "compile");
  state().timer_class = keep_import("threading", "Timer");
  state().current_frames = keep_import("sys", "_current_frames");
  state().get_ident = keep_import("threading", "get_ident");

  if (already_bound<SandboxModule>(m, "SandboxModule")) return;
  const std::vector<Field> fields = {
      {"module", false},      {"py_obj", false}, {"name", false},          {"key"},
      {"parent", false},      {"children", false}, {"symbol", false},      {"path"},
      {"source", false},      {"module_name"},   {"source_registry", false}, {"code", false},
      {"lock", false}};
  auto cls = objects::record_class<SandboxModule, module_records::ModuleObject>(
      m, "SandboxModule", fields, false, py::multiple_inheritance());
  cls.def("__hash__", [](SandboxModule& self) { return py::hash(self.get_name()); });
  cls.attr("__eq__") = module_records::node_equality();
  state().sandbox_class = cls.release();
}

}  // namespace vessik::modules::sandbox
