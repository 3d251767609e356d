#include "vessik/objects/records.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "vessik/base/interpreter.h"
#include "vessik/pyutil.h"

namespace vessik::objects {

namespace {

// Every initialised record by its Python instance; only touched with the GIL.
std::unordered_map<PyObject*, PyRecord*>& live_records() {
  static auto* table = new std::unordered_map<PyObject*, PyRecord*>();
  return *table;
}

// A class bound from C++ (not a Python subclass of one).
bool is_cpp_class(PyTypeObject* type) {
  auto& types = py::detail::get_internals().registered_types_py;
  auto it = types.find(type);
  return it != types.end() &&
         std::any_of(it->second.begin(), it->second.end(),
                     [type](const py::detail::type_info* info) { return info->type == type; });
}

// What the record constructor of a class bound from C++ does, for building its instances
// without calling the class.
struct RecordClass {
  std::vector<Field> fields;
  std::vector<std::string> arguments;  // the constructor arguments, in field order
  std::vector<bool> required;
  ConstructRecord construct = nullptr;
  py::detail::type_info* tinfo = nullptr;  // pybind11's record of the class
  PyObject* init = nullptr;  // the record constructor in the class's namespace
  newfunc new_instance = nullptr;
  ternaryfunc call = nullptr;  // the metaclass's call
  bool post_init = false;
  // Whether a construction with the keywords of each argument set so far is only a
  // construction (every keyword a constructor argument, every required one given).
  std::unordered_map<const RecordArguments*, bool> takes;

  bool accepts(const RecordArguments& given) {
    auto it = takes.find(&given);
    if (it != takes.end()) return it->second;
    const auto& names = given.names;
    bool ok = std::all_of(names.begin(), names.end(), [&](const std::string& name) {
      return std::find(arguments.begin(), arguments.end(), name) != arguments.end();
    });
    for (std::size_t i = 0; ok && i < arguments.size(); ++i) {
      ok = !required[i] || std::find(names.begin(), names.end(), arguments[i]) != names.end();
    }
    return takes[&given] = ok;
  }
};

// Every record class bound from C++.
std::unordered_map<PyTypeObject*, RecordClass>& record_classes() {
  static auto* table = new std::unordered_map<PyTypeObject*, RecordClass>();
  return *table;
}

// The registered `__post_init__` entries.
NativeEntries<void (*)(PyRecord&)>& native_post_inits() {
  static auto* table = new NativeEntries<void (*)(PyRecord&)>("__post_init__");
  return *table;
}

PyObject* init_name = nullptr;

extern "C" int record_traverse(PyObject* self, visitproc visit, void* arg) {
  if (PyRecord* record = PyRecord::of(self)) {
    if (int error = record->traverse(visit, arg)) return error;
  }
  Py_VISIT(Py_TYPE(self));
  return 0;
}

extern "C" int record_clear(PyObject* self) {
  if (PyRecord* record = PyRecord::of(self)) record->clear_references();
  return 0;
}

// The collector must not find the instance while its C++ part is being destroyed.
extern "C" void record_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  py::detail::pybind11_object_dealloc(self);
}

std::string qualname_of(py::handle self) {
  return py::str(py::type::of(self).attr("__qualname__"));
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    text += "'" + names[i] + "'";
  }
  return text;
}

[[noreturn]] void type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw py::error_already_set();
}

}  // namespace

PyRecord::~PyRecord() {
  if (self_) live_records().erase(self_);
}

py::handle PyRecord::self() const {
  if (!self_) throw std::logic_error("engine record used before its construction finished");
  return self_;
}

int PyRecord::traverse(visitproc, void*) const { return 0; }

void PyRecord::clear_references() {}

void PyRecord::attach(py::handle self) { attach(self, !is_cpp_class(Py_TYPE(self.ptr()))); }

void PyRecord::attach(py::handle self, bool python_subclass) {
  if (self_ && self_ != self.ptr()) live_records().erase(self_);
  self_ = self.ptr();
  python_subclass_ = python_subclass;
  live_records()[self_] = this;
}

PyRecord* PyRecord::of(PyObject* self) {
  auto& table = live_records();
  auto it = table.find(self);
  return it == table.end() ? nullptr : it->second;
}

py::object PyRecord::python_override(const char* name) const {
  if (!python_subclass_) return {};
  PyObject* mro = Py_TYPE(self_)->tp_mro;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    auto* cls = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    if (is_cpp_class(cls)) break;
    PyObject* found = PyDict_GetItemString(cls->tp_dict, name);
    if (found) return py::getattr(self_, name);
  }
  return {};
}

std::vector<Field> fields_of(py::handle cls) {
  if (!PyType_Check(cls.ptr())) return {};
  PyObject* mro = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_mro;
  for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
    auto it = record_classes().find(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i)));
    if (it != record_classes().end()) return it->second.fields;
  }
  return {};
}

py::custom_type_setup record_gc_support() {
  return py::custom_type_setup([](PyHeapTypeObject* heap_type) {
    auto* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = &record_traverse;
    type->tp_clear = &record_clear;
    type->tp_dealloc = &record_dealloc;
  });
}

py::object fields_equal(py::handle self, py::handle other) {
  if (Py_TYPE(other.ptr()) != Py_TYPE(self.ptr())) {
    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  }
  py::tuple names = py::type::of(self).attr("__record_fields__");
  py::tuple mine(names.size());
  py::tuple theirs(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    mine[i] = py::getattr(self, names[i]);
    theirs[i] = py::getattr(other, names[i]);
  }
  PyObject* result = PyObject_RichCompare(mine.ptr(), theirs.ptr(), Py_EQ);
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

py::str fields_repr(py::handle self) {
  py::tuple names = py::type::of(self).attr("__record_fields__");
  py::list parts;
  for (py::handle name : names) {
    parts.append(py::str(name) + py::str("=") + py::repr(py::getattr(self, name)));
  }
  return py::str("{}({})").format(py::type::of(self).attr("__qualname__"),
                                  py::str(", ").attr("join")(parts));
}

py::object own_class_entry(py::handle cls, const char* name) {
  PyObject* entry = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict, name);
  if (!entry) throw std::logic_error(std::string("class without its own ") + name);
  return py::reinterpret_borrow<py::object>(entry);
}

void register_native_post_init(py::handle cls, void (*post_init)(PyRecord& record)) {
  native_post_inits().add(cls, post_init);
}

void raise_bare(PyObject* error_class) {
  PyErr_SetNone(error_class);
  throw py::error_already_set();
}

namespace detail {

py::object new_record(py::handle cls, const RecordArguments& arguments) {
  if (!PyType_Check(cls.ptr())) return {};
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  auto it = record_classes().find(type);
  if (it == record_classes().end()) return {};
  RecordClass& info = it->second;
  // The class is called the way it was bound: its own metaclass call, allocation and record
  // constructor.
  if (Py_TYPE(type)->tp_call != info.call || type->tp_new != info.new_instance ||
      interpreter::type_lookup(type, interned(init_name, "__init__")) != info.init) {
    return {};
  }
  if (!info.accepts(arguments)) return {};
  PyObject* raw = type->tp_new(type, nullptr, nullptr);
  if (!raw) throw py::error_already_set();
  auto self = py::reinterpret_steal<py::object>(raw);
  info.construct(raw, info.tinfo)->attach(self, /*python_subclass=*/false);
  return self;
}

void post_init_record(py::handle self) {
  auto* type = Py_TYPE(self.ptr());
  auto it = record_classes().find(type);
  if (it != record_classes().end() && !it->second.post_init) return;
  if (auto* post_init = native_post_inits().find(py::type::handle_of(self))) {
    (*post_init)(*PyRecord::of(self.ptr()));
    return;
  }
  self.attr("__post_init__")();
}

void finish_record_class(py::handle cls, PyRecord* (*record_of)(py::handle),
                         ConstructRecord construct, const std::vector<Field>& fields,
                         bool abstract, bool post_init) {
  py::object raw_init = cls.attr("__init__");
  std::vector<std::string> arguments;
  std::vector<bool> required;
  py::tuple names(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    names[i] = py::str(fields[i].name);
    if (fields[i].constructor) {
      arguments.emplace_back(fields[i].name);
      required.push_back(fields[i].required);
    }
  }

  auto init = [raw_init, arguments, required, record_of, post_init](py::handle self, py::args args,
                                                            py::kwargs kwargs) {
    const std::size_t count = arguments.size();
    if (args.size() > count) {
      type_error(qualname_of(self) + ".__init__() takes " + std::to_string(count + 1) +
                 " positional arguments but " + std::to_string(args.size() + 1) +
                 " were given");
    }
    std::vector<py::object> values(count);
    for (std::size_t i = 0; i < args.size(); ++i) values[i] = args[i];
    for (auto [key, value] : kwargs) {
      std::string name = py::str(key);
      auto it = std::find(arguments.begin(), arguments.end(), name);
      if (it == arguments.end()) {
        type_error(qualname_of(self) + ".__init__() got an unexpected keyword argument '" + name +
                   "'");
      }
      auto index = static_cast<std::size_t>(it - arguments.begin());
      if (values[index]) {
        type_error(qualname_of(self) + ".__init__() got multiple values for argument '" + name +
                   "'");
      }
      values[index] = py::reinterpret_borrow<py::object>(value);
    }
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < count; ++i) {
      if (!values[i] && required[i]) missing.push_back(arguments[i]);
    }
    if (!missing.empty()) {
      type_error(qualname_of(self) + ".__init__() missing " + std::to_string(missing.size()) +
                 " required positional argument" + (missing.size() == 1 ? "" : "s") + ": " +
                 quoted_list(missing));
    }
    raw_init(self);
    record_of(self)->attach(self);
    for (std::size_t i = 0; i < count; ++i) {
      if (values[i]) py::setattr(self, py::str(arguments[i]), values[i]);
    }
    if (post_init) self.attr("__post_init__")();
  };

  py::object record_init =
      py::cpp_function(std::move(init), py::name("__record_init__"), py::is_method(cls));
  cls.attr("__init__") = record_init;
  cls.attr("__record_fields__") = names;
  cls.attr("__eq__") = py::cpp_function(&fields_equal, py::name("__eq__"), py::is_method(cls));
  cls.attr("__hash__") = py::none();
  cls.attr("__abstract__") = py::bool_(abstract);
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  RecordClass& info = record_classes()[type];
  info.fields = fields;
  info.arguments = arguments;
  info.required = required;
  info.construct = construct;
  info.tinfo = py::detail::get_type_info(type);
  info.init = record_init.release().ptr();  // held for the life of the process, like the class
  info.new_instance = type->tp_new;
  info.call = Py_TYPE(type)->tp_call;
  info.post_init = post_init;
}

}  // namespace detail

}  // namespace vessik::objects
