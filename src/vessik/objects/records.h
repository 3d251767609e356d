// The engine's records with C++ data: object-tree nodes, actions, undo records and registries.
//
// A record is a C++ object that lives inside exactly one Python instance of a class bound with
// record_class(): Python owns it, so C++ code holds records only as Python references. The
// record's Python references are shown to the garbage collector (trees and actions are full of
// cycles: child and parent, module node and itself, action and undo record).
//
// Construction follows the records of the object model: the fields in field order, each either a
// required constructor argument (positional or by name) or none (set by the record itself); then
// the post-initialisation `__post_init__`, looked up like any method. Records compare field by
// field within their exact class unless a class binds an equality of its own, and are unhashable.
//
// Python subclasses of a record class (test kinds, for instance) may override operations. C++
// calls an overridable operation through a non-virtual member that first asks
// python_override() and otherwise calls the virtual `do_` member; Python sees the `do_` member
// under the plain name, so a Python override can reach the C++ behaviour with super().
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vessik/base/interpreter.h"
#include "vessik/pyutil.h"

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

// dynamic_cast<T*>(record): the place of T within each most-derived record class is found by
// dynamic_cast once and then reused (the casts to the virtual bases of the node classes are
// costly). Used under the GIL, like every record.
template <typename T>
T* record_cast(PyRecord* record) {
  if (!record) return nullptr;
  struct Place {
    std::ptrdiff_t offset;
    bool is_t;
  };
  static std::unordered_map<const std::type_info*, Place>* places = nullptr;
  if (!places) places = new std::unordered_map<const std::type_info*, Place>();
  const std::type_info* type = &typeid(*record);
  auto it = places->find(type);
  if (it == places->end()) {
    T* cast = dynamic_cast<T*>(record);
    places->emplace(type, Place{cast ? reinterpret_cast<char*>(cast) -
                                           reinterpret_cast<char*>(record)
                                     : 0,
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
#define VESSIK_PY_OVERRIDE_VOID(name, ...)                       \
  if (::pybind11::object override_ = python_override(name)) {    \
    override_(__VA_ARGS__);                                      \
    return;                                                      \
  }

// One field of a record class, in field order.
struct Field {
  const char* name;
  bool constructor = true;  // a constructor argument; otherwise the record sets it
  bool required = true;     // a constructor argument that may be left out keeps its default
};

// The fields of a record class (of the nearest record class for a Python subclass); a derived
// record class starts from its base's list. Empty for a class that is no record.
std::vector<Field> fields_of(py::handle cls);

// The garbage-collector support of a root record class (pass it to its py::class_); every class
// derived from it, in C++ or Python, inherits it.
py::custom_type_setup record_gc_support();

// The keyword arguments of a construction by build_record; one object per call site, for the
// life of the process (each class remembers whether it takes them).
struct RecordArguments {
  std::vector<std::string> names;
};

// Constructs the C++ record of the bound class T inside a newly allocated instance of T's own
// class (what py::init and pybind11's constructor dispatch do together); the instance is
// registered with pybind11 and owns the record.
using ConstructRecord = PyRecord* (*)(PyObject* self, py::detail::type_info* tinfo);

namespace detail {
// Gives the bound class its record constructor (taking over the raw C++ constructor that
// py::init made), the field list `__record_fields__`, the generated field-wise equality, no
// hash, and the declared-abstract mark `__abstract__` in its own namespace.
void finish_record_class(py::handle cls, PyRecord* (*record_of)(py::handle),
                         ConstructRecord construct, const std::vector<Field>& fields,
                         bool abstract, bool post_init);

template <typename T>
PyRecord* construct_record(PyObject* self, py::detail::type_info* tinfo) {
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  py::detail::value_and_holder v_h = inst->get_value_and_holder(tinfo, true);
  T* record = new T();
  v_h.value_ptr() = record;
  tinfo->init_instance(inst, nullptr);
  return record;
}

// The instance of `cls` with its record constructed and attached (fields at their defaults), or
// null when calling `cls` with keywords for exactly `arguments` would do more than that: a
// Python subclass, a class whose constructor was replaced, or other constructor arguments.
py::object new_record(py::handle cls, const RecordArguments& arguments);
// The post-initialisation of a record made by new_record: the C++ operation registered for the
// class's `__post_init__` entry, or that entry called through Python.
void post_init_record(py::handle self);
}  // namespace detail

// Builds an instance of the record class `cls` as `cls(**{argument: ...})` would, without the
// Python call: `fill` sets the fields named by `arguments` on the record (a T) and the
// post-initialisation follows. Answers null when the class does not allow it (see new_record);
// the caller then calls the class.
template <typename T, typename Fill>
py::object build_record(py::handle cls, const RecordArguments& arguments, Fill&& fill) {
  py::object self = detail::new_record(cls, arguments);
  if (!self) return self;
  T* record = record_cast<T>(PyRecord::of(self.ptr()));
  if (!record) return {};
  fill(*record);
  detail::post_init_record(self);
  return self;
}

// The entry `name` of the class's own namespace; logic_error when absent.
py::object own_class_entry(py::handle cls, const char* name);

// Class-level operations of the engine's own classes that C++ calls without Python: each
// registered entry `name` of a class's own namespace (the function or classmethod object, held
// from then on) stands for its C++ operation. find() answers for the entry that `cls.<name>`
// finds first in the class's order, so a Python subclass that defines its own gets none and is
// called through Python. Used under the GIL.
template <typename Op>
class NativeEntries {
 public:
  explicit NativeEntries(const char* name) : name_(name) {}

  // The entry is held from now on: its address must not be reused by another object.
  void add(py::handle cls, Op op) { ops_[own_class_entry(cls, name_).release().ptr()] = op; }
  // The operation of the entry that the class finds; null for none, or for no class.
  const Op* find(py::handle cls) {
    if (!PyType_Check(cls.ptr())) return nullptr;
    PyObject* entry =
        interpreter::type_lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), interned(key_, name_));
    if (!entry) return nullptr;
    auto it = ops_.find(entry);
    return it == ops_.end() ? nullptr : &it->second;
  }

 private:
  const char* name_;
  PyObject* key_ = nullptr;
  std::unordered_map<PyObject*, Op> ops_;
};

// The class-level `__post_init__` entry of a record class bound from C++ (the function object
// in its own namespace) is `post_init`: build_record calls it without Python.
void register_native_post_init(py::handle cls, void (*post_init)(PyRecord& record));

// A record class `name` in `scope` (a module, or the class that it is nested in).
template <typename T, typename... Bases, typename... Extra>
py::class_<T, Bases...> record_class(py::handle scope, const char* name,
                                     const std::vector<Field>& fields, bool abstract,
                                     const Extra&... extra) {
  py::class_<T, Bases...> cls(scope, name, extra...);
  cls.def(py::init<>());
  detail::finish_record_class(
      cls, [](py::handle self) -> PyRecord* { return self.cast<T*>(); },
      &detail::construct_record<T>, fields, abstract, /*post_init=*/true);
  return cls;
}

// The same for a record without a post-initialisation step.
template <typename T, typename... Bases, typename... Extra>
py::class_<T, Bases...> plain_record_class(py::handle scope, const char* name,
                                           const std::vector<Field>& fields,
                                           const Extra&... extra) {
  py::class_<T, Bases...> cls(scope, name, extra...);
  cls.def(py::init<>());
  detail::finish_record_class(
      cls, [](py::handle self) -> PyRecord* { return self.cast<T*>(); },
      &detail::construct_record<T>, fields, false, /*post_init=*/false);
  return cls;
}

// A read-write property `name` of the record class bound as `cls` over one of its py::object
// members.
template <typename Class, typename T>
void bind_object_field(Class& cls, const char* name, py::object T::*member) {
  cls.def_property(
      name, [member](const T& self) { return self.*member; },
      [member](T& self, py::object value) { self.*member = std::move(value); });
}

// A class-level operation: `f` receives the class first.
// With argument annotations (py::arg) for the other arguments, the class is named "cls".
template <typename Func, typename... Extra>
void def_classmethod(py::handle cls, const char* name, Func&& f, const Extra&... extra) {
  py::object fn;
  if constexpr (sizeof...(Extra) > 0) {
    fn = py::cpp_function(std::forward<Func>(f), py::name(name), py::scope(cls), py::arg("cls"),
                          extra...);
  } else {
    fn = py::cpp_function(std::forward<Func>(f), py::name(name), py::scope(cls));
  }
  cls.attr(name) = py::reinterpret_steal<py::object>(PyClassMethod_New(fn.ptr()));
}

// The generated field-wise equality of a record (for classes that need it under another name).
py::object fields_equal(py::handle self, py::handle other);
// The generated text form of a record: "Class(field=value, ...)" over its fields, in order.
py::str fields_repr(py::handle self);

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
