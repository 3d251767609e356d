#include "vessik/pyclass.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vessik/base/engine_state.h"
#include "vessik/base/interpreter.h"
#include "vessik/pyutil.h"

namespace vessik {

namespace {

// Wraps a C++ method so that ABCMeta counts it as abstract: binds like the method itself and
// answers __isabstractmethod__ with true.
struct AbstractMethod {
  py::object func;
};

// A data class whose dataclasses processing waits for its first use: making the engine's data
// classes (their __init__, __repr__ and __eq__ compiled from generated text) was about a third
// of the engine's import, and most of them are not used by a given run.
//
// Until then the class holds a trigger under each name that the processing sets or that a use
// reads first (__init__, __dataclass_fields__, the fields' defaults, ...). The first lookup of
// any of them processes a twin of the class (same name, bases, metaclass and namespace as when it
// was deferred), invisible to other threads, and then copies what the processing made onto the
// class in one step without running Python code: a thread that uses the class meanwhile
// processes a twin of its own and never sees it half made. The generated functions refer to no
// class (only a frozen class's __setattr__ would: those, slotted ones and classes whose making
// runs hooks twice are processed at once).
struct DeferredDataclass {
  py::object cls;
  py::dict options;
  py::str name;
  py::tuple bases;
  py::object metaclass;
  py::dict entries;  // the namespace as it was when deferred
  std::vector<std::string> triggers;
  bool done = false;

  void complete();
};

struct DataclassTrigger {
  std::shared_ptr<DeferredDataclass> deferred;
  std::string name;
};

// The module's Python objects, resolved when it initialises (kept for the life of the process).
struct State {
  py::handle abstract_method_type;
  py::handle trigger_type;
  py::handle new_class;  // types.new_class
  py::handle abc_meta;   // abc.ABCMeta
  // Of the dataclasses module, imported on first use (see `dataclasses_resolved`).
  py::handle dataclass;
  py::handle field;
  py::handle field_type;
  // Module name -> the classes it bound with py::class_, by name, in binding order.
  std::map<std::string, std::vector<std::pair<std::string, py::handle>>> bound_classes;
};
State& state() { return base::engine_state<State>(); }

// A class's own namespace, read directly (its __dict__ attribute is a read-only proxy).
py::dict type_dict(py::handle cls) {
  return py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict);
}

// The State's handles of the dataclasses module, resolved under the GIL on first use.
const State& dataclasses_resolved() {
  if (!state().dataclass) {
    py::module_ dataclasses = py::module_::import("dataclasses");
    state().field = keep(dataclasses.attr("field"));
    state().field_type = keep(dataclasses.attr("Field"));
    state().dataclass = keep(dataclasses.attr("dataclass"));
  }
  return state();
}

void DeferredDataclass::complete() {
  if (done) return;
  py::dict entries_copy = entries;
  py::cpp_function exec_body([entries_copy](py::object ns) {
    for (auto item : entries_copy) ns[item.first] = item.second;
  });
  py::dict keywords;
  keywords["metaclass"] = metaclass;
  py::object twin = borrow(state().new_class)(name, bases, keywords, exec_body);
  twin = borrow(dataclasses_resolved().dataclass)(twin, **options);
  if (done) return;  // another thread finished first, while this one processed
  py::dict made = type_dict(twin);
  py::dict own = type_dict(cls);
  const py::handle trigger_type = state().trigger_type;
  for (const std::string& key : triggers) {
    py::str name_text(key);
    PyObject* current = dict_item(own, name_text);
    // Set on the class since it was deferred (a doc, a method): that assignment stands, as it
    // would have over the processed class.
    if (!current || Py_TYPE(current) != reinterpret_cast<PyTypeObject*>(trigger_type.ptr())) {
      continue;
    }
    PyObject* value = dict_item(made, name_text);
    if (value) {
      if (PyObject_SetAttr(cls.ptr(), name_text.ptr(), value) < 0) throw py::error_already_set();
    } else if (PyObject_DelAttr(cls.ptr(), name_text.ptr()) < 0) {
      throw py::error_already_set();
    }
  }
  if (PyObject* value = PyDict_GetItemString(made.ptr(), "__abstractmethods__")) {
    if (PyObject_SetAttrString(cls.ptr(), "__abstractmethods__", value) < 0) {
      throw py::error_already_set();
    }
  }
  done = true;
  // The twin is dropped now rather than at the next collection (a class is a cycle through its
  // __mro__): until then its bases would list it among their subclasses.
  made = py::dict();
  if (inquiry clear = Py_TYPE(twin.ptr())->tp_clear) clear(twin.ptr());
}

// The names that the processing may set, or that a use of the class reads first.
constexpr const char* kProcessedNames[] = {
    "__init__", "__repr__", "__eq__", "__hash__", "__lt__", "__le__", "__gt__", "__ge__",
    "__dataclass_fields__", "__dataclass_params__", "__match_args__", "__doc__"};

// Whether the processing can wait: a twin made later must come out the same as the class.
bool can_defer(py::handle cls, const py::dict& options) {
  for (const char* flag : {"frozen", "slots"}) {
    if (options.contains(flag) && truthy(options[flag])) return false;
  }
  py::handle meta = py::type::handle_of(cls);
  if (meta.ptr() != reinterpret_cast<PyObject*>(&PyType_Type) && !meta.is(state().abc_meta)) {
    return false;
  }
  py::tuple mro = cls.attr("__mro__");
  for (std::size_t i = 1; i < mro.size(); ++i) {
    if (mro[i].ptr() == reinterpret_cast<PyObject*>(&PyBaseObject_Type)) continue;
    if (type_dict(mro[i]).contains("__init_subclass__")) {
      return false;
    }
  }
  py::dict own = type_dict(cls);
  if (own.contains("__slots__")) return false;
  // A descriptor told its name at the class's making would be told again by the twin's (a field
  // passes it on to its default). A built-in property only keeps the name for its messages, and
  // the twin tells it the same name.
  py::handle field_type = dataclasses_resolved().field_type;
  for (auto item : own) {
    py::object value = borrow(item.second);
    if (is_instance(value, field_type)) value = value.attr("default");
    if (Py_IS_TYPE(value.ptr(), &PyProperty_Type)) continue;
    if (has_attr(py::type::handle_of(value), "__set_name__")) return false;
  }
  return true;
}

}  // namespace

PyClass::PyClass(py::module_ module, std::string name, py::tuple bases)
    : module_(std::move(module)), name_(name), qualname_(std::move(name)), bases_(std::move(bases)) {}

PyClass& PyClass::metaclass(py::handle meta) {
  keywords_["metaclass"] = meta;
  return *this;
}

PyClass& PyClass::keyword(const char* name, py::object value) {
  keywords_[name] = std::move(value);
  return *this;
}

PyClass& PyClass::qualname(std::string qualname) {
  qualname_ = std::move(qualname);
  return *this;
}

PyClass& PyClass::doc(const char* text) { return attr("__doc__", py::str(text)); }

PyClass& PyClass::attr(const char* name, py::object value) {
  entries_.emplace_back(name, std::move(value));
  return *this;
}

PyClass& PyClass::annotate(const char* name, py::object type) {
  annotations_[name] = std::move(type);
  return *this;
}

const char* PyClass::function_name(const char* name) {
  std::string_view text(name);
  if (text == "__init__") return "__init_method__";
  if (text == "__setstate__") return "__setstate_method__";
  return name;
}

py::object PyClass::make_abstract(py::object fn) {
  return state().abstract_method_type(std::move(fn));
}

py::object PyClass::make_property(py::object fget, py::object fset) {
  return py::module_::import("builtins").attr("property")(fget, fset);
}

py::object PyClass::wrap(const char* builtin, py::object fn) {
  return py::module_::import("builtins").attr(builtin)(fn);
}

py::object PyClass::build_unbound() {
  py::str module_name = module_.attr("__name__");
  auto entries = entries_;
  py::dict annotations = annotations_;
  py::str qualname(qualname_);
  py::cpp_function exec_body([module_name, qualname, entries, annotations](py::object ns) {
    ns["__module__"] = module_name;
    ns["__qualname__"] = qualname;
    if (!annotations.empty()) ns["__annotations__"] = annotations;
    for (const auto& [key, value] : entries) ns[py::str(key)] = value;
  });
  py::tuple bases = bases_.empty() ? py::tuple() : bases_;
  return py::module_::import("types").attr("new_class")(py::str(name_), bases, keywords_,
                                                          exec_body);
}

py::object PyClass::build() {
  py::object cls = build_unbound();
  module_.attr(py::str(name_)) = cls;
  return cls;
}

py::object PyClass::build_dataclass(py::dict options) {
  py::object cls = as_dataclass(build_unbound(), std::move(options));
  module_.attr(py::str(name_)) = cls;
  return cls;
}

namespace {

std::map<std::string, std::vector<std::pair<std::string, py::handle>>>& bound_classes() {
  return state().bound_classes;
}

}  // namespace

void record_bound_class(py::handle cls) {
  bound_classes()[py::str(cls.attr("__module__"))].emplace_back(py::str(cls.attr("__name__")),
                                                                 cls.inc_ref());
}

bool restore_bound_classes(py::module_& module) {
  auto it = bound_classes().find(py::str(module.attr("__name__")));
  if (it == bound_classes().end()) return false;
  for (const auto& [name, cls] : it->second) module.attr(name.c_str()) = cls;
  return true;
}

py::object super_of(py::handle cls, py::handle self) {
  PyObject* result = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type),
                                                  cls.ptr(), self.ptr(), nullptr);
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

py::object make_dataclass(py::module_ module, const char* name, py::list fields, py::dict ns,
                          py::tuple bases, py::dict options) {
  ns["__module__"] = module.attr("__name__");
  ns["__qualname__"] = py::str(name);
  // As dataclasses.make_dataclass: a field is a name, (name, type) or (name, type, field).
  py::dict annotations;
  for (py::handle item : fields) {
    if (py::isinstance<py::str>(item)) {
      annotations[item] = py::str("typing.Any");
      continue;
    }
    py::tuple field = py::reinterpret_borrow<py::tuple>(item);
    annotations[field[0]] = field[1];
    if (field.size() == 3) ns[field[0]] = field[2];
  }
  ns["__annotations__"] = annotations;
  py::dict body = ns;
  py::cpp_function exec_body([body](py::object target) {
    for (auto entry : body) target[entry.first] = entry.second;
  });
  py::object cls = borrow(state().new_class)(py::str(name), bases, py::dict(), exec_body);
  cls = as_dataclass(cls, options);
  module.attr(name) = cls;
  return cls;
}

py::object as_dataclass(py::handle cls, py::dict options) {
  if (!can_defer(cls, options)) return borrow(dataclasses_resolved().dataclass)(cls, **options);
  auto deferred = std::make_shared<DeferredDataclass>();
  deferred->cls = borrow(cls);
  deferred->options = options;
  deferred->name = cls.attr("__name__");
  deferred->bases = cls.attr("__bases__");
  deferred->metaclass = borrow(py::type::handle_of(cls));
  py::dict own = type_dict(cls);
  for (auto item : own) {
    std::string key = py::str(item.first);
    if (key == "__dict__" || key == "__weakref__") continue;
    deferred->entries[item.first] = item.second;
  }
  for (const char* key : kProcessedNames) deferred->triggers.emplace_back(key);
  if (own.contains("__annotations__")) {
    for (auto item : py::reinterpret_borrow<py::dict>(own["__annotations__"])) {
      if (own.contains(item.first)) deferred->triggers.push_back(py::str(item.first));
    }
  }
  for (const std::string& key : deferred->triggers) {
    py::object trigger = py::cast(DataclassTrigger{deferred, key});
    if (PyObject_SetAttrString(cls.ptr(), key.c_str(), trigger.ptr()) < 0) {
      throw py::error_already_set();
    }
  }
  return borrow(cls);
}

py::object dataclass_field(py::dict options) {
  return borrow(dataclasses_resolved().field)(**options);
}

py::object unset_field(py::object value, bool shown) {
  py::dict options;
  options["init"] = false;
  if (value) options["default"] = value;
  if (!shown) options["repr"] = false;
  return dataclass_field(options);
}

py::object unset_field_from(py::handle factory) {
  py::dict options;
  options["init"] = false;
  options["default_factory"] = factory;
  return dataclass_field(options);
}

void init_pyclass(py::module_& top) {
  state().new_class = keep_import("types", "new_class");
  state().abc_meta = keep_import("abc", "ABCMeta");
  if (!already_bound<DataclassTrigger>(top, "_DataclassTrigger")) {
    py::class_<DataclassTrigger>(top, "_DataclassTrigger")
        .def("__get__", [](const DataclassTrigger& self, py::object obj, py::object owner) {
          // `self` goes away with the class's triggers.
          std::shared_ptr<DeferredDataclass> deferred = self.deferred;
          py::str name(self.name);
          py::object cls = deferred->cls;
          deferred->complete();
          // Looked up from the class that held the trigger, as the lookup that found it did
          // (super() of a subclass, say), now in the processed class.
          PyObject* found =
              interpreter::type_lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), name.ptr());
          if (!found) raise_error(PyExc_AttributeError, std::string(name));
          descrgetfunc get = Py_TYPE(found)->tp_descr_get;
          if (!get) return py::reinterpret_borrow<py::object>(found);
          PyObject* bound = get(found, obj.is_none() ? nullptr : obj.ptr(), owner.ptr());
          if (!bound) throw py::error_already_set();
          return py::reinterpret_steal<py::object>(bound);
        });
  }
  state().trigger_type = top.attr("_DataclassTrigger");
  if (already_bound<AbstractMethod>(top, "_AbstractMethod")) return;
  auto cls = py::class_<AbstractMethod>(top, "_AbstractMethod")
                 .def(py::init([](py::object func) { return AbstractMethod{std::move(func)}; }))
                 .def("__get__",
                      [](const AbstractMethod& self, py::object obj, py::object type) {
                        return self.func.attr("__get__")(obj, type);
                      })
                 .def("__call__",
                      [](const AbstractMethod& self, py::args args, py::kwargs kwargs) {
                        return self.func(*args, **kwargs);
                      })
                 .def_property_readonly("__isabstractmethod__",
                                        [](const AbstractMethod&) { return true; })
                 .def_property_readonly("__func__",
                                        [](const AbstractMethod& self) { return self.func; });
  state().abstract_method_type = cls.release();
}

}  // namespace vessik
