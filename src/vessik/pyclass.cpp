#include "vessik/pyclass.h"

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vessik {

namespace {

// Wraps a C++ method so that ABCMeta counts it as abstract: binds like the method itself and
// answers __isabstractmethod__ with true.
struct AbstractMethod {
  py::object func;
};

// The module's Python objects, resolved when it initialises (kept for the life of the process).
struct State {
  py::handle abstract_method_type;
};
State state;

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
  return state.abstract_method_type(std::move(fn));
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

// Module name -> its bound classes by name, in binding order.
std::map<std::string, std::vector<std::pair<std::string, py::handle>>>& bound_classes() {
  static auto* table = new std::map<std::string, std::vector<std::pair<std::string, py::handle>>>();
  return *table;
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
  py::dict kwargs = options;
  kwargs["bases"] = bases;
  kwargs["namespace"] = ns;
  py::object cls = py::module_::import("dataclasses").attr("make_dataclass")(py::str(name), fields,
                                                                               **kwargs);
  module.attr(name) = cls;
  return cls;
}

py::object as_dataclass(py::handle cls, py::dict options) {
  return py::module_::import("dataclasses").attr("dataclass")(cls, **options);
}

py::object dataclass_field(py::dict options) {
  return py::module_::import("dataclasses").attr("field")(**options);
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
  state.abstract_method_type = cls.release();
}

}  // namespace vessik
