// tovarin.vessik.support.disk_cache: keeps work derived from a source file (its symbol table, its
// compiled code) from one run to the next, one record file per source file, for as long as the
// file is unchanged.
//
// Record files are pickles, so each one carries an HMAC-SHA256 tag made with a random key that
// only this user can read (~/.tovarin/cache_key, mode 0600); a record whose tag does not verify
// is never unpickled and counts as a miss. A store whose directory cannot be made or written
// warns once and turns caching off for the rest of the process.
//
// `CacheEntry`, the base of every record class, stays a Python data class: record classes are
// data classes derived from it, and their instances are pickled with their `__dict__` as state.
// `DiskCache` is a C++ class with typed members (`DiskCache` below); a store of one record type
// subclasses `DiskCache[RecordType]` in Python and may override the steps the store calls on
// itself. The Python classes are bound in disk_cache_bind.cpp.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vessik/support/file_stamp.h"

namespace vessik::support::disk_cache {

namespace py = pybind11;

// ---- File work, without the interpreter

// A file-system failure: `code` is the errno value (0 for a refusal of our own, such as a key
// file that other users can read), `path` the file concerned.
class FileError : public std::runtime_error {
 public:
  FileError(int code, std::string path, const std::string& what)
      : std::runtime_error(what), code_(code), path_(std::move(path)) {}
  int code() const { return code_; }
  const std::string& path() const { return path_; }

 private:
  int code_;
  std::string path_;
};

// How far a recorded fingerprint settles whether a file changed.
enum class Freshness { kUnchanged, kChanged, kHashNeeded };

// Timestamps are only as fine as the file system's clock (down to 2 s on some): a file written
// again that soon after its fingerprint was taken may keep its modification time.
inline constexpr std::int64_t kRacyWindowNs = 2'000'000'000;

// Whether a fingerprint taken at `taken_ns` of a file last modified at `mtime_ns` cannot tell a
// later rewrite of the same size apart by its status alone.
bool is_racy(std::int64_t mtime_ns, std::int64_t taken_ns);

// A different size is a change; the same modification time and size are no change unless the
// fingerprint was racy; anything else needs the content compared.
Freshness compare_stamps(const FileStamp& recorded, bool racy, const FileStamp& current);

// The fingerprint of the file at `path` as it is now (links followed); nothing when it cannot
// be examined.
std::optional<FileStamp> current_stamp(const std::string& path);

// Writes `data` to directory/name through a private temporary file in the same directory and a
// rename, so that readers see the old file or the whole new one. Throws FileError.
void write_file_atomically(const std::string& directory, std::string_view name,
                           std::string_view data);

struct FileRead {
  enum class Status { kOk, kMissing, kNotRegular };
  Status status = Status::kMissing;
  std::string data;
};

// Reads a regular file whole, without following a symbolic link and without blocking on a pipe
// or a device: anything but a regular file is kNotRegular. Throws FileError for other failures.
FileRead read_regular_file(const std::string& path);

// json.dumps(info) for a dict whose keys and texts are printable ASCII without quotes or
// backslashes and whose other values are whole numbers (the caches' info files); nothing for any
// other dict. A start reads and writes its info files through it without importing json.
std::optional<std::string> info_json(py::handle info);

// One read of a file: its bytes and the status of the same open file, and when it was taken.
// A file's "changed" decisions and its text come from one such snapshot.
struct FileSnapshot {
  std::string data;
  FileStamp stamp;        // as fstat saw the open file
  std::int64_t taken_ns;  // the system clock when the status was taken
  std::string digest;     // the md5 of `data` (hex) when its reader made it; empty otherwise
};

// Reads a file whole through one open, following symbolic links (a source file may be one).
// Throws FileError with the errno value: EISDIR for a directory, EINVAL for anything else that
// is no regular file (a pipe is never waited on).
FileSnapshot read_snapshot(const std::string& path);

// The interpreter's OSError for a file error (FileNotFoundError, IsADirectoryError, ... by its
// errno value, with the file name). Needs the GIL.
py::object os_error_of(const FileError& error);

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::string_view kKeyFileName = "cache_key";

// The per-user key in directory/cache_key, made (random, mode 0600) when missing. The directory
// is created (mode 0700) if needed, its parent is not. A key file that is not a regular file of
// this user, readable by others, or of the wrong size is refused. Throws FileError.
std::string load_or_create_key(const std::string& directory);

// A per-user store of compiled module code, one file per source path: the code in the
// interpreter's marshal format with the digest of the exact text it was compiled from, the path
// it was compiled for and the interpreter's magic number, tagged (HMAC-SHA256) with the user's
// key. A file that does not verify, or was written for another text, path or interpreter, is a
// miss. A store that cannot be used (caching off, no home directory, no key, a directory that
// cannot be made or written) loads nothing and stores nothing. Needs the GIL.
class CodeStore {
 public:
  // The store <home>/.tovarin/<name>.
  CodeStore(py::handle home, std::string name);

  // The code compiled for `path` from the text whose digest is `digest`; null on a miss.
  py::object load(const std::string& path, std::string_view digest);
  void store(const std::string& path, std::string_view digest, py::handle code);

 private:
  std::string file_of(const std::string& path) const;
  std::string header(const std::string& path, std::string_view digest) const;
  std::string tag(std::string_view payload) const;

  bool active_ = false;
  std::string name_;
  std::string directory_;
  std::string key_;
};

// ---- The Python classes

// The classes, valid once the module is initialised: CacheEntry is the base of every record
// class, DiskCache the store.
py::handle cache_entry();
py::handle disk_cache();

// False when the setting `caching` is off or a store failed to write earlier in this process.
bool caching_active();

// While one lives on a thread, the setting `caching` is read once, at its first use, and that
// reading serves every store access on the thread (one import's source cache and code store).
// A store that fails still turns caching off at once. Scopes nest: an inner one reads anew.
class CachingDecision {
 public:
  CachingDecision();
  ~CachingDecision();
  CachingDecision(const CachingDecision&) = delete;
  CachingDecision& operator=(const CachingDecision&) = delete;

 private:
  friend bool caching_active();
  CachingDecision* outer_;
  std::optional<bool> setting_;
};

// A store of records, one file per source path, in root/.tovarin/name; emptied when it was
// written by another product version or interpreter. The steps it calls on itself (prepare,
// reset, on_reset, to_bytes, from_bytes) are virtual: the binding's subclass hands them to a
// Python subclass's override.
class DiskCache {
 public:
  DiskCache() = default;
  DiskCache(const DiskCache&) = delete;
  DiskCache& operator=(const DiskCache&) = delete;
  virtual ~DiskCache() = default;

  py::object root;       // the directory that holds .tovarin (a path object)
  py::object name;       // the store's directory name (a text)
  py::object directory;  // root/.tovarin/name
  py::object info_path;  // directory/info.json; null while caching is off
  py::object info;       // the information file's content; null while caching is off

  // Checks the name, sets the directory and prepares the store; run once its fields are set.
  virtual void post_init();
  // Opens the store: resets it when its information file is missing, unreadable or not current.
  virtual void prepare();
  // Empties the store and writes the information file.
  virtual void reset();
  // Runs between making the store's directory and writing the information file of a reset.
  virtual void on_reset() {}
  // The record as the store writes it: its tag, then its pickle.
  virtual py::bytes to_bytes(py::handle record);
  // The record, or none when the data were not written by this user's engine for this store.
  virtual py::object from_bytes(py::handle data);

  // Writes the record unless it was loaded and is unchanged; a failed write turns caching off.
  void store(py::handle record);
  // The record stored for the path, or none (a miss, or an unusable record).
  py::object load(py::handle path);
};

// The operations of CacheEntry (disk_cache_bind.cpp makes them its methods).
namespace entry_ops {
// The MD5 hex digest of bytes, or of a text's UTF-8 form (lone surrogates as the file system
// gave them).
py::str digest(py::handle data);
// The fingerprint and the content hash, from one read of the record's file.
void post_init(py::handle self);
void update_path_hash(py::handle self);
void update_content_hash(py::handle self);
// Whether the record's file changed since its fingerprint was taken.
bool is_modified(py::handle self);
py::dict getstate(py::handle self);
void setstate(py::handle self, py::handle state);
}  // namespace entry_ops

namespace detail {
// The module's classes and the objects it uses, set by its initialisation.
struct State {
  py::handle entry_class;
  py::handle cache_class;
  py::handle cache_info_class;
  py::handle path_class;  // pathlib.Path
};
State& state();
}  // namespace detail

void init(py::module_& m);

}  // namespace vessik::support::disk_cache
