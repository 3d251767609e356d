/*
 * Finds source files by path or module name, remembers when each one's key last changed, and keeps
 * parsed keys on disk between runs. A file enters through add_file, which fills the module and
 * name maps; its key arrives later through register_key, which also advances the change count. The
 * name lookups go from name to path and then to the module or key, so the three maps share path
 * text as their common index. still_current compares those counts, or digests for keys loaded from
 * disk, with what a key recorded when it was made. The cache's constructor checks the information
 * file before an entry is loaded, and resets the store on a mismatch.
 */
#include "vessik/source_model/registry.h"

#include <pybind11/stl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vessik/base/product.h"
#include "vessik/diagnostics/log.h"
#include "vessik/engine_settings/engine_settings.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/source_model/key_tree_format.h"
#include "vessik/source_model/source_file.h"
#include "vessik/support/core_accessor.h"
#include "vessik/support/disk_cache.h"

namespace vessik::source_model {

namespace fs = std::filesystem;

namespace {

constexpr const char* kInfoFile = "info.json";
constexpr const char* kEntrySuffix = ".keys";
// Part of the information file: a store written with another number compares unequal in the
// constructor and is deleted whole.
constexpr int kEntryFormat = 1;

bool caching_on() { return support::disk_cache::caching_active(); }

// What the cache's entries are tied to: the product version, the interpreter's bytecode magic
// and the entry format.
py::dict cache_info() {
  py::dict info;
  info["version"] = py::module_::import("tovarin.__version__").attr("version");
  info["magic"] = py::module_::import("importlib.util").attr("MAGIC_NUMBER").attr("hex")();
  info["format"] = kEntryFormat;
  return info;
}

// A regular file's bytes; false when it is missing or not a regular file (a link, say).
bool read_file(const fs::path& file, std::string& out) {
  // A FileError becomes false, so callers treat an unreadable file like a missing one; other
  // exceptions pass through.
  try {
    auto read = support::disk_cache::read_regular_file(file.string());
    if (read.status != support::disk_cache::FileRead::Status::kOk) return false;
    out = std::move(read.data);
    return true;
  } catch (const support::disk_cache::FileError&) {
    return false;
  }
}

// Readers see the old file or the whole new one.
void write_file(const fs::path& file, const std::string& bytes) {
  // Failures leave as exceptions; both callers, reset and store, catch them and log a warning.
  support::disk_cache::write_file_atomically(file.parent_path().string(), file.filename().string(),
                                             bytes);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// SourceKeyCache

SourceKeyCache::SourceKeyCache(std::string root_dir, std::string cache_name)
    : root(std::move(root_dir)), name(std::move(cache_name)) {
  // Set before the caching test, so directory() answers even with caching off.
  directory_ = (fs::path(root) / base::kHomeDirName / name).string();
  if (!caching_on()) return;
  std::string text;
  if (!read_file(fs::path(directory_) / kInfoFile, text)) {
    reset();
    return;
  }
  // The file as this engine writes it, compared without json.
  if (auto expected = support::disk_cache::info_json(cache_info()); expected && *expected == text) {
    return;
  }
  try {
    // Reached when the text differs byte for byte or info_json gave nothing to compare. Comparing
    // the decoded values still accepts a file that differs only in spacing or key order.
    py::object info = py::module_::import("json").attr("loads")(text_of_utf8(text));
    if (!truthy(info.attr("__eq__")(cache_info()))) {
      diagnostics::log(diagnostics::Level::Info, "Incompatible cache. Deleting.");
      reset();
      return;
    }
  } catch (py::error_already_set& error) {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they go on to the caller;
    // malformed JSON costs only the stored entries.
    if (!error.matches(PyExc_Exception)) throw;
    diagnostics::log(diagnostics::Level::Error, "Error during decoding cache info file");
    reset();
  }
}

// Empties the store and writes its information file last. If a step before that fails, the file is
// absent and the next constructor resets again instead of accepting a half-made store. A failure
// is only logged, since the engine can work without a cache.
void SourceKeyCache::reset() {
  try {
    fs::remove_all(directory_);
    // The product directory and the store are the user's alone.
    fs::create_directories(fs::path(root));
    // Parent first, because mkdir makes one level only. EEXIST is accepted: the parent normally
    // outlives the remove_all above, which takes just the store's own directory.
    for (const fs::path& dir : {fs::path(directory_).parent_path(), fs::path(directory_)}) {
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw fs::filesystem_error("Cannot create", dir, std::error_code(errno, std::generic_category()));
      }
    }
    // The mode given to mkdir counts only for a directory it creates and is narrowed by the umask,
    // so the store's mode is set outright here.
    fs::permissions(directory_, fs::perms::owner_all, fs::perm_options::replace);
    std::optional<std::string> own = support::disk_cache::info_json(cache_info());
    write_file(fs::path(directory_) / kInfoFile,
               own ? *own : utf8_text(py::module_::import("json").attr("dumps")(cache_info())));
  } catch (const std::exception& error) {
    diagnostics::log(diagnostics::Level::Warning,
                     std::string("The source cache cannot be written: ") + error.what());
  }
}

// load passes the MD5 of the path as `file_key`, while store passes the key's own field; an entry
// is found again only when the two agree.
std::string SourceKeyCache::entry_path(const std::string& file_key) const {
  return (fs::path(directory_) / (file_key + kEntrySuffix)).string();
}

// The checks run from cheap to costly: read the bytes, peek at the head, then decode the tree.
// Every mismatch gives null, and only an entry that fails to decode or names another path is
// logged.
ModuleKeyPtr SourceKeyCache::load(const std::string& path, const std::string& content_hash) {
  if (!caching_on()) return nullptr;
  std::string bytes;
  if (!read_file(entry_path(md5_hex(path)), bytes)) return nullptr;
  // The entry of another text of the file (the version before a save) is a miss, told by its
  // head: the tree is not decoded for nothing.
  auto identity = peek_key_tree_identity(bytes);
  // A head that names another path does not return here; it goes on to the decode, whose path test
  // logs it as invalid.
  if (identity && identity->path == path && identity->content_hash != content_hash) {
    return nullptr;
  }
  // An older engine's entry is a miss like any other, rewritten after the parse.
  if (!identity && of_another_format(bytes)) return nullptr;
  auto key = decode_key_tree(bytes);
  if (!key || key->path != path) {
    diagnostics::log(diagnostics::Level::Warning, "Invalid source cache entry, ignored");
    return nullptr;
  }
  // Tested again on the decoded key, because the earlier test is skipped when the head could not
  // be peeked.
  if (key->content_hash != content_hash) return nullptr;
  // The mark makes store skip this key, and makes still_current compare digests instead of change
  // counts.
  key->from_cache = true;
  return key;
}

void SourceKeyCache::store(const ModuleKey& key) {
  if (!caching_on()) return;
  // A key that came from the store is already there, so writing it again would gain nothing.
  if (key.from_cache) return;
  try {
    // The directory may have been deleted since construction. reset brings back the information
    // file with it; entries without that file would be dropped by the next constructor.
    if (!fs::is_directory(directory_)) reset();
    write_file(entry_path(key.file_key), encode_key_tree(key));
  } catch (const std::exception& error) {
    diagnostics::log(diagnostics::Level::Warning,
                     std::string("The source cache cannot be written: ") + error.what());
  }
}

// ---------------------------------------------------------------------------------------------
// SourceRegistry

SourceRegistry::SourceRegistry(std::string root_dir)
    : root(std::move(root_dir)), cache(root, "sources") {}

std::string SourceRegistry::normalise(py::handle path) { return real_path_text(path); }

SourceRegistry::ProcessingLock::ProcessingLock(SourceRegistry& registry)
    : mutex_(registry.processing_mutex_) {
  // The uncontended case, and re-entry by the thread that already holds the lock, finish here
  // without giving up the GIL.
  if (mutex_.try_lock()) return;
  // Another thread is processing: wait without the GIL, and let Ctrl-C through on the main
  // thread.
  while (true) {
    bool locked = false;
    {
      // The inner scope ends the release before the signal check, which needs the GIL. Waiting
      // with the GIL held could deadlock, as the lock's holder may need it to finish.
      py::gil_scoped_release release;
      // The wait is cut into slices of 100 ms so that a pending signal is noticed between them;
      // one unbounded wait would hold Ctrl-C back until the lock came free.
      locked = mutex_.try_lock_for(std::chrono::milliseconds(100));
    }
    if (locked) return;
    // Thrown from the constructor with the lock not held; the destructor does not run for an
    // unfinished object, so no unlock happens.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

// Keys, names and change counts stay: lookup and key_for_module answer as before, while
// module_for_name gives null until files are added again.
void SourceRegistry::clear() { modules_by_path.clear(); }

std::vector<ModuleKeyPtr> SourceRegistry::dependents_of(const SourceSymbol& symbol) const {
  std::vector<ModuleKeyPtr> result;
  for (const auto& [path, key] : keys_by_path.items()) {
    // A match is on the exact full name, and each key is listed at most once, in the order its
    // path was first registered.
    if (std::find(key->used_names.begin(), key->used_names.end(), symbol.full_name) !=
        key->used_names.end()) {
      result.push_back(key);
    }
  }
  return result;
}

std::vector<ModuleKeyPtr> SourceRegistry::importers_of(const std::string& full_name) const {
  std::vector<ModuleKeyPtr> result;
  for (const auto& [path, key] : keys_by_path.items()) {
    if (key->import_set.count(full_name)) result.push_back(key);
  }
  return result;
}

void SourceRegistry::process_pending() {
  // Gathered before any is processed: a file added to the map during process() could reallocate
  // the vector being walked. The copied pointers also keep the files alive.
  std::vector<std::shared_ptr<SourceModule>> pending;
  for (const auto& [path, file] : modules_by_path.items()) {
    // Having a key but not being fully built marks a file that is only preprocessed. Files now
    // being processed, or on this thread's chain, are left out so that they are not entered a
    // second time.
    if (file->key && !file->is_fully_built() && !file->processing &&
        !file->on_this_threads_chain()) {
      pending.push_back(file);
    }
  }
  for (const auto& file : pending) file->process();
}

// The registry must be owned by a shared_ptr, or shared_from_this throws.
std::shared_ptr<SourceModule> SourceRegistry::add_file(const std::string& path,
                                                       const std::string& full_name) {
  auto file = SourceModule::create(path, full_name, shared_from_this());
  // A file that cannot be read is not registered; its preprocess reports the failure.
  if (!file->readable()) return file;
  // Adding a known path again replaces its module but keeps its place in the order. An unreadable
  // file returns earlier, so what was registered for the path before stays.
  modules_by_path.set(path, file);
  paths_by_name.set(full_name, path);
  return file;
}

ModuleKeyPtr SourceRegistry::lookup(const std::string& path) const {
  // The map's find has no const form; the cast serves only to call it, and nothing is changed
  // through the pointer.
  auto* key = const_cast<OrderedMap<ModuleKeyPtr>&>(keys_by_path).find(path);
  return key ? *key : nullptr;
}

ModuleKeyPtr SourceRegistry::key_for_module(const std::string& full_name) const {
  auto* path = const_cast<OrderedMap<std::string>&>(paths_by_name).find(full_name);
  // Null also for a known name whose file has no key yet, since add_file records the name before a
  // key is registered.
  return path ? lookup(*path) : nullptr;
}

std::shared_ptr<SourceModule> SourceRegistry::module_for_name(const std::string& full_name) const {
  auto* path = const_cast<OrderedMap<std::string>&>(paths_by_name).find(full_name);
  if (!path) return nullptr;
  auto* file = const_cast<OrderedMap<std::shared_ptr<SourceModule>>&>(modules_by_path).find(*path);
  return file ? *file : nullptr;
}

void SourceRegistry::register_key(const ModuleKeyPtr& key) {
  // The key already registered for its path is no change.
  if (auto* held = keys_by_path.find(key->path); held && *held == key) return;
  keys_by_path.set(key->path, key);
  note_changed(key->path);
}

std::uint64_t SourceRegistry::last_change(const std::string& path) const {
  auto found = changed_at.find(path);
  // Zero means never changed; note_changed increments before storing, so real counts start at 1.
  return found == changed_at.end() ? 0 : found->second;
}

std::pair<std::string, std::uint64_t> SourceRegistry::observe(const std::string& full_name) const {
  auto* path = const_cast<OrderedMap<std::string>&>(paths_by_name).find(full_name);
  // A name without a key looks the same as an unknown name, so a model that found nothing stays
  // current until a key appears.
  if (!path || !lookup(*path)) return {std::string(), 0};
  return {*path, last_change(*path)};
}

bool SourceRegistry::still_current(const ModuleKey& key) const {
  // The zero test is needed because last_change gives 0 for an unknown path, which would equal an
  // unset made_at.
  if (key.made_at == 0 || last_change(key.path) != key.made_at) return false;
  for (const auto& read : key.reads) {
    auto now = observe(read.module);
    // Catches a module that has gained or lost its key, or whose name now leads to another path.
    if (now.first != read.path) return false;
    if (!key.from_cache) {
      // For example, a model that read a module at count 3 is refused once that module's key is
      // replaced and noted at count 8, even if its text is the same.
      if (now.second != read.changed_at) return false;
    } else if (!read.path.empty()) {
      // Another process made the model: the key it read must hold the same model now.
      auto found = lookup(read.path);
      // Counts start from zero in each registry, so those of another process say nothing here. An
      // empty digest proves nothing and is refused, even against another empty one.
      if (!found || found->model_digest.empty() || found->model_digest != read.model_digest) {
        return false;
      }
    }
  }
  return true;
}

std::shared_ptr<SourceRegistry> running_registry() {
  return support::core_accessor::running().source_registry().shared_from_this();
}

// ---------------------------------------------------------------------------------------------
// Python views

namespace {

py::object as_path(const std::string& path) { return path_object(path); }

template <typename V, typename F>
py::dict path_dict(const OrderedMap<V>& map, F&& value_of) {
  // A new dict on each call: Python code that edits it does not alter the registry, though the
  // values are the registry's own objects.
  py::dict result;
  for (const auto& [path, value] : map.items()) result[as_path(path)] = value_of(value);
  return result;
}

py::list keys_list(const std::vector<ModuleKeyPtr>& keys) {
  py::list result;
  for (const auto& key : keys) result.append(py::cast(key));
  return result;
}

}  // namespace

// pybind11 refuses to bind one C++ type twice, hence the early return when the classes already
// exist.
void registry::init(py::module_& m) {
  // A second initialisation puts the classes bound the first time into the new module.
  if (restore_bound_classes(m)) return;
  py::class_<SourceKeyCache> cache(m, "SourceKeyCache");
  record_bound_class(cache);
  cache
      .def(py::init([](py::handle root, std::string name) {
             return SourceKeyCache(SourceRegistry::normalise(root), std::move(name));
           }),
           py::arg("root"), py::arg("name"))
      .def_property_readonly("root", [](const SourceKeyCache& c) { return as_path(c.root); })
      .def_readonly("name", &SourceKeyCache::name)
      .def_property_readonly("directory", [](const SourceKeyCache& c) { return as_path(c.directory()); })
      .def(
          "load",
          [](SourceKeyCache& c, py::handle path) -> ModuleKeyPtr {
            // The entry when it describes the file's current bytes.
            std::string file = SourceRegistry::normalise(path);
            // The hash comes from a fresh read of the file, so an entry for older text gives None,
            // as does a file that cannot be read.
            try {
              return c.load(file, md5_hex(support::disk_cache::read_snapshot(file).data));
            } catch (const support::disk_cache::FileError&) {
              return nullptr;
            }
          },
          py::arg("path"))
      .def("store", &SourceKeyCache::store, py::arg("entry"));

  // The shared_ptr holder lets Python and C++ own the registry together, which shared_from_this
  // relies on. The C++ methods compare path text exactly, so the bindings that take a path
  // normalise it first.
  py::class_<SourceRegistry, std::shared_ptr<SourceRegistry>> registry(m, "SourceRegistry");
  record_bound_class(registry);
  registry
      .def(py::init([](py::handle root) {
             return std::make_shared<SourceRegistry>(SourceRegistry::normalise(root));
           }),
           py::arg("root"))
      .def_property_readonly("root", [](const SourceRegistry& r) { return as_path(r.root); })
      .def_property_readonly("cache", [](SourceRegistry& r) { return &r.cache; },
                             py::return_value_policy::reference_internal)
      .def_property_readonly("modules_by_path",
                             [](const SourceRegistry& r) {
                               return path_dict(r.modules_by_path, [](const auto& v) { return py::cast(v); });
                             })
      .def_property_readonly("keys_by_path",
                             [](const SourceRegistry& r) {
                               return path_dict(r.keys_by_path, [](const auto& v) { return py::cast(v); });
                             })
      .def_property_readonly("paths_by_name",
                             [](const SourceRegistry& r) {
                               py::dict result;
                               for (const auto& [name, path] : r.paths_by_name.items()) {
                                 result[text_of_utf8(name)] = as_path(path);
                               }
                               return result;
                             })
      .def("clear", &SourceRegistry::clear)
      .def("dependents_of",
           [](const SourceRegistry& r, const SourceSymbol& symbol) {
             py::set result;
             for (const auto& key : r.dependents_of(symbol)) result.add(py::cast(key));
             return result;
           },
           py::arg("symbol"))
      .def("importers_of", [](const SourceRegistry& r, const std::string& name) { return keys_list(r.importers_of(name)); },
           py::arg("full_name"))
      .def("__getitem__",
           [](const SourceRegistry& r, py::handle path) {
             auto key = r.lookup(SourceRegistry::normalise(path));
             // The error carries the path as the caller gave it, not its normalised form.
             if (!key) raise_error(PyExc_KeyError, py::str(path).cast<std::string>());
             return key;
           })
      .def("add_file",
           [](SourceRegistry& r, py::handle path, py::handle full_name) {
             return r.add_file(SourceRegistry::normalise(path), utf8_text(py::str(full_name)));
           },
           py::arg("path"), py::arg("full_name"))
      .def("lookup", [](const SourceRegistry& r, py::handle path) { return r.lookup(SourceRegistry::normalise(path)); },
           py::arg("path"))
      .def("key_for_module", &SourceRegistry::key_for_module, py::arg("full_name"))
      .def("module_for_name", &SourceRegistry::module_for_name, py::arg("full_name"))
      .def("register", &SourceRegistry::register_key, py::arg("key"))
      .attr("__hash__") = py::none();
}

}  // namespace vessik::source_model
