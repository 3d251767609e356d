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

#include <string>
#include <utility>
#include <vector>

#include "vessik/base/interpreter.h"
#include "vessik/objects/record_base.h"
#include "vessik/pyutil.h"

namespace vessik::objects {

namespace py = pybind11;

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

}  // namespace vessik::objects
