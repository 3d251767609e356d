// tovarin.vessik.modules.patcher: applies the reload of one changed source file to the running
// program, and undoes it on request.
//
// A reload executes one module update per record of the file (each records itself and every
// action it executes, nested updates of the files that use a changed name included, in one list,
// `executed`), then updates again the other files whose update an earlier rollback undid, each
// apart (a failure there is undone and logged, never the reload's own). There is no commit
// step: once reload returns, the change is in place. A rollback undoes the executed actions in
// reverse order, going on past a failed step and ending with one error that lists every
// failure; it empties the list, so a second rollback undoes nothing. A file whose update failed
// is never queued again: it waits for its own next save.
//
// Reloads and rollbacks take their turn on one patcher-wide lock (the lists are shared by every
// file), and a reload also holds its file's own lock.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "vessik/support/disk_cache.h"

namespace vessik::modules::patcher {

namespace py = pybind11;

// One save of a module file as the watcher took it, handed on by C++ calls to the module
// update: the path in normal form (as text and as the pathlib.Path that records and hooks are
// keyed by) and one read of the file with the digest of its bytes. The read is missing when the
// file could not be read, or was caught empty in the middle of a save: the update then reads
// the file itself (and waits for its text, or reports why it cannot).
struct SavedFile {
  std::string normal;
  py::object path;
  std::optional<support::disk_cache::FileSnapshot> snapshot;
  std::string digest;

  // A save known by its path only (normalised here): the update reads the file.
  static SavedFile of_path(py::handle path);
};

class ModulePatcher {
 public:
  explicit ModulePatcher(py::object core);

  // The executed actions of the reload of the file at `path`: the patcher's own list.
  py::list reload(py::handle path);
  py::list reload(const SavedFile& saved);
  // The reload of several files saved together, in the given order, as one: one list of
  // executed actions (one rollback undoes them all), the code swaps installed together at the
  // end, none when an update fails.
  py::list reload_all(py::handle paths);
  py::list reload_all(const std::vector<SavedFile>& files);
  // Undoes the actions of `executed` and queues the records of its module updates for the next
  // reload, the most recently executed first.
  void rollback();

  // The steps of a reload. The reload's own file is updated with `skip_unchanged`: a text that
  // is the live version's own changes nothing.
  void clear();
  void update_module(py::handle path, bool skip_unchanged = false,
                     const SavedFile* saved = nullptr);
  // Updates a file that a rollback undid, apart: its failure is undone and logged, not raised.
  void update_again(py::handle path);
  py::list run_reload(py::handle path, const SavedFile* saved = nullptr);

  py::object core;
  py::list executed;
  py::list pending_modules;
  // path -> lock, made on first use.
  py::object path_locks;

 private:
  py::object turn_;  // the patcher-wide lock
};

void init(py::module_& m);

}  // namespace vessik::modules::patcher
