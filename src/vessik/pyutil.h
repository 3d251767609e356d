// Small helpers for C++ code that works on Python objects.
//
// References: a function that gives an object it owns a reference to returns py::object (or a
// subclass); a raw PyObject* or py::handle result is always borrowed (or null). Only the plain C
// entry points of the interpreter (METH_* functions, vectorcall and type slots) return new
// references as PyObject*, as the C API asks. Failures: see raise_error and as_python_error.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <string_view>
#include <thread>

#include "vessik/base/interpreter.h"

namespace vessik {

namespace py = pybind11;

// Holds a reference for the life of the process (module-level classes and functions), without
// a destructor that would run after the interpreter has finalised.
inline py::handle keep(py::object obj) { return obj.release(); }

// A new reference to a handle: a module-level handle kept with `keep`, say, to call or to store.
inline py::object borrow(py::handle handle) { return py::reinterpret_borrow<py::object>(handle); }

// module.name, imported once by the caller and kept.
inline py::handle keep_import(const char* module, const char* name) {
  return keep(py::module_::import(module).attr(name));
}

// Holds a Python lock (threading.Lock/RLock) for the life of a C++ scope; its acquire releases the
// GIL while it waits. A release that fails is reported as unraisable, and an error that was set
// when the scope ended is kept.
class HeldLock {
 public:
  explicit HeldLock(py::handle lock) : lock_(py::reinterpret_borrow<py::object>(lock)) {
    lock_.attr("acquire")();
  }
  ~HeldLock() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    try {
      lock_.attr("release")();
    } catch (py::error_already_set& error) {
      error.discard_as_unraisable("releasing an engine lock");
    }
    PyErr_Restore(type, value, traceback);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  py::object lock_;
};

// Keeps the interpreter lock with a reload for the life of a C++ scope. Raises the switch
// interval so that threads waiting for the lock ask for it only after that long. Meanwhile the
// engine's own short steps on this thread (a small file read or written, a digest) keep the lock
// instead of giving it to a busy thread, which would then hold it for a whole raised interval
// (see `ReleasedUnlessKept`); waits on other threads still let it go, so nothing can deadlock.
// Nested scopes on the thread change nothing. At the end the interval is put back exactly, unless
// it no longer holds the raised value: then the program (a module body, a hook) set its own
// meanwhile, and that choice stands.
//
// A thread that waited for the lock under the old interval asks for it after that interval unless
// the lock has changed hands since it began to wait. So the interval is raised as soon as this
// thread has taken the lock (`kJustTaken`). A caller that held the lock for a while already, or
// took it back at the end of a wait of its own (`kHeldBefore`: a direct call of the patcher, the
// event queue's worker back from its merge wait), first hands it over for a moment, when other
// threads exist, and raises the interval once it has it back: the busy thread it displaced then
// reads the raised interval.
class KeptLock {
 public:
  static constexpr unsigned long kInterval = 100'000;  // microseconds
  enum Entry { kJustTaken, kHeldBefore };

  explicit KeptLock(Entry entry) {
    if (depth()++ > 0) return;
    if (entry == kHeldBefore && other_threads()) {
      py::gil_scoped_release handed;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    saved_ = interpreter::switch_interval();
    raised_ = std::max(saved_, kInterval);
    if (raised_ != saved_) interpreter::set_switch_interval(raised_);
  }
  ~KeptLock() {
    if (--depth() > 0) return;
    if (raised_ != saved_ && interpreter::switch_interval() == raised_) {
      interpreter::set_switch_interval(saved_);
    }
  }
  KeptLock(const KeptLock&) = delete;
  KeptLock& operator=(const KeptLock&) = delete;

  // Whether a reload keeps the lock on this thread.
  static bool held() { return depth() > 0; }

 private:
  static int& depth() {
    static thread_local int count = 0;  // a plain counter: no Python in its initialisation
    return count;
  }
  static bool other_threads() {
    PyThreadState* self = PyThreadState_Get();
    PyThreadState* first = PyInterpreterState_ThreadHead(PyThreadState_GetInterpreter(self));
    return first && (first != self || PyThreadState_Next(first) != nullptr);
  }
  unsigned long saved_ = 0;
  unsigned long raised_ = 0;
};

// Holds the cyclic collector off for the life of a scope that makes many objects (a reload: its
// syntax trees, trial module and object trees, whose full collections in between cost a fifth of
// the reload; the placing of frame-reload headers). At the end the collector is on again if it
// was on before; collections due meanwhile then run at the next allocation.
class PausedCollector {
 public:
  PausedCollector() : was_enabled_(PyGC_Disable() != 0) {}
  ~PausedCollector() {
    if (was_enabled_) PyGC_Enable();
  }
  PausedCollector(const PausedCollector&) = delete;
  PausedCollector& operator=(const PausedCollector&) = delete;

 private:
  bool was_enabled_;
};

// Lets the interpreter lock go for the life of a scope (short file I/O of the engine's own),
// unless a reload keeps it on this thread (`KeptLock`).
class ReleasedUnlessKept {
 public:
  ReleasedUnlessKept() {
    if (!KeptLock::held()) released_.emplace();
  }

 private:
  std::optional<py::gil_scoped_release> released_;
};

// Feeds bytes to a hashlib or hmac object in pieces below the size at which it lets the
// interpreter lock go, so that a reload keeps the lock there (see `KeptLock`).
inline void feed_in_pieces(py::handle hasher, std::string_view bytes) {
  constexpr std::size_t kPiece = 2047;
  py::object update = hasher.attr("update");
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    std::string_view piece = bytes.substr(at, kPiece);
    update(py::bytes(piece.data(), piece.size()));
  }
}

// The interpreter's own md5 and sha256 (the _md5 and _sha256 modules): they load at once, where
// hashlib's first import initialises OpenSSL, which costs more than a small program's start.
// hashlib's where an interpreter was built without them; the digests are the same.
inline py::handle hash_constructor(const char* builtin_module, const char* name) {
  try {
    return py::object(py::module_::import(builtin_module).attr(name)).release();
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ImportError)) throw;
    return py::object(py::module_::import("hashlib").attr(name)).release();
  }
}

// A digest's constructor, resolved on its first call. A digest that is no security measure (the
// md5 of a text that names a cache entry) says so, as FIPS-mode interpreters require.
class HashConstructor {
 public:
  constexpr HashConstructor(const char* builtin_module, const char* name, bool for_security)
      : module_(builtin_module), name_(name), for_security_(for_security) {}
  py::object operator()() {
    return py::reinterpret_borrow<py::object>(get())(
        py::arg("usedforsecurity") = for_security_);
  }
  py::object operator()(py::handle data) {
    return py::reinterpret_borrow<py::object>(get())(
        data, py::arg("usedforsecurity") = for_security_);
  }

 private:
  py::handle get() {
    if (!value_) {
      PyObject* value = hash_constructor(module_, name_).ptr();
      if (value_) {
        Py_DECREF(value);
      } else {
        value_ = value;
      }
    }
    return value_;
  }
  const char* module_;
  const char* name_;
  bool for_security_;
  PyObject* value_ = nullptr;
};

inline HashConstructor md5_hash{"_md5", "md5", false};
inline HashConstructor sha256_hash{"_sha256", "sha256", true};

// HMAC-SHA256 (RFC 2104) over the sha256 above: what hmac.new(key, digestmod="sha256") gives,
// without importing hmac (which imports OpenSSL's hashlib). Feed it in pieces, as a hashlib
// object (`feed_in_pieces`).
class HmacSha256 {
 public:
  explicit HmacSha256(std::string key) {
    constexpr std::size_t kBlock = 64;
    if (key.size() > kBlock) {
      key = sha256_hash(py::bytes(key)).attr("digest")().cast<std::string>();
    }
    key.resize(kBlock, '\0');
    std::string inner_key = key;
    outer_key_ = key;
    for (std::size_t i = 0; i < kBlock; ++i) {
      inner_key[i] = static_cast<char>(inner_key[i] ^ 0x36);
      outer_key_[i] = static_cast<char>(outer_key_[i] ^ 0x5c);
    }
    inner_ = sha256_hash(py::bytes(inner_key));
  }
  py::handle hasher() const { return inner_; }
  py::bytes digest() const {
    py::object outer = sha256_hash(py::bytes(outer_key_));
    outer.attr("update")(inner_.attr("digest")());
    return outer.attr("digest")();
  }

 private:
  py::object inner_;
  std::string outer_key_;
};

// The interpreter's truth test.
inline bool truthy(py::handle obj) {
  int result = PyObject_IsTrue(obj.ptr());
  if (result < 0) throw py::error_already_set();
  return result != 0;
}

// dict[key] as a borrowed reference, or null when the dictionary has no such key (no error set);
// an error of the lookup (a key whose hash or comparison fails) propagates.
inline PyObject* dict_item(py::handle dict, py::handle key) {
  PyObject* found = PyDict_GetItemWithError(dict.ptr(), key.ptr());
  if (!found && PyErr_Occurred()) throw py::error_already_set();
  return found;
}
// key in dict; an error of the lookup propagates (pybind11's dict::contains leaves it set).
inline bool dict_contains(py::handle dict, py::handle key) {
  const int found = PyDict_Contains(dict.ptr(), key.ptr());
  if (found < 0) throw py::error_already_set();
  return found != 0;
}

// object.__getattribute__ / object.__setattr__: the default lookup and assignment, past any
// attribute hook of the object's class.
inline py::object generic_getattr(py::handle obj, const char* name) {
  py::str key(name);
  PyObject* result = PyObject_GenericGetAttr(obj.ptr(), key.ptr());
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}
inline py::object generic_getattr(py::handle obj, py::handle name) {
  PyObject* result = PyObject_GenericGetAttr(obj.ptr(), name.ptr());
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}
inline void generic_setattr(py::handle obj, py::handle name, py::handle value) {
  if (PyObject_GenericSetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) {
    throw py::error_already_set();
  }
}
inline void generic_setattr(py::handle obj, const char* name, py::handle value) {
  generic_setattr(obj, py::str(name), value);
}

// obj.<name>, or a null object when obj has no such attribute. A miss raises no exception where
// the object's class looks attributes up in the ordinary way (the interpreter's own optional
// lookup, the counterpart of 3.13's PyObject_GetOptionalAttr); other errors propagate.
inline py::object optional_attr(py::handle obj, py::handle name) {
  PyObject* result = nullptr;
  if (interpreter::lookup_attr(obj.ptr(), name.ptr(), &result) < 0) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}
inline py::object optional_attr(py::handle obj, const char* name) {
  PyObject* key = PyUnicode_InternFromString(name);
  if (!key) throw py::error_already_set();
  return optional_attr(obj, py::reinterpret_steal<py::object>(key));
}

// The interned string `text`, made on first use into `name` (a handle kept by the caller's
// module, used under the GIL).
inline PyObject* interned(PyObject*& name, const char* text) {
  if (!name && !(name = PyUnicode_InternFromString(text))) throw py::error_already_set();
  return name;
}

namespace detail {
inline PyObject* name_key() {
  // Resolved on first use under the GIL; a plain pointer, so no initialisation guard is held.
  static PyObject* key = nullptr;
  return interned(key, "__name__");
}
}  // namespace detail

// A plain module's __name__ as its dictionary holds it (what the ordinary lookup finds there),
// borrowed; null for anything else and for a module without one (no error set).
inline PyObject* module_dict_name(py::handle obj) {
  if (!PyModule_CheckExact(obj.ptr())) return nullptr;
  return dict_item(PyModule_GetDict(obj.ptr()), detail::name_key());
}

// obj.__name__, or a null object when obj has none: module_dict_name where that finds it, else
// the ordinary lookup.
inline py::object name_attr(py::handle obj) {
  if (PyObject* name = module_dict_name(obj)) return py::reinterpret_borrow<py::object>(name);
  return optional_attr(obj, py::handle(detail::name_key()));
}

// obj.<name>, or none when obj has no such attribute (a miss raises no exception).
inline py::object attr_or_none(py::handle obj, const char* name) {
  py::object value = optional_attr(obj, name);
  return value ? value : py::none();
}
// Whether obj has the attribute (a miss raises no exception).
inline bool has_attr(py::handle obj, const char* name) { return bool(optional_attr(obj, name)); }

// obj.<name> of one of the user's objects, or a null object when it has none or when the
// object's own attribute hook fails with an ordinary exception (a context-bound proxy used outside
// its context): what the engine probes of a user's value never fails the engine. Other
// exceptions (an interrupt) propagate.
inline py::object probe_attr(py::handle obj, py::handle name) {
  PyObject* result = nullptr;
  if (interpreter::lookup_attr(obj.ptr(), name.ptr(), &result) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return {};
  }
  return py::reinterpret_steal<py::object>(result);
}
inline py::object probe_attr(py::handle obj, const char* name) {
  PyObject* key = PyUnicode_InternFromString(name);
  if (!key) throw py::error_already_set();
  return probe_attr(obj, py::reinterpret_steal<py::object>(key));
}
// probe_attr, or none.
inline py::object probe_attr_or_none(py::handle obj, const char* name) {
  py::object value = probe_attr(obj, name);
  return value ? value : py::none();
}

// isinstance(obj, cls); false while `cls` is not set yet (a class bound later in start-up). An
// object whose own `__class__` fails (a context-bound proxy used outside its context) or a class
// whose instance check fails with an ordinary exception is judged by its real type.
inline bool is_instance(py::handle obj, py::handle cls) {
  if (!cls) return false;
  int result = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (result >= 0) return result != 0;
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  PyErr_Clear();
  if (!PyType_Check(cls.ptr())) return false;
  return PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(cls.ptr())) != 0;
}

// a == b by the interpreter's rules; an error of the comparison propagates.
inline bool equal(py::handle a, py::handle b) {
  int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (result < 0) throw py::error_already_set();
  return result != 0;
}

// a is b, or a == b by the interpreter's rules; a comparison that fails with an ordinary
// exception counts as different (other exceptions, an interrupt say, propagate).
inline bool same_or_equal(py::handle a, py::handle b) {
  if (a.is(b)) return true;
  int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (result >= 0) return result != 0;
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  PyErr_Clear();
  return false;
}

// sys.<name>, or a null object when it is missing.
inline py::object sys_attr(const char* name) {
  return py::reinterpret_borrow<py::object>(PySys_GetObject(name));
}
// Sets sys.<name>; a null object removes it.
inline void set_sys_attr(const char* name, py::handle value) {
  if (PySys_SetObject(name, value.ptr()) < 0) throw py::error_already_set();
}

// type(obj).
inline py::object class_of(py::handle obj) {
  return py::reinterpret_borrow<py::object>(py::type::of(obj));
}

// Appends every item of an iterable.
inline void append_all(py::list& target, py::handle items) {
  for (py::handle item : py::iter(items)) target.append(item);
}
inline void append_all(std::vector<py::object>& target, py::handle items) {
  for (py::handle item : py::iter(items)) target.push_back(py::reinterpret_borrow<py::object>(item));
}

// What `from <module> import *` binds, bound in `target`: the module's export list, or every name
// of its namespace without a leading underscore where it declares none.
inline void star_import(py::handle target, py::handle module) {
  py::object names = optional_attr(module, "__all__");
  if (!names) {
    py::list public_names;
    for (py::handle name : module.attr("__dict__").attr("keys")()) {
      if (PyUnicode_Check(name.ptr()) &&
          (PyUnicode_GET_LENGTH(name.ptr()) == 0 || PyUnicode_READ_CHAR(name.ptr(), 0) != '_')) {
        public_names.append(name);
      }
    }
    names = public_names;
  }
  for (py::handle name : py::iter(names)) py::setattr(target, name, module.attr(name));
}

// isinstance(obj, cls) without consulting __instancecheck__ (real subclasses only).
inline bool is_instance_of(py::handle obj, py::handle cls) {
  return PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(cls.ptr())) != 0;
}

// Raises a Python exception of the given class with a message, as py::error_already_set: the one
// currency of failures between the engine's C++ functions, so that a caller that catches a
// Python error catches every failure it can report. (Faults of the engine itself stay C++
// exceptions, which the entry points turn into internal errors.)
[[noreturn]] inline void raise_error(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}
[[noreturn]] inline void raise_error(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw py::error_already_set();
}
[[noreturn]] inline void raise_error(PyObject* type, py::handle message) {
  PyErr_SetObject(type, message.ptr());
  throw py::error_already_set();
}
[[noreturn]] inline void raise_error(PyObject* type) {
  PyErr_SetNone(type);
  throw py::error_already_set();
}

// Raises the given exception instance (or class) as a Python error.
[[noreturn]] inline void raise(py::handle exception) {
  if (PyExceptionInstance_Check(exception.ptr())) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  } else {
    PyErr_SetNone(exception.ptr());
  }
  throw py::error_already_set();
}

// A class's bare name, or its text form when it has no __name__ (a typing construct, a text).
inline std::string type_name(py::handle type) {
  py::object name = py::getattr(type, "__name__", py::none());
  return py::str(name.is_none() ? py::reinterpret_borrow<py::object>(type) : name);
}

namespace detail {
// A text's UTF-8 bytes, with the codec's error handler for what strict UTF-8 cannot hold.
inline std::string utf8_bytes(py::handle text, const char* errors) {
  if (!PyUnicode_Check(text.ptr())) {
    raise_error(PyExc_TypeError,
                "expected a text, not " + std::string(Py_TYPE(text.ptr())->tp_name));
  }
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size)) {
    return std::string(data, static_cast<std::size_t>(size));
  }
  PyErr_Clear();
  auto bytes =
      py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", errors));
  if (!bytes) throw py::error_already_set();
  return std::string(PyBytes_AS_STRING(bytes.ptr()),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}
}  // namespace detail

// A text's UTF-8 bytes. Lone surrogates (from undecodable file names, say) are kept as their
// three-byte forms, so that every text survives the trip into C++ and back unchanged.
inline std::string utf8_text(py::handle text) { return detail::utf8_bytes(text, "surrogatepass"); }

// A text's UTF-8 bytes for output: lone surrogates (from undecodable file names, say) become
// backslash escapes, so that the bytes always decode again as strict UTF-8.
inline std::string utf8_printable(py::handle text) {
  return detail::utf8_bytes(text, "backslashreplace");
}

// The text of UTF-8 bytes made by utf8_text.
inline py::str text_of_utf8(std::string_view bytes) {
  PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                        "surrogatepass");
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

// The UTF-8 text of any object's str().
inline std::string text_of(py::handle value) { return utf8_text(py::str(value)); }

// The UTF-8 text of os.fspath(path): a path object or a text.
inline std::string fspath_text(py::handle path) {
  PyObject* text = PyOS_FSPath(path.ptr());
  if (!text) throw py::error_already_set();
  return utf8_text(py::reinterpret_steal<py::object>(text));
}

// format(value): the value's text in its default format.
inline py::str format_text(py::handle value) {
  PyObject* spec = PyUnicode_FromStringAndSize(nullptr, 0);
  if (!spec) throw py::error_already_set();
  PyObject* text = PyObject_Format(value.ptr(), spec);
  Py_DECREF(spec);
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

// pathlib.Path of a path text (UTF-8 made by utf8_text).
inline py::object path_object(std::string_view path) {
  // Resolved on first use under the GIL; a plain pointer, so no initialisation guard is held
  // while the import runs.
  static PyObject* path_type = nullptr;
  if (!path_type) path_type = py::object(py::module_::import("pathlib").attr("Path")).release().ptr();
  return py::reinterpret_borrow<py::object>(path_type)(text_of_utf8(path));
}

// os.path.realpath(text) of a path text: the C library's answer where every part of the path
// exists (the common case, without a Python call per part), os.path.realpath's own otherwise (it
// keeps missing parts and symbolic-link loops as they are).
inline py::object real_path(py::handle text) {
  if (PyUnicode_Check(text.ptr())) {
    auto encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(text.ptr()));
    if (!encoded) {
      PyErr_Clear();  // not a file-system name: the Python function gives its error
    } else {
      const char* data = PyBytes_AS_STRING(encoded.ptr());
      const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr()));
      if (size > 0 && std::char_traits<char>::length(data) == size) {
        // Kept under the interpreter lock: the few system calls take microseconds, while
        // letting the lock go in a reload hands it to busy threads for a whole switch interval.
        char* found = ::realpath(data, nullptr);
        if (found) {
          PyObject* decoded = PyUnicode_DecodeFSDefault(found);
          std::free(found);
          if (!decoded) throw py::error_already_set();
          return py::reinterpret_steal<py::object>(decoded);
        }
      }
    }
  }
  // Resolved on first use under the GIL; a plain pointer, so no initialisation guard is held.
  static PyObject* realpath = nullptr;
  if (!realpath) {
    realpath = py::object(py::module_::import("os.path").attr("realpath")).release().ptr();
  }
  return py::reinterpret_borrow<py::object>(realpath)(text);
}

// The UTF-8 text of os.path.realpath(path): symbolic links resolved, as the debugger backend
// names files.
inline std::string real_path_text(py::handle path) {
  return utf8_text(real_path(text_of_utf8(fspath_text(path))));
}

// Failures travel between the engine's C++ functions as py::error_already_set (raise_error above).
// The only C++ exceptions left are pybind11's own (a failed cast) and faults of the engine itself;
// they become Python errors where failures are caught to be reported or undone: the guards of
// diagnostics/errors.h, the core's save entry points and the plain C entry points below.
//
// Runs `body` so that every failure leaves it as a Python error: a pybind11 exception becomes its
// Python exception and any other std::exception a RuntimeError, raised as py::error_already_set.
template <typename F>
decltype(auto) as_python_error(F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (py::error_already_set&) {
    throw;
  } catch (const py::builtin_exception& error) {
    error.set_error();
    throw py::error_already_set();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
    throw py::error_already_set();
  }
}

// Runs `body` for a plain C entry point of the interpreter (a METH_* function or a vectorcall
// slot): true when it returned, false with the Python error set when it failed (a C++ exception
// becomes the interpreter's exception, as in as_python_error).
template <typename F>
bool ran_for_c_call(F&& body) {
  try {
    as_python_error(std::forward<F>(body));
    return true;
  } catch (py::error_already_set& error) {
    error.restore();
    return false;
  }
}

}  // namespace vessik
