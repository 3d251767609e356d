#include "vessik/modules/patcher.h"

#include <malloc.h>

#include "vessik/diagnostics/errors.h"
#include "vessik/diagnostics/log.h"
#include "vessik/modules/module_records.h"
#include "vessik/objects/deep_update.h"
#include "vessik/objects/kind_support.h"
#include "vessik/objects/object_tree.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/source_model/registry.h"
#include "vessik/support/names_and_paths.h"

namespace vessik::modules::patcher {

ModulePatcher::ModulePatcher(py::object owner)
    : core(std::move(owner)),
      path_locks(py::module_::import("collections").attr("defaultdict")(
          py::module_::import("_thread").attr("allocate_lock"))),
      turn_(py::module_::import("threading").attr("RLock")()) {
  diagnostics::log(diagnostics::Level::Info, "Creating Patcher");
}

namespace {

namespace errors = diagnostics::errors;

py::handle path_class;  // pathlib.Path, resolved when the module initialises

// A failure inside a reload is the user's (UserCodeFailure), a change that cannot be made
// (UnpatchableChangeError), one already reported (GuardedFailure), or else the engine's own:
// that one is reported with a notice that names the file and the error, and comes out as
// GuardedFailure, which the caller answers with a rollback.
void guard_reload_failure(py::error_already_set& error, py::handle path) {
  if (!error.matches(PyExc_Exception)) return;
  py::object exc = errors::exception_of(error);
  if (is_instance(exc, errors::unpatchable_change_error()) ||
      is_instance(exc, errors::guarded_failure())) {
    return;
  }
  errors::HandlingException handling(exc);
  std::string shown = support::runtime_utils::console_path(fspath_text(path));
  errors::raise_guarded(exc, "tovarin: an internal error stopped the reload of " + shown + " (" +
                                 errors::one_line(exc) +
                                 "); its changes are undone and the program keeps its code.");
}

// A reload that modelled a whole text, or let go of a whole version's node tree, freed much
// memory in many small pieces: the allocator gives its free pages back to the system, which a
// quick reload, freeing little, does not need.
void give_back_memory(py::handle executed) {
  for (py::handle item : executed) {
    if (is_instance_of(item, module_records::module_update_class()) &&
        objects::object_tree::as<module_records::ModuleUpdate>(item).freed_model) {
      malloc_trim(0);
      return;
    }
  }
}

}  // namespace

SavedFile SavedFile::of_path(py::handle path) {
  SavedFile saved;
  saved.normal = source_model::SourceRegistry::normalise(path);
  // A path object in normal form already serves as it is.
  const int is_path = PyObject_IsInstance(path.ptr(), path_class.ptr());
  if (is_path < 0) throw py::error_already_set();
  if (is_path == 1 && fspath_text(path) == saved.normal) {
    saved.path = py::reinterpret_borrow<py::object>(path);
    return saved;
  }
  saved.path = py::reinterpret_borrow<py::object>(path_class)(text_of_utf8(saved.normal));
  return saved;
}

py::list ModulePatcher::reload(py::handle path) { return reload(SavedFile::of_path(path)); }

py::list ModulePatcher::reload(const SavedFile& saved) {
  // For a caller that held the lock before the reload; under the event queue's worker, which
  // raised the interval as soon as it had the lock, this changes nothing.
  KeptLock kept(KeptLock::kHeldBefore);
  HeldLock turn(turn_);
  HeldLock file(path_locks[saved.path]);
  PausedCollector paused;
  py::list done;
  try {
    done = run_reload(saved.path, &saved);
  } catch (py::error_already_set& error) {
    guard_reload_failure(error, saved.path);
    throw;
  }
  give_back_memory(done);
  return done;
}

py::list ModulePatcher::reload_all(py::handle paths) {
  std::vector<SavedFile> files;
  for (py::handle path : paths) files.push_back(SavedFile::of_path(path));
  return reload_all(files);
}

py::list ModulePatcher::reload_all(const std::vector<SavedFile>& files) {
  KeptLock kept(KeptLock::kHeldBefore);
  HeldLock turn(turn_);
  PausedCollector paused;
  // The files in order, each with its own lock taken while it is updated.
  objects::kind_support::SwapBatch swaps;
  clear();
  for (const SavedFile& saved : files) {
    HeldLock file(path_locks[saved.path]);
    try {
      objects::object_tree::DeepUpdateBatch replacements;
      update_module(saved.path, /*skip_unchanged=*/true, &saved);
      replacements.apply();
    } catch (py::error_already_set& error) {
      guard_reload_failure(error, saved.path);
      throw;
    }
  }
  if (executed.empty()) return executed;
  try {
    while (!pending_modules.empty()) {
      py::object record = pending_modules[0];
      pending_modules.attr("pop")(0);
      if (module_records::find_by_path(record, executed)) continue;
      update_again(objects::object_tree::as<module_records::ModuleObject>(record).path);
    }
  } catch (py::error_already_set& error) {
    guard_reload_failure(error, files.front().path);
    throw;
  }
  swaps.apply();
  give_back_memory(executed);
  return executed;
}

py::list ModulePatcher::run_reload(py::handle path, const SavedFile* saved) {
  // The code swaps of the whole reload take effect together at its end; a failed reload
  // installs none.
  objects::kind_support::SwapBatch swaps;
  // The holders of every object that the reload replaces are rewritten after one pass over the
  // heap: before another file's new text runs, and before the swaps.
  objects::object_tree::DeepUpdateBatch replacements;
  clear();
  update_module(path, /*skip_unchanged=*/true, saved);
  replacements.apply();
  // An unchanged file re-runs no other module either: the files a rollback left to update
  // again wait for a reload that changes something.
  if (executed.empty()) return executed;
  while (!pending_modules.empty()) {
    py::object record = pending_modules[0];
    pending_modules.attr("pop")(0);
    // Already updated in this reload: the changed file, a file queued twice, a nested update.
    if (module_records::find_by_path(record, executed)) continue;
    update_again(objects::object_tree::as<module_records::ModuleObject>(record).path);
  }
  swaps.apply();
  return executed;
}

void ModulePatcher::update_again(py::handle path) {
  // A file that a rollback undid is updated on its own: when its update fails, what it did is
  // undone and the failure is logged; the reload goes on, and the file waits for its next save.
  py::list own;
  objects::kind_support::SwapBatch swaps;
  objects::object_tree::DeepUpdateBatch replacements;
  try {
    for (py::handle update : module_records::create_updates(path)) {
      objects::object_tree::as<objects::object_tree::ActionBase>(update).execute(own);
    }
    replacements.apply();
    swaps.hand_to_outer();
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception) &&
        !error.matches(diagnostics::errors::user_code_failure())) {
      throw;
    }
    if (diagnostics::log_enabled(diagnostics::Level::Info)) {
      py::dict data;
      data["error"] = py::repr(error.value());
      diagnostics::log(diagnostics::Level::Info, "A file updated again after a rollback failed",
                       data);
    }
    try {
      objects::object_tree::rollback_actions(own);
    } catch (py::error_already_set& undo_error) {
      if (!undo_error.matches(PyExc_Exception)) throw;
      diagnostics::log(diagnostics::Level::Error, "Its rollback failed as well");
    }
    return;
  }
  append_all(executed, own);
}

void ModulePatcher::clear() { executed = py::list(); }

void ModulePatcher::update_module(py::handle path, bool skip_unchanged, const SavedFile* saved) {
  const bool read = saved && saved->snapshot;
  for (py::handle update : module_records::create_updates(
           path, skip_unchanged, read ? &*saved->snapshot : nullptr,
           read ? saved->digest : std::string())) {
    objects::object_tree::as<objects::object_tree::ActionBase>(update).execute(executed);
  }
}

void ModulePatcher::rollback() {
  HeldLock turn(turn_);
  // A file whose update failed (its own error, or one of an update nested in it) waits for its
  // own next save; the other files whose update this rollback undoes are updated again by the
  // next reload.
  auto queue = [this](py::handle action) {
    if (!is_instance_of(action, module_records::module_update_class())) return;
    auto& update = objects::object_tree::as<module_records::ModuleUpdate>(action);
    if (update.failed) return;
    pending_modules.append(update.module());
  };
  try {
    objects::object_tree::rollback_actions(executed, queue);
  } catch (...) {
    pending_modules.attr("reverse")();
    throw;
  }
  pending_modules.attr("reverse")();
}

void init(py::module_& m) {
  path_class = keep_import("pathlib", "Path");
  if (already_bound<ModulePatcher>(m, "ModulePatcher")) return;
  py::class_<ModulePatcher>(m, "ModulePatcher",
                            "Applies the reload of a changed module file and undoes it.")
      .def(py::init<py::object>(), py::arg("core"))
      .def_readonly("core", &ModulePatcher::core)
      .def_readwrite("executed", &ModulePatcher::executed)
      .def_readwrite("pending_modules", &ModulePatcher::pending_modules)
      .def_readonly("path_locks", &ModulePatcher::path_locks)
      .def("reload", py::overload_cast<py::handle>(&ModulePatcher::reload), py::arg("path"))
      .def("reload_all", py::overload_cast<py::handle>(&ModulePatcher::reload_all),
           py::arg("paths"))
      .def("rollback", &ModulePatcher::rollback)
      .def("clear", &ModulePatcher::clear)
      .def("update_module", [](ModulePatcher& self, py::handle path) { self.update_module(path); },
           py::arg("path"))
      .def("run_reload", [](ModulePatcher& self, py::handle path) { return self.run_reload(path); },
           py::arg("path"));
}

}  // namespace vessik::modules::patcher
