// The interpreter's private calls and struct fields that the engine needs, each named here as a
// small function: what it does, why the public C API does not do it, and the CPython version it
// was checked against. Every other file goes through these. The reads of the interpreter's
// internal layout (frames, the collector's lists) that need its internal headers stand in one
// file, support/interpreter_frames.cpp, behind the functions of support/interpreter_frames.h.
//
// Checked against CPython 3.11 (the headers of 3.11.x; the engine builds for 3.11 only). A port
// to another version starts here: 3.12 drops `tracing_what`, 3.13 adds public forms of the
// optional lookups (PyObject_GetOptionalAttr, PyLong_AsInt).
#pragma once

#include <Python.h>

#include <cstdint>

namespace vessik::interpreter {

// The size in bytes of one unit of the bytecode (an instruction or its inline cache entry;
// the type _Py_CODEUNIT of the public code header, whose name is reserved). Offsets in a code
// object's exception table and the frame's f_lasti count in these units. Checked: 3.11.
inline constexpr int kCodeUnitBytes = static_cast<int>(sizeof(_Py_CODEUNIT));

// obj.<name> into `*result` (a new reference) and 1; a miss stores null and gives 0 without an
// exception; other errors give -1 with the exception set (_PyObject_LookupAttr). The public
// PyObject_GetAttr makes and clears an AttributeError for every miss, which costs more than the
// lookup on the engine's paths that run at every call; PyObject_GetOptionalAttr is public from
// 3.13 only. Checked: 3.11.
inline int lookup_attr(PyObject* obj, PyObject* name, PyObject** result) {
  return _PyObject_LookupAttr(obj, name, result);
}

// The attribute `name` as the type's method resolution order holds it, borrowed, or null (no
// exception set) (_PyType_Lookup). The public path (PyObject_GetAttr on the type) runs
// descriptors and the metaclass's own lookup; the engine needs what the class dictionaries hold.
// Checked: 3.11.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) {
  return _PyType_Lookup(type, name);
}

// The address of the object's instance-dict slot, or null when its type has none
// (_PyObject_GetDictPtr). PyObject_GenericGetDict makes a dictionary where there is none; the
// engine must tell "no dictionary yet" apart and set the slot itself. Checked: 3.11 (where a
// managed dictionary is first materialised into the slot).
inline PyObject** dict_slot(PyObject* obj) { return _PyObject_GetDictPtr(obj); }

// The int `value` as a C int; -1 with OverflowError set when it does not fit (_PyLong_AsInt,
// what the interpreter's own __import__ uses for `level`, with its messages). Public as
// PyLong_AsInt from 3.13 only. Checked: 3.11.
inline int long_as_int(PyObject* value) { return _PyLong_AsInt(value); }

// The interval, in microseconds, after which the running thread is asked to hand over the GIL,
// and its setter (_PyEval_GetSwitchInterval, _PyEval_SetSwitchInterval). The public form is
// sys.getswitchinterval / sys.setswitchinterval, a Python call with a float in seconds, on a
// path that holds the GIL for the length of a reload. Checked: 3.11.
inline unsigned long switch_interval() { return _PyEval_GetSwitchInterval(); }
inline void set_switch_interval(unsigned long microseconds) {
  _PyEval_SetSwitchInterval(microseconds);
}

// The thread identifier of the thread state (what threading.get_ident gives for that thread;
// the field `thread_id`). PyThreadState_GetID gives the state's serial number instead, and the
// public API has no way from an identifier to another thread's state. Checked: 3.11.
inline unsigned long thread_id(const PyThreadState* state) { return state->thread_id; }

// Whether the thread runs with a C-level trace function installed (the field `c_tracefunc`).
// sys.gettrace is a Python call and sees only the trace object, on a path the engine takes at
// every tracked import. Checked: 3.11.
inline bool has_trace_function(const PyThreadState* state) {
  return state->c_tracefunc != nullptr;
}

// For the life of the scope, the running thread looks as though it were inside a line event's
// trace function (the field `tracing_what`), the one place where the frame's f_lineno setter
// accepts a jump; the previous value is put back at the end. There is no public way to move a
// frame to another line from outside its trace function. Checked: 3.11 (3.12 checks the
// frame's own event instead).
class AsLineEvent {
 public:
  AsLineEvent() : state_(PyThreadState_Get()), saved_(state_->tracing_what) {
    state_->tracing_what = PyTrace_LINE;
  }
  ~AsLineEvent() { state_->tracing_what = saved_; }
  AsLineEvent(const AsLineEvent&) = delete;
  AsLineEvent& operator=(const AsLineEvent&) = delete;

 private:
  PyThreadState* state_;
  int saved_;
};

// The dictionary's version tag, which the interpreter changes at every change of the dictionary
// (the field `ma_version_tag`). The public API cannot tell whether a dictionary changed without
// comparing it with a copy. Checked: 3.11 (deprecated from 3.12, where a watcher replaces it).
inline std::uint64_t dict_version(PyObject* dict) {
  return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

// The type's version tag, which changes whenever an attribute of the type or of a base changes
// while Py_TPFLAGS_VALID_VERSION_TAG is set (the field `tp_version_tag`, "for internal use
// only"). The public API has no cheap test of "this class changed". Checked: 3.11.
inline unsigned int type_version(const PyTypeObject* type) { return type->tp_version_tag; }

// Makes the interpreter's calls specialised for the function recheck it (the field
// `func_version` set to 0), after the engine has replaced its code or globals in place. 3.11 has
// public setters for the defaults and annotations only, which do this themselves. Checked: 3.11.
inline void forget_specialisations(PyFunctionObject* function) { function->func_version = 0; }

}  // namespace vessik::interpreter
