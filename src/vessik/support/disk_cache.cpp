/*
 * Keeps two kinds of on-disk store: DiskCache holds pickled records under a root directory, and
 * CodeStore holds marshalled code objects under a home directory. Both put an HMAC tag in front of
 * the payload, made with one per-user key, and check it before they decode anything. The plain
 * file functions at the top report failures as FileError; the Python-facing layer turns these into
 * OSError or treats them as a miss. DiskCache::post_init settles the directory and runs prepare,
 * which must have set info_path before reset can write the information file. An OSError while
 * DiskCache prepares or writes sets the shared flag switched_off, which stops both kinds of store,
 * whereas a failed CodeStore write ends only that store.
 */
#include "vessik/support/disk_cache.h"

#include <fcntl.h>
#include <marshal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "vessik/base/engine_state.h"
#include "vessik/base/log_sink.h"
#include "vessik/base/product.h"
#include "vessik/base/sha256.h"
#include "vessik/engine_settings/engine_settings.h"
#include "vessik/pyutil.h"

namespace vessik::support::disk_cache {

// ---- File work, without the interpreter

namespace {

// Reads errno before building any text, because the string work may itself change it. Callers that
// run another system call between the failure and this one save errno first and put it back.
[[noreturn]] void fail(const std::string& path, const char* what) {
  int code = errno;
  throw FileError(code, path, std::string(what) + " " + path + ": " + std::strerror(code));
}

// Closes a descriptor on every way out.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result (a failed close can mean lost data).
  int close() {
    // The descriptor is marked closed even when close reports an error, so the destructor does not
    // close the same number again; by then it could belong to another file.
    int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// write may accept only part of the data, so the view is advanced by what was taken and the loop
// goes on: of 100 bytes with 60 written, the next call gets the last 40. A call interrupted by a
// signal is repeated.
void write_all(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      fail(path, "Cannot write");
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Reads until end of file and does not rely on a size taken earlier, so a file that grows or
// shrinks meanwhile still gives whatever was there to read.
std::string read_all(int fd, const std::string& path) {
  std::string data;
  char buffer[65536];
  for (;;) {
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      fail(path, "Cannot read");
    }
    if (count == 0) return data;
    data.append(buffer, static_cast<std::size_t>(count));
  }
}

// A private temporary file next to `final_path` holding `data`; returns its path.
std::string write_temporary(const std::string& final_path, std::string_view data, bool sync) {
  // The temporary file shares the directory of the final one, since rename and link work only
  // within one file system. mkostemp replaces the six X characters in place, so after the call
  // this string is the real name.
  std::string temporary = final_path + ".XXXXXX";
  Descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));  // mode 0600
  if (fd.get() < 0) fail(final_path, "Cannot create a file next to");
  try {
    write_all(fd.get(), data, temporary);
    if (sync && ::fsync(fd.get()) != 0) fail(temporary, "Cannot flush");
    // Closing explicitly lets a late write error surface here, while the temporary file can still
    // be removed, and not vanish in the destructor.
    if (fd.close() != 0) fail(temporary, "Cannot write");
  } catch (...) {
    ::unlink(temporary.c_str());
    // The FileError already carries its code, so the unlink before this cannot spoil the reported
    // reason.
    throw;
  }
  return temporary;
}

// Gives nothing only when no key exists, which tells load_or_create_key to make one. Every other
// problem throws, so an existing file that does not qualify is never silently replaced.
std::optional<std::string> read_key(const std::string& path) {
  // O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_NONBLOCK keeps the open from waiting
  // if the path is a FIFO with no writer.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) throw FileError(0, path, "The cache key " + path + " is a symbolic link");
    fail(path, "Cannot open");
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) fail(path, "Cannot examine");
  // The checks use the open descriptor, so they describe the very file that is read below. Any
  // permission bit for group or others disqualifies it: mode 0640 leaves 040 after the mask and is
  // refused, 0600 leaves 0.
  if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
      (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    throw FileError(0, path, "The cache key " + path + " is not a private file of this user");
  }
  std::string key = read_all(fd.get(), path);
  if (key.size() != kKeySize) {
    throw FileError(0, path, "The cache key " + path + " has the wrong size");
  }
  return key;
}

// The fingerprint in a file's status.
FileStamp stamp_of(const struct stat& status) {
  // Seconds and nanoseconds are joined in one integer, so 2 s and 5 ns become 2000000005 and no
  // precision is lost.
  return {static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 +
              status.st_mtim.tv_nsec,
          static_cast<std::int64_t>(status.st_size)};
}

std::string random_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t filled = 0;
  while (filled < size) {
    // getrandom may return fewer bytes than asked for or be interrupted, so the loop fills the
    // rest from where it stopped.
    ssize_t count = ::getrandom(bytes.data() + filled, size - filled, 0);
    if (count < 0) {
      if (errno == EINTR) continue;
      fail("getrandom", "Cannot draw random bytes from");
    }
    filled += static_cast<std::size_t>(count);
  }
  return bytes;
}

}  // namespace

// A file changed shortly before its stamp was taken could change again without its mtime moving,
// so its stamp alone proves nothing later. An mtime ahead of the clock gives a negative difference
// and counts as racy too.
bool is_racy(std::int64_t mtime_ns, std::int64_t taken_ns) {
  return taken_ns - mtime_ns < kRacyWindowNs;
}

// Follows symbolic links, and answers nothing for any failure of stat, not only for a missing
// file.
std::optional<FileStamp> current_stamp(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return stamp_of(status);
}

// A different size proves a change without reading the file. Equal size and equal mtime prove
// sameness only if the recorded stamp was not racy. Otherwise the content decides: a file of 100
// bytes that was merely touched keeps its size but has a new mtime, so it gets kHashNeeded and not
// kChanged.
Freshness compare_stamps(const FileStamp& recorded, bool racy, const FileStamp& current) {
  if (recorded.size != current.size) return Freshness::kChanged;
  if (recorded.mtime_ns == current.mtime_ns && !racy) return Freshness::kUnchanged;
  return Freshness::kHashNeeded;
}

// Readers see either the old file or the complete new one, because the data is written under a
// temporary name and then renamed over the final one. It is not flushed to disk first, unlike the
// key, since a cache file can be made again.
void write_file_atomically(const std::string& directory, std::string_view name,
                           std::string_view data) {
  std::string final_path = directory + "/" + std::string(name);
  std::string temporary = write_temporary(final_path, data, false);
  if (::rename(temporary.c_str(), final_path.c_str()) != 0) {
    // unlink may overwrite errno, so the code of the failed rename is kept across it for fail.
    int code = errno;
    ::unlink(temporary.c_str());
    errno = code;
    fail(final_path, "Cannot replace");
  }
}

// A missing file and one that is not regular are ordinary answers here, given as a status with
// empty data; a symbolic link counts as not regular. Only other failures throw, so callers must
// look at the status before using the data.
FileRead read_regular_file(const std::string& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return {FileRead::Status::kMissing, {}};
    if (errno == ELOOP) return {FileRead::Status::kNotRegular, {}};
    fail(path, "Cannot open");
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) fail(path, "Cannot examine");
  if (!S_ISREG(status.st_mode)) return {FileRead::Status::kNotRegular, {}};
  return {FileRead::Status::kOk, read_all(fd.get(), path)};
}

// Produces the same text as json.dumps with its default separators, but only for a dict of plain
// strings and integers, such as {"a": "b", "n": 1}. Anything that would need escaping or another
// JSON type yields nothing, and the caller then falls back to the json module.
std::optional<std::string> info_json(py::handle info) {
  if (!PyDict_Check(info.ptr())) return std::nullopt;
  auto plain_text = [](py::handle value, std::string& out) {
    if (!PyUnicode_CheckExact(value.ptr())) return false;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (!data) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < size; ++i) {
      const char c = data[i];
      // Bytes of non-ASCII characters are refused whether char is signed or not: as negative
      // values they fall below 0x20, as unsigned ones they lie above 0x7e.
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
    }
    out += '"';
    out.append(data, static_cast<std::size_t>(size));
    out += '"';
    return true;
  };
  std::string out = "{";
  bool first = true;
  for (auto item : py::reinterpret_borrow<py::dict>(info)) {
    if (!first) out += ", ";
    first = false;
    if (!plain_text(item.first, out)) return std::nullopt;
    out += ": ";
    // The exact check keeps bool out, which is a subclass of int and would be written as True
    // where JSON needs true.
    if (PyLong_CheckExact(item.second.ptr())) {
      out += py::str(item.second).cast<std::string>();
    } else if (!plain_text(item.second, out)) {
      return std::nullopt;
    }
  }
  return out + "}";
}

// Unlike the readers of cache files, this follows symbolic links, since it reads the user's own
// source files. The stamp is taken before the content: if the file is written in between, its
// later mtime or size differs from the recorded one and leads to a new check.
FileSnapshot read_snapshot(const std::string& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) fail(path, "Cannot open");
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) fail(path, "Cannot examine");
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (S_ISDIR(status.st_mode)) {
    // Opening a directory for reading succeeds, so the error is set by hand for fail to report, as
    // it is for other kinds of file below.
    errno = EISDIR;
    fail(path, "Cannot read");
  }
  if (!S_ISREG(status.st_mode)) {
    errno = EINVAL;
    fail(path, "Cannot read");
  }
  FileSnapshot snapshot;
  snapshot.stamp = stamp_of(status);
  snapshot.taken_ns = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  snapshot.data = read_all(fd.get(), path);
  return snapshot;
}

py::object os_error_of(const FileError& error) {
  py::object os_error = py::module_::import("builtins").attr("OSError");
  // With an errno, Python's OSError constructor picks the fitting subclass, for example
  // FileNotFoundError for ENOENT. Code 0 marks a refusal of our own that no errno describes, so
  // only the message is passed.
  if (error.code() != 0) {
    return os_error(error.code(), std::strerror(error.code()),
                    py::module_::import("os").attr("fsdecode")(py::bytes(error.path())));
  }
  return os_error(py::str(error.what()));
}

// Reads the key in `directory`, or makes it. If two processes both find none, both write a
// temporary key, but only one link succeeds; the other gets EEXIST, goes round again and returns
// the winner's key. Both then tag with the same key. The final throw is reached only when both
// rounds found no key and yet lost the link.
std::string load_or_create_key(const std::string& directory) {
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    fail(directory, "Cannot create");
  }
  std::string path = directory + "/" + std::string(kKeyFileName);
  // A second round reads the key of a process that created it at the same moment.
  for (int round = 0; round < 2; ++round) {
    if (auto key = read_key(path)) return *key;
    std::string key = random_bytes(kKeySize);
    // The key is complete and flushed before link gives it its name, so no other process can read
    // a half-written key, which read_key would reject for its size.
    std::string temporary = write_temporary(path, key, true);
    int linked = ::link(temporary.c_str(), path.c_str());  // never replaces an existing key
    int code = errno;
    ::unlink(temporary.c_str());
    if (linked == 0) return key;
    if (code != EEXIST) {
      errno = code;
      fail(path, "Cannot create");
    }
  }
  throw FileError(EEXIST, path, "Cannot read or create the cache key " + path);
}

// ---- The Python classes

namespace detail {
State& state() { return base::engine_state<State>(); }
}  // namespace detail

namespace {

using base::log_sink::ChildLogger;
using detail::state;

constexpr std::string_view kInfoFileName = "info.json";
constexpr std::string_view kRecordSuffix = ".pkl";
constexpr std::string_view kTagContext = "tovarin cache record";
constexpr std::size_t kTagSize = 32;  // HMAC-SHA256

// Set once a store could not be made or written; caching then stays off for the process.
bool switched_off = false;
bool warned_switched_off = false;

// The per-user key, by the directory that holds it.
std::map<std::string, std::string>& user_keys() {
  // A key is read from disk once per directory and then kept for the life of the process, so a key
  // file changed meanwhile is not noticed until the next run.
  static std::map<std::string, std::string> keys;
  return keys;
}

py::module_ import(const char* name) { return py::module_::import(name); }

py::object path_of(py::handle path) {
  return py::reinterpret_borrow<py::object>(state().path_class)(path);
}

// The file-system form of a path object or text.
std::string fs_path(py::handle path) {
  // fsencode gives bytes, which the cast copies unchanged, so file names that are not valid UTF-8
  // survive the way to the system calls.
  return import("os").attr("fsencode")(path).cast<std::string>();
}

[[noreturn]] void raise_os_error(const FileError& error) { raise(os_error_of(error)); }

// Runs `log` with `error` as the exception being handled, so that a log call with its
// traceback finds it.
template <typename Log>
void log_handling(py::error_already_set& error, Log&& log) {
  // Returns a new reference or null, and setting null clears the handled exception. The previous
  // one is therefore restored and released on both ways out, or code further up would see the
  // wrong exception.
  PyObject* previous = PyErr_GetHandledException();
  PyErr_SetHandledException(error.value().ptr());
  try {
    log();
  } catch (...) {
    PyErr_SetHandledException(previous);
    Py_XDECREF(previous);
    throw;
  }
  PyErr_SetHandledException(previous);
  Py_XDECREF(previous);
}

// ---- settings and versions

bool caching_setting() { return truthy(engine_settings::env().attr("caching")); }

py::object product_version() { return import("tovarin.__version__").attr("version"); }
py::object cache_tag() { return import("sys").attr("implementation").attr("cache_tag"); }
py::object magic_number() { return import("importlib.util").attr("MAGIC_NUMBER").attr("hex")(); }

bool same(py::handle a, py::handle b) {
  // A negative result means that the comparison itself raised, which must not pass for either
  // answer. Identical objects count as equal without a comparison.
  int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

// ---- the per-user key and record tags

py::bytes user_key() {
  py::object home;
  try {
    home = state().path_class.attr("home")() /
           py::str(base::kHomeDirName.data(), base::kHomeDirName.size());
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_RuntimeError)) throw;  // no home directory to keep the key in
    // Callers of user_key handle only OSError as a reason to go without a cache, so the missing
    // home directory is reported as one.
    raise(import("builtins").attr("OSError")(py::str(error.value())));
  }
  std::string directory = fs_path(home);
  auto& keys = user_keys();
  auto found = keys.find(directory);
  if (found == keys.end()) {
    try {
      found = keys.emplace(directory, load_or_create_key(directory)).first;
    } catch (const FileError& error) {
      raise_os_error(error);
    }
  }
  return py::bytes(found->second);
}

// The tag binds the record to this user's key and to the store it was written for (`store_name`
// in UTF-8, surrogates escaped).
std::string record_tag(std::string_view key, std::string_view store_name,
                       std::string_view payload) {
  // The zero bytes keep the fields apart. Without the one after the name, store "ab" with payload
  // "c" and store "a" with payload "bc" would feed the same bytes to the HMAC and get the same
  // tag.
  base::HmacSha256 mac(key);
  mac.update(kTagContext);
  mac.update(std::string_view("\0", 1));
  mac.update(store_name);
  mac.update(std::string_view("\0", 1));
  mac.update(payload);
  const base::Digest256 tag = mac.finish();
  return std::string(reinterpret_cast<const char*>(tag.data()), tag.size());
}

// The payload may be any buffer: to_bytes passes bytes, while from_bytes passes a slice of a
// memoryview, which is hashed without being copied.
py::bytes record_tag(py::handle key, py::handle store_name, py::handle payload) {
  const std::string name =
      py::bytes(py::str(store_name).attr("encode")("utf-8", "surrogateescape"));
  char* key_bytes = nullptr;
  Py_ssize_t key_size = 0;
  if (PyBytes_AsStringAndSize(key.ptr(), &key_bytes, &key_size) < 0) throw py::error_already_set();
  py::buffer_info bytes = py::reinterpret_borrow<py::buffer>(payload).request();
  const std::string_view payload_bytes(static_cast<const char*>(bytes.ptr),
                                      static_cast<std::size_t>(bytes.size * bytes.itemsize));
  return py::bytes(
      record_tag(std::string_view(key_bytes, static_cast<std::size_t>(key_size)), name,
                 payload_bytes));
}

// ---- logging

// The logger of the store named `name`: "SourcesCache" for "sources".
ChildLogger store_logger(py::handle name) {
  // capitalize also lowers the rest of the name, so "myStore" logs as "MystoreCache".
  return ChildLogger(py::str(py::str(name).attr("capitalize")()).cast<std::string>() + "Cache");
}

// The reason for a log line without the path (paths go to the log only in shortened form).
py::object reason_of(py::error_already_set& error) {
  py::object value = error.value();
  py::object text = attr_or_none(value, "strerror");
  return text.is_none() ? py::str(value) : text;
}

void switch_off(py::handle name, py::error_already_set& error) {
  // Nothing here clears the flag again, so it also stops the stores made later in this process.
  // The second flag limits the warning to the first failure, whichever store meets it.
  switched_off = true;
  if (warned_switched_off) return;
  warned_switched_off = true;
  py::dict data;
  data["error"] = reason_of(error);
  store_logger(name).warning("Cannot write the cache; caching is off for this run", data);
}

py::object read_bytes(py::handle path) { return path_of(path).attr("read_bytes")(); }

// The snapshot of the file at `path` (a path object or text); OSError when it cannot be read.
FileSnapshot snapshot_of(py::handle path) {
  try {
    return read_snapshot(fs_path(path));
  } catch (const FileError& error) {
    raise_os_error(error);
  }
}

// ---- DiskCache

void check_store_name(py::handle name) {
  if (!PyUnicode_Check(name.ptr())) {
    raise_error(PyExc_TypeError,
                "A cache name is a text, got " + type_name(py::type::handle_of(name)));
  }
  std::string text = py::str(name);
  // The explicit length 3 keeps the zero byte in the set of forbidden characters; without it the
  // literal would end before that byte.
  if (text.empty() || text == "." || text == ".." ||
      text.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
    raise_error(PyExc_ValueError, "A cache name is one plain directory name, got '" + text + "'");
  }
}

// A store directory reached through a symbolic link could be anywhere (a checked-out link to
// the user's home, say) and is never emptied or written.
void refuse_link(py::handle path) {
  if (truthy(import("os").attr("path").attr("islink")(path))) {
    raise(import("builtins").attr("OSError")("The cache directory is a symbolic link"));
  }
}

// Needs a dict, which decode_info guarantees. A member that is absent reads as None, so
// information lacking one is normally judged outdated and the store is rebuilt.
bool info_is_current(py::handle info) {
  py::dict mapping = py::reinterpret_borrow<py::dict>(info);
  auto member = [&](const char* name) {
    return mapping.contains(name) ? py::object(mapping[name]) : py::object(py::none());
  };
  return same(member("version"), product_version()) && same(member("cache_tag"), cache_tag()) &&
         same(member("magic_number"), magic_number());
}

[[noreturn]] void raise_value_error(const char* message) {
  PyErr_SetString(PyExc_ValueError, message);
  throw py::error_already_set();
}

// The information as this engine writes it (json.dumps of the store's info class).
py::dict current_info() {
  py::dict info;
  info["version"] = product_version();
  info["cache_tag"] = cache_tag();
  info["magic_number"] = magic_number();
  return info;
}

// The information file's content: a JSON object with a "version" member.
py::object decode_info(const FileRead& read) {
  // The file as this engine writes it: read as json.loads would, without json.
  py::dict current = current_info();
  // Comparing whole texts spares the import of json in the usual case. A file of another version,
  // or one laid out differently, goes on to the full parse. A file that is not regular has empty
  // data and cannot match.
  if (auto text = info_json(current); text && *text == read.data) return current;
  if (read.status != FileRead::Status::kOk) {
    raise_value_error("The cache info file is not a regular file");
  }
  py::object text = py::bytes(read.data).attr("decode")("utf-8");
  py::object info = import("json").attr("loads")(text);
  if (!PyDict_Check(info.ptr()) || !py::reinterpret_borrow<py::dict>(info).contains("version")) {
    raise_value_error("The cache info file holds no version");
  }
  return info;
}

// The text becomes a file name, so only the exact form of an MD5 hex digest passes: 32 characters,
// lower case, which leaves no room for a separator or a dot.
bool is_record_key(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// ---- CacheEntry

namespace entry_ops {

// Text is encoded with surrogateescape, so a path holding undecodable bytes can be hashed and does
// not raise. Anything else is hashed as given.
py::str digest(py::handle data) {
  py::object bytes = PyUnicode_Check(data.ptr()) ? data.attr("encode")("utf-8", "surrogateescape")
                                                 : py::reinterpret_borrow<py::object>(data);
  return md5_hash(bytes).attr("hexdigest")();
}

void post_init(py::handle self) {
  // The fingerprint and the content hash come from one read of the file.
  FileSnapshot snapshot = snapshot_of(self.attr("path"));
  // The float is too coarse for comparison: a nanosecond count around 1.7e18 fits a double only in
  // steps of 256. is_modified therefore uses the integer mtime_ns.
  self.attr("mtime") = py::float_(static_cast<double>(snapshot.stamp.mtime_ns) / 1e9);
  self.attr("mtime_ns") = py::int_(snapshot.stamp.mtime_ns);
  self.attr("size") = py::int_(snapshot.stamp.size);
  self.attr("racy") = py::bool_(is_racy(snapshot.stamp.mtime_ns, snapshot.taken_ns));
  self.attr("update_path_hash")();
  self.attr("content_hash") = digest(py::bytes(snapshot.data));
}

void update_path_hash(py::handle self) {
  self.attr("path_hash") = digest(py::str(self.attr("path")));
}

// Renews the hash alone; the recorded mtime, size and racy mark stay as they were.
void update_content_hash(py::handle self) {
  self.attr("content_hash") = digest(read_bytes(self.attr("path")));
}

// Tries the stamps first and reads the file only when they cannot decide. A record without integer
// stamps goes straight to the hash, and one without a racy mark is taken as racy. A file that no
// longer exists raises the OSError of stat.
bool is_modified(py::handle self) {
  py::object path = self.attr("path");
  py::object status = import("os").attr("stat")(path);
  FileStamp current{status.attr("st_mtime_ns").cast<std::int64_t>(),
                    status.attr("st_size").cast<std::int64_t>()};
  py::object mtime_ns = attr_or_none(self, "mtime_ns");
  py::object size = attr_or_none(self, "size");
  Freshness freshness = Freshness::kHashNeeded;
  if (PyLong_Check(mtime_ns.ptr()) && PyLong_Check(size.ptr())) {
    FileStamp recorded{mtime_ns.cast<std::int64_t>(), size.cast<std::int64_t>()};
    freshness =
        compare_stamps(recorded, truthy(py::getattr(self, "racy", py::bool_(true))), current);
  }
  switch (freshness) {
    case Freshness::kUnchanged:
      return false;
    case Freshness::kChanged:
      return true;
    case Freshness::kHashNeeded:
      break;
  }
  return !same(digest(read_bytes(path)), self.attr("content_hash"));
}

// Hands out a shallow copy, so adding or removing keys in the pickled state leaves the live
// object's attributes alone.
py::dict getstate(py::handle self) {
  PyObject* copy = PyDict_Copy(self.attr("__dict__").ptr());
  if (!copy) throw py::error_already_set();
  return py::reinterpret_steal<py::dict>(copy);
}

void setstate(py::handle self, py::handle state) { generic_setattr(self, "__dict__", state); }

}  // namespace entry_ops

// ---- DiskCache

void DiskCache::post_init() {
  // The directory is set even when caching is off; prepare may then return at once and leave
  // info_path unset.
  check_store_name(name);
  directory =
      path_of(root) / py::str(base::kHomeDirName.data(), base::kHomeDirName.size()) / name;
  prepare();
}

// Brings the store into a usable state: it keeps the directory if its information file matches
// this engine and interpreter, and otherwise empties it through reset. Only OSError switches
// caching off; other errors reach the caller.
void DiskCache::prepare() {
  if (switched_off || !caching_setting()) return;
  try {
    // The result is dropped; the call proves that a key can be had before anything in the store is
    // touched. The link checks likewise come before reset, which deletes the directory tree.
    user_key();
    refuse_link(directory.attr("parent"));
    refuse_link(directory);
    info_path = directory / py::str(kInfoFileName.data(), kInfoFileName.size());
    FileRead read;
    try {
      read = read_regular_file(fs_path(info_path));
    } catch (const FileError& error) {
      raise_os_error(error);
    }
    if (read.status == FileRead::Status::kMissing) {
      reset();
      return;
    }
    py::object decoded;
    try {
      decoded = decode_info(read);
    } catch (py::error_already_set& error) {
      // Damaged information costs only the cached records, so the store is rebuilt. Exceptions
      // outside Exception, such as KeyboardInterrupt, are passed on.
      if (!error.matches(PyExc_Exception)) throw;
      log_handling(error, [&] {
        store_logger(name).error("Error during decoding cache info file", py::none(), true);
      });
      reset();
      return;
    }
    info = decoded;
    if (!info_is_current(info)) {
      store_logger(name).info("Incompatible cache. Deleting.");
      reset();
    }
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_OSError)) throw;
    switch_off(name, error);
  }
}

void DiskCache::reset() {
  py::object os_path = import("os").attr("path");
  // lexists is also true for a link whose target is gone, so such an entry is not overlooked;
  // rmtree raises for a link and does not follow it.
  if (truthy(os_path.attr("lexists")(directory))) import("shutil").attr("rmtree")(directory);
  path_of(root).attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  // The product directory and the store are the user's alone.
  directory.attr("parent").attr("mkdir")(py::arg("mode") = 0700, py::arg("exist_ok") = true);
  directory.attr("mkdir")(py::arg("mode") = 0700, py::arg("exist_ok") = true);
  // The hook runs when the empty directories exist but before the information file is written. As
  // that file comes last, a reset broken off earlier leaves none, and the next prepare finds it
  // missing and resets again.
  on_reset();
  info = py::reinterpret_borrow<py::object>(state().cache_info_class)(
      py::arg("version") = product_version(), py::arg("cache_tag") = cache_tag(),
      py::arg("magic_number") = magic_number());
  std::optional<std::string> own = info_json(info);
  std::string text = own ? *own : import("json").attr("dumps")(info).cast<std::string>();
  if (!info_path) {
    raise_error(PyExc_AttributeError, "The store has no info_path while caching is off");
  }
  try {
    write_file_atomically(fs_path(info_path.attr("parent")),
                          py::str(info_path.attr("name")).cast<std::string>(), text);
  } catch (const FileError& error) {
    raise_os_error(error);
  }
}

// The layout is the 32-byte tag followed by the pickle, so a payload of 100 bytes gives a file of
// 132. The tag covers the payload and the store name, but not the file name.
py::bytes DiskCache::to_bytes(py::handle record) {
  py::object pickle = import("pickle");
  py::bytes payload = pickle.attr("dumps")(record, pickle.attr("HIGHEST_PROTOCOL"));
  py::bytes tag = record_tag(user_key(), name, payload);
  return py::bytes(std::string(tag) + std::string(payload));
}

// Answers None for data that is too short or whose tag does not match. The tag must be checked
// before pickle.loads, because unpickling can run arbitrary code.
py::object DiskCache::from_bytes(py::handle data) {
  py::object view = py::module_::import("builtins").attr("memoryview")(data);
  if (py::len(view) < kTagSize) return py::none();
  py::slice tag_part(0, static_cast<Py_ssize_t>(kTagSize), 1);
  py::slice payload_part(static_cast<Py_ssize_t>(kTagSize), static_cast<Py_ssize_t>(py::len(view)),
                         1);
  py::object tag = view[tag_part];
  py::object payload = view[payload_part];
  py::bytes expected = record_tag(user_key(), name, payload);
  if (!truthy(import("_operator").attr("_compare_digest")(tag, expected))) return py::none();
  return import("pickle").attr("loads")(payload);
}

void DiskCache::store(py::handle record) {
  if (!caching_active()) return;
  // A record that came from the cache and still fits its file is already on disk, so writing it
  // again would gain nothing.
  if (truthy(record.attr("from_cache")) && !truthy(record.attr("is_modified"))) return;
  std::string key = py::str(record.attr("path_hash"));
  if (!is_record_key(key))
    raise_error(PyExc_ValueError, "A record's path_hash is an MD5 hex digest");
  try {
    std::string data = to_bytes(record);
    std::string file_directory = fs_path(directory);
    try {
      // Everything used in this block is a plain C++ string made beforehand, so no Python object
      // is touched. The block has ended by the time the handler raises the Python error.
      ReleasedUnlessKept unlocked;
      write_file_atomically(file_directory, key + std::string(kRecordSuffix), data);
    } catch (const FileError& error) {
      raise_os_error(error);
    }
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_OSError)) throw;
    switch_off(name, error);
  }
}

// A miss is None, and so is any failure: errors derived from Exception are logged with their
// traceback and the caller works without the cache. Unlike a failed store, a failed load leaves
// caching on.
py::object DiskCache::load(py::handle path) {
  py::str key = entry_ops::digest(py::str(path));
  if (!caching_active()) return py::none();
  try {
    std::string file = fs_path(directory) + "/" + std::string(key) + std::string(kRecordSuffix);
    FileRead read;
    try {
      ReleasedUnlessKept unlocked;
      read = read_regular_file(file);
    } catch (const FileError& error) {
      raise_os_error(error);
    }
    if (read.status == FileRead::Status::kMissing) return py::none();
    if (read.status == FileRead::Status::kNotRegular) {
      store_logger(name).debug("Ignored a record that is not a regular file");
      return py::none();
    }
    py::object record = from_bytes(py::bytes(read.data));
    // A record file copied to another record's name still has a valid tag, since the tag does not
    // cover the file name. Comparing the path_hash inside with the requested key catches that.
    if (record.is_none() || !same(attr_or_none(record, "path_hash"), key)) {
      store_logger(name).debug("Ignored a record that this engine did not write");
      return py::none();
    }
    if (truthy(record.attr("is_modified"))) return py::none();
    // Marks the record so that a later store skips it while its file is unchanged.
    record.attr("from_cache") = true;
    base::log_sink::record_test_hook(py::str(name).cast<std::string>(), path);
    return record;
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    log_handling(error, [&] {
      store_logger(name).warning("Couldn't load " + py::str(name).cast<std::string>(), py::none(),
                                 true);
    });
    return py::none();
  }
}

// ---- CodeStore

namespace {

constexpr std::string_view kCodeFormat = "tovarin code 1";
constexpr std::string_view kCodeSuffix = ".code";

// A stable 64-bit hash of a path (FNV-1a), as the store's file name; a collision is a miss.
std::string path_key(std::string_view path) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : path) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  // Fills the digits from the right, taking the lowest four bits each time, so the name always has
  // 16 characters: a hash of 0x2f gives fourteen zeros and then "2f".
  for (int i = 15; i >= 0; --i, hash >>= 4) out[static_cast<std::size_t>(i)] = kDigits[hash & 15];
  return out;
}

// Writes four bytes, lowest first, whatever the machine's byte order: 300 becomes 2c 01 00 00.
void put_size(std::string& out, std::size_t size) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
}

// Differences are collected and judged only after the last byte, so the time taken does not tell
// where two tags first differ.
bool equal_in_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

// A directory of this user's own that is no symbolic link, made (mode 0700) when missing.
bool private_directory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat status {};
  // lstat examines the entry itself, so a link to a directory fails the directory test.
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
         status.st_uid == ::geteuid();
}

}  // namespace

// The store becomes active only at the very end; with no home, caching off, no key or an
// unsuitable directory, load and store do nothing. The key comes from the user's home directory,
// while the files go below the `home` passed in.
CodeStore::CodeStore(py::handle home, std::string name) : name_(std::move(name)) {
  if (home.is_none() || !caching_active()) return;
  try {
    key_ = std::string(user_key());  // makes <home>/.tovarin with the key when missing
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_OSError)) throw;
    return;
  }
  py::str product(base::kHomeDirName.data(), base::kHomeDirName.size());
  std::string root = fs_path(path_of(home) / product);
  directory_ = root + "/" + name_;
  // The order matters, because mkdir makes one level only: the product directory must exist before
  // the store's own.
  if (!private_directory(root) || !private_directory(directory_)) return;
  active_ = true;
}

std::string CodeStore::file_of(const std::string& path) const {
  return directory_ + "/" + path_key(path) + std::string(kCodeSuffix);
}

// States everything the code depends on: format, interpreter magic number, source digest and path.
// The size in front of digest and path fixes where each ends. With a digest of 32 bytes and a path
// of 10, the header takes 15 + 4 + 4 + 32 + 4 + 10 = 69 bytes.
std::string CodeStore::header(const std::string& path, std::string_view digest) const {
  std::string out(kCodeFormat);
  out.push_back('\0');
  put_size(out, static_cast<std::size_t>(PyImport_GetMagicNumber()));
  put_size(out, digest.size());
  out += digest;
  put_size(out, path.size());
  out += path;
  return out;
}

std::string CodeStore::tag(std::string_view payload) const {
  return record_tag(key_, name_, payload);
}

// Returns a null object, not None, for every miss, and raises nothing for an unreadable file or
// bad content.
py::object CodeStore::load(const std::string& path, std::string_view digest) {
  if (!active_ || !caching_active()) return py::object();
  FileRead read;
  try {
    ReleasedUnlessKept unlocked;
    read = read_regular_file(file_of(path));
  } catch (const FileError&) {
    return py::object();
  }
  // The size test must come first, as substr throws when its start lies beyond the end of the
  // data.
  if (read.status != FileRead::Status::kOk || read.data.size() < kTagSize) return py::object();
  std::string_view data(read.data);
  std::string_view payload = data.substr(kTagSize);
  const std::string expected = header(path, digest);
  // An outdated file or a clash of path hashes fails here, before the whole payload has to be
  // hashed for the tag. The header match also ensures that the code begins exactly at
  // expected.size().
  if (payload.substr(0, expected.size()) != expected) return py::object();
  // marshal is not made to withstand malformed data, so it gets only bytes whose tag was made with
  // this user's key for this store.
  if (!equal_in_constant_time(data.substr(0, kTagSize), tag(payload))) return py::object();
  std::string_view code = payload.substr(expected.size());
  PyObject* loaded = PyMarshal_ReadObjectFromString(code.data(),
                                                    static_cast<Py_ssize_t>(code.size()));
  if (!loaded || !PyCode_Check(loaded)) {  // written by this user's engine, yet unreadable
    Py_XDECREF(loaded);
    // A failed read leaves a Python error set; returning a miss without clearing it would make it
    // appear in some later, unrelated call.
    PyErr_Clear();
    return py::object();
  }
  return py::reinterpret_steal<py::object>(loaded);
}

void CodeStore::store(const std::string& path, std::string_view digest, py::handle code) {
  if (!active_ || !caching_active()) return;
  // Marshalling needs the interpreter, so it is done before the block that only writes files. An
  // object that cannot be marshalled raises to the caller and leaves the store active.
  auto marshalled = py::reinterpret_steal<py::object>(
      PyMarshal_WriteObjectToString(code.ptr(), Py_MARSHAL_VERSION));
  if (!marshalled) throw py::error_already_set();
  std::string payload = header(path, digest);
  payload.append(PyBytes_AS_STRING(marshalled.ptr()),
                 static_cast<std::size_t>(PyBytes_GET_SIZE(marshalled.ptr())));
  std::string data = tag(payload) + payload;
  try {
    ReleasedUnlessKept unlocked;
    write_file_atomically(directory_, path_key(path) + std::string(kCodeSuffix), data);
  } catch (const FileError&) {
    active_ = false;  // a full disk or a store made read-only: compiled from now on
  }
}

py::handle cache_entry() { return state().entry_class; }
py::handle disk_cache() { return state().cache_class; }

// The setting is asked for on every call, so a change to it takes effect at the next load or
// store, but it cannot bring caching back once switched_off is set.
bool caching_active() { return !switched_off && caching_setting(); }

}  // namespace vessik::support::disk_cache
