// tovarin.vessik.source_model.registry: the registry of the parsed source files of one run (files
// by path and by module name, their current module keys) and the on-disk cache of module keys.
//
// Paths are normalised (absolute, links resolved) where they enter the registry; the watcher and
// the reload core use the same normal form.
// Passes over files are serialised by one registry-wide re-entrant lock, waited for with the
// GIL released.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vessik/source_model/symbol_ptr.h"

namespace vessik::source_model {

namespace py = pybind11;

class SourceModule;

// A map that keeps its insertion order; a key set again keeps its place.
template <typename V>
class OrderedMap {
 public:
  V* find(const std::string& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  void set(const std::string& key, V value) {
    if (V* slot = find(key)) {
      *slot = std::move(value);
    } else {
      index_[key] = items_.size();
      items_.emplace_back(key, std::move(value));
    }
  }
  void clear() {
    items_.clear();
    index_.clear();
  }
  const std::vector<std::pair<std::string, V>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, V>> items_;
  std::unordered_map<std::string, std::size_t> index_;
};

// The on-disk cache of module keys: the directory root/.tovarin/<name>, with an information
// file tying it to the product version, the interpreter and the entry format, and one file per
// source file in the validated key-tree format (owner-only). Nothing is read or written while
// the caching setting is off; a damaged, foreign or stale entry is a miss.
class SourceKeyCache {
 public:
  SourceKeyCache(std::string root, std::string name);
  // The stored key of the file at `path` when it describes exactly the bytes whose digest is
  // `content_hash` (the read the caller just made); null otherwise.
  ModuleKeyPtr load(const std::string& path, const std::string& content_hash);
  void store(const ModuleKey& key);
  std::string directory() const { return directory_; }

  std::string root;
  std::string name;

 private:
  void reset();
  std::string entry_path(const std::string& file_key) const;

  std::string directory_;
};

class SourceRegistry : public std::enable_shared_from_this<SourceRegistry> {
 public:
  explicit SourceRegistry(std::string root);

  // The absolute form of a path (text or path object) with links resolved: the one normal form
  // of source paths in the engine. Needs the GIL.
  static std::string normalise(py::handle path);

  void clear();
  std::vector<ModuleKeyPtr> dependents_of(const SourceSymbol& symbol) const;
  std::vector<ModuleKeyPtr> importers_of(const std::string& full_name) const;
  // Processes every file that was only preprocessed: a module still running its body (a
  // script's top-level loop) has its imports resolved only once this has run.
  void process_pending();
  std::shared_ptr<SourceModule> add_file(const std::string& path, const std::string& full_name);
  ModuleKeyPtr lookup(const std::string& path) const;
  ModuleKeyPtr key_for_module(const std::string& full_name) const;
  std::shared_ptr<SourceModule> module_for_name(const std::string& full_name) const;
  void register_key(const ModuleKeyPtr& key);

  // Holds the processing lock for its lifetime; waits for it with the GIL released.
  class ProcessingLock {
   public:
    explicit ProcessingLock(SourceRegistry& registry);
    ~ProcessingLock() { mutex_.unlock(); }
    ProcessingLock(const ProcessingLock&) = delete;
    ProcessingLock& operator=(const ProcessingLock&) = delete;

   private:
    std::recursive_timed_mutex& mutex_;
  };

  std::string root;
  SourceKeyCache cache;
  OrderedMap<std::shared_ptr<SourceModule>> modules_by_path;
  OrderedMap<ModuleKeyPtr> keys_by_path;
  OrderedMap<std::string> paths_by_name;
  // Counts the changes of the registry's keys (a key registered, a file processed, a module
  // linked into its package); `changed_at` holds the count at each path's last change.
  std::uint64_t generation = 0;
  std::unordered_map<std::string, std::uint64_t> changed_at;
  void note_changed(const std::string& path) { changed_at[path] = ++generation; }
  std::uint64_t last_change(const std::string& path) const;
  // What a model that looks up the module `full_name` finds now: the path of its key (empty for
  // none) and that path's last change.
  std::pair<std::string, std::uint64_t> observe(const std::string& full_name) const;
  // Whether modelling the key's text now would give the key's model: nothing changed the key
  // since it was made or loaded, and every other file's key that it read is as it was then (the
  // same change count for a model made in this process, the same model digest for one from the
  // source cache). A reload's quick path builds only on such a key.
  bool still_current(const ModuleKey& key) const;

 private:
  std::recursive_timed_mutex processing_mutex_;
};

// The registry of the running core (its source_registry); fails with "Core not ready" before
// the core exists.
std::shared_ptr<SourceRegistry> running_registry();

namespace registry {
void init(py::module_& m);
}

}  // namespace vessik::source_model
