// The base of the engine's records and what code that holds or derives from them needs: the
// record base class, the record cast, the Python override of an operation, and the argument
// conversion of records. The binding of record classes is in objects/records.h.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>

namespace vessik::objects {

namespace py = pybind11;

class PyRecord {
 public:
  PyRecord() = default;
  PyRecord(const PyRecord&) = delete;
  PyRecord& operator=(const PyRecord&) = delete;
  virtual ~PyRecord();

  // The Python instance that holds the record; throws when it was never initialised.
  py::handle self() const;
  py::object self_object() const { return py::reinterpret_borrow<py::object>(self()); }

  // Visits every Python reference that the record holds (garbage collection); classes with
  // references of their own visit them and then call their base.
  virtual int traverse(visitproc visit, void* arg) const;
  // Drops those references (garbage collection of a cycle).
  virtual void clear_references();

  // Ties the record to its instance; done by the record constructor before __post_init__.
  void attach(py::handle self);
  // The same for an instance whose class is known to be bound from C++ or not.
  void attach(py::handle self, bool python_subclass);
  // The record held by a Python instance, or null (not a record, or not initialised yet).
  static PyRecord* of(PyObject* self);

 protected:
  // What `self.<name>` gives when a Python subclass of the record's class defines that name
  // (for a method: the bound method; for a property: its value); null otherwise.
  py::object python_override(const char* name) const;

 private:
  PyObject* self_ = nullptr;
  bool python_subclass_ = false;
};

namespace detail {
// Where a record class's T lies within a most-derived record class, and whether it is one.
struct RecordPlace {
  std::ptrdiff_t offset;
  bool is_t;
};
// The places of one T by most-derived class. One map type serves every T: a type local to
// record_cast would compile a hash table for each record class that is cast to.
using RecordPlaces = std::unordered_map<const std::type_info*, RecordPlace>;
}  // namespace detail

// dynamic_cast<T*>(record): the place of T within each most-derived record class is found by
// dynamic_cast once and then reused (the casts to the virtual bases of the node classes are
// costly). Used under the GIL, like every record.
template <typename T>
T* record_cast(PyRecord* record) {
  if (!record) return nullptr;
  using Place = detail::RecordPlace;
  static detail::RecordPlaces* places = nullptr;
  if (!places) places = new detail::RecordPlaces();
  const std::type_info* type = &typeid(*record);
  auto it = places->find(type);
  if (it == places->end()) {
    T* cast = dynamic_cast<T*>(record);
    places->emplace(
        type, Place{cast ? reinterpret_cast<char*>(cast) - reinterpret_cast<char*>(record) : 0,
                    cast != nullptr});
    return cast;
  }
  if (!it->second.is_t) return nullptr;
  return reinterpret_cast<T*>(reinterpret_cast<char*>(record) + it->second.offset);
}

// Result conversion of a Python override.
template <typename R>
R override_result(py::object result) {
  if constexpr (std::is_same_v<R, bool>) {
    int truth = PyObject_IsTrue(result.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth != 0;
  } else if constexpr (std::is_same_v<R, py::list>) {
    if (PyList_Check(result.ptr())) return py::reinterpret_steal<py::list>(result.release());
    return py::list(result);
  } else {
    return result;
  }
}

// In a non-virtual member of a record: returns the result of the Python override of the
// operation when there is one.
#define VESSIK_PY_OVERRIDE(result_type, name, ...)                                  \
  if (::pybind11::object override_ = python_override(name)) {                       \
    return ::vessik::objects::override_result<result_type>(override_(__VA_ARGS__)); \
  }
#define VESSIK_PY_OVERRIDE_VOID(name, ...)                    \
  if (::pybind11::object override_ = python_override(name)) { \
    override_(__VA_ARGS__);                                   \
    return;                                                   \
  }

// Raises the interpreter's error class without a message (NotImplementedError, AssertionError).
[[noreturn]] void raise_bare(PyObject* error_class);

// A Python reference for the record's traversal.
inline int visit_ref(const py::object& ref, visitproc visit, void* arg) {
  if (ref.ptr()) return visit(ref.ptr(), arg);
  return 0;
}

}  // namespace vessik::objects

namespace pybind11::detail {

// Records reach C++ through the table of live records: a bound method's `self` and a record
// argument load by one table lookup. pybind11's own load walks the registered bases of classes
// with several C++ bases and asks each failed attempt for a foreign module's type (formatting an
// AttributeError every time). Instances not in the table yet (during construction) load the
// ordinary way.
template <typename T>
class type_caster<T, enable_if_t<std::is_base_of<vessik::objects::PyRecord, T>::value>>
    : public type_caster_base<T> {
 public:
  bool load(handle src, bool convert) {
    if (src) {
      auto* record = vessik::objects::record_cast<T>(vessik::objects::PyRecord::of(src.ptr()));
      if (record) {
        this->value = record;
        return true;
      }
    }
    return type_caster_base<T>::load(src, convert);
  }
};

}  // namespace pybind11::detail
