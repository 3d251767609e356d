// Small helpers for C++ code that works on Python objects.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vessik {

namespace py = pybind11;

// Holds a reference for the life of the process (module-level classes and functions), without
// a destructor that would run after the interpreter has finalised.
inline py::handle keep(py::object obj) { return obj.release(); }

// module.name, imported once by the caller and kept.
inline py::handle keep_import(const char* module, const char* name) {
  return keep(py::module_::import(module).attr(name));
}

// The interpreter's truth test.
inline bool truthy(py::handle obj) {
  int result = PyObject_IsTrue(obj.ptr());
  if (result < 0) throw py::error_already_set();
  return result != 0;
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

// isinstance(obj, cls) without consulting __instancecheck__ (real subclasses only).
inline bool is_instance_of(py::handle obj, py::handle cls) {
  return PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(cls.ptr())) != 0;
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

}  // namespace vessik
