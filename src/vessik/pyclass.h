// Real Python classes whose methods are C++ functions.
//
// Classes that need a Python base class or metaclass (ABCMeta, Generic, Enum, Exception, str, data
// classes, ...) are created at module init through types.new_class, so the interpreter's own class
// machinery (metaclass __prepare__, __init_subclass__, __set_name__, generic bases, abstract
// methods) runs exactly as for a class statement. Every engine class of that kind is built here.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

namespace vessik {

namespace py = pybind11;

class PyClass {
 public:
  // A class named `name` in `module` (its __module__), with the given bases (object when empty).
  PyClass(py::module_ module, std::string name, py::tuple bases = py::tuple());

  PyClass& metaclass(py::handle meta);
  // A class keyword, as in `class C(Base, flag=1)`; passed to __init_subclass__/__prepare__.
  PyClass& keyword(const char* name, py::object value);
  PyClass& qualname(std::string qualname);
  PyClass& doc(const char* text);

  // A namespace entry, in declaration order.
  PyClass& attr(const char* name, py::object value);
  // An entry of the class body's __annotations__.
  PyClass& annotate(const char* name, py::object type);

  // An instance method; the C++ callable takes `self` first.
  template <typename Func, typename... Extra>
  PyClass& method(const char* name, Func&& f, const Extra&... extra) {
    return attr(name, py::cpp_function(std::forward<Func>(f), py::name(function_name(name)),
                                       py::is_method(module_), extra...));
  }
  // An abstract method: callable like a method, and listed by ABCMeta in __abstractmethods__.
  template <typename Func, typename... Extra>
  PyClass& abstract_method(const char* name, Func&& f, const Extra&... extra) {
    py::object fn = py::cpp_function(std::forward<Func>(f), py::name(function_name(name)),
                                     py::is_method(module_), extra...);
    return attr(name, make_abstract(fn));
  }
  template <typename Func, typename... Extra>
  PyClass& static_method(const char* name, Func&& f, const Extra&... extra) {
    py::object fn = py::cpp_function(std::forward<Func>(f), py::name(name),
                                     py::scope(module_), extra...);
    return attr(name, wrap("staticmethod", fn));
  }
  // A class method; the C++ callable takes the class first.
  template <typename Func, typename... Extra>
  PyClass& class_method(const char* name, Func&& f, const Extra&... extra) {
    py::object fn = py::cpp_function(std::forward<Func>(f), py::name(name),
                                     py::scope(module_), extra...);
    return attr(name, wrap("classmethod", fn));
  }
  // A read-only property.
  template <typename Get>
  PyClass& property(const char* name, Get&& get) {
    py::object fget = py::cpp_function(std::forward<Get>(get), py::name(name),
                                       py::is_method(module_));
    return attr(name, make_property(fget, py::none()));
  }
  template <typename Get, typename Set>
  PyClass& property(const char* name, Get&& get, Set&& set) {
    py::object fget = py::cpp_function(std::forward<Get>(get), py::name(name),
                                       py::is_method(module_));
    py::object fset = py::cpp_function(std::forward<Set>(set), py::name(name),
                                       py::is_method(module_));
    return attr(name, make_property(fget, fset));
  }

  // Creates the class, binds it in the module under its name and returns it.
  py::object build();
  // Creates the class without binding it in the module.
  py::object build_unbound();
  // Creates the class as a data class (dataclasses.dataclass with the options: its annotated
  // entries are the fields, in order), binds it in the module and returns it.
  py::object build_dataclass(py::dict options = py::dict());

 private:
  // pybind11 takes a function named __init__ for a constructor of a bound C++ type and expects
  // its instance holder as self; these are plain methods of a Python class, so they go by
  // another name (the class attribute keeps the real one).
  static const char* function_name(const char* name);
  static py::object make_abstract(py::object fn);
  static py::object make_property(py::object fget, py::object fset);
  static py::object wrap(const char* builtin, py::object fn);

  py::module_ module_;
  std::string name_;
  std::string qualname_;
  py::tuple bases_;
  py::dict keywords_;
  std::vector<std::pair<std::string, py::object>> entries_;
  py::dict annotations_;
};

// pybind11 registers a C++ type bound with py::class_ once per process. When the engine's
// initialisation runs again (an import that failed is tried again), this puts the type that the
// first run registered into the new module and answers true; the caller then skips its
// py::class_ definition:
//   if (!already_bound<Thing>(m, "Thing")) py::class_<Thing>(m, "Thing")...;
template <typename T>
bool already_bound(py::module_& module, const char* name) {
  auto* info = py::detail::get_type_info(typeid(T));
  if (!info) return false;
  module.attr(name) = py::handle(reinterpret_cast<PyObject*>(info->type));
  return true;
}

// The classes that an engine module binds with py::class_ are recorded (by their __module__ and
// __name__), so that a second initialisation of the engine (an import tried again after a
// failure) puts the classes registered the first time into the new module instead of binding
// them again:
//   if (!restore_bound_classes(m)) { py::class_<Thing> cls(m, "Thing"); record_bound_class(cls); }
// The classes are kept for the life of the process.
void record_bound_class(py::handle cls);
// True when the module's classes were bound before; each is set on `module` again.
bool restore_bound_classes(py::module_& module);

// super(cls, self), for cooperative calls into the next class of self's method resolution order.
py::object super_of(py::handle cls, py::handle self);

// dataclasses.make_dataclass(name, fields, bases=bases, namespace=ns, **options) with
// __module__ and __qualname__ set to the module and the name; binds the class in the module.
py::object make_dataclass(py::module_ module, const char* name, py::list fields,
                          py::dict ns = py::dict(), py::tuple bases = py::tuple(),
                          py::dict options = py::dict());

// dataclasses.dataclass(cls, **options): makes the class a data class (in place) and returns it.
py::object as_dataclass(py::handle cls, py::dict options = py::dict());
// dataclasses.field(**options).
py::object dataclass_field(py::dict options);
// A data-class field that is no constructor argument: dataclasses.field(init=False) with the
// default `value` (none when left out; no default at all for a null object), shown in the repr
// unless `shown` is false.
py::object unset_field(py::object value = py::none(), bool shown = true);
// A data-class field that is no constructor argument and starts as factory() in each instance.
py::object unset_field_from(py::handle factory);

// Binds the helper types that the classes built here rely on; called once by the module map
// before any engine module is initialised.
void init_pyclass(py::module_& top);

}  // namespace vessik
