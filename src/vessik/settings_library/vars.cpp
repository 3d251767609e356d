#include "vessik/settings_library/vars.h"

#include "vessik/base/engine_state.h"
#include "vessik/base/interpreter.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/settings_library/exceptions.h"

namespace vessik::settings_library::vars {

namespace detail {

State& state() { return base::engine_state<State>(); }

py::object none() { return py::none(); }

bool is_ready(py::handle member) { return truthy(py::getattr(member, "_ready")); }

// ---- BaseVar

void base_var_init(py::object self) {
  super_of(state().base_var_class, self).attr("__init__")();
  self.attr("_root") = py::none();
  self.attr("_parent") = py::none();
  self.attr("_name") = py::str("");
  self.attr("_ready") = py::bool_(false);
}

// ---- FinalVar

void final_var_init(py::object self) {
  super_of(state().final_var_class, self).attr("__init__")();
  self.attr("_type_") = py::none();
  self.attr("_optional") = py::bool_(false);
  self.attr("_value") = py::none();
}

[[noreturn]] void not_implemented() {
  PyErr_SetNone(PyExc_NotImplementedError);
  throw py::error_already_set();
}

// ---- Var

void var_init(py::object self, py::object default_, py::object default_factory) {
  super_of(state().var_class, self).attr("__init__")();
  self.attr("_default_factory") = default_factory;
  self.attr("_default") = default_;
  if (truthy(default_factory)) self.attr("_default") = default_factory();
}

void var_init_value(py::object self) {
  if (!truthy(self.attr("_value"))) self.attr("_value") = self.attr("_default");
}

py::object var_get_value(py::object self) { return self.attr("_value"); }

void var_set_value(py::object self, py::object new_value) { self.attr("_value") = new_value; }

py::object var_from_str(py::object self, py::object env_value) {
  py::object type = self.attr("_type_");
  if (type.ptr() == reinterpret_cast<PyObject*>(&PyBool_Type)) {
    return py::bool_(env_value.equal(py::str("True")));
  }
  return type(env_value);
}

py::list var_get_errors(py::object self) {
  py::object type = self.attr("_type_");
  if (!truthy(type)) {
    py::list errors;
    errors.append(exceptions::no_type_error()(py::arg("var_name") = self.attr("_fullname")));
    return errors;
  }
  py::object error = py::none();
  if (!truthy(self.attr("_optional")) && self.attr("_get_value")().is_none()) {
    error = exceptions::no_value_error()(py::arg("var_name") = self.attr("_fullname"),
                                         py::arg("type_") = type);
  } else if (!self.attr("_get_value")().is_none()) {
    py::object value = self.attr("_get_value")();
    int matches = PyObject_IsInstance(value.ptr(), type.ptr());
    if (matches < 0) {
      // Types that refuse an instance test (subscripted generics, annotations written as text)
      // are not checked.
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
      PyErr_Clear();
    } else if (matches == 0) {
      error = exceptions::wrong_type_error()(py::arg("var_name") = self.attr("_fullname"),
                                             py::arg("type_") = type,
                                             py::arg("got_type") = py::type::of(value));
    }
  }
  py::list errors = super_of(state().var_class, self).attr("_get_errors")();
  if (!error.is_none()) errors.append(error);
  return errors;
}

// ---- ComputedMixin

void computed_init(py::object self, py::object fget, py::object fset) {
  super_of(state().computed_mixin_class, self).attr("__init__")();
  self.attr("_fget") = fget;
  self.attr("_fset") = fset;
}

void computed_init_value(py::object self) { self.attr("_value") = self.attr("_get_value")(); }

// While the getter or setter runs the variable is not ready, so its group treats it as a plain
// attribute; a getter or setter that raises leaves it so.
py::object computed_get_value(py::object self) {
  generic_setattr(self, "_ready", py::bool_(false));
  py::object fget = self.attr("_fget");
  py::object result = truthy(fget) ? fget(self.attr("_root")) : self.attr("_value");
  generic_setattr(self, "_ready", py::bool_(true));
  return result;
}

void computed_set_value(py::object self, py::object new_value) {
  generic_setattr(self, "_ready", py::bool_(false));
  py::object fset = self.attr("_fset");
  if (truthy(fset)) {
    fset(self.attr("_root"), new_value);
  } else {
    self.attr("_value") = new_value;
  }
  generic_setattr(self, "_ready", py::bool_(true));
}

py::list computed_get_errors(py::object self) {
  try {
    self.attr("_get_value")();
  } catch (py::error_already_set& failure) {
    if (!failure.matches(PyExc_Exception)) throw;
    py::list errors;
    errors.append(exceptions::computed_var_error()(py::arg("var_name") = self.attr("_fullname"),
                                                   py::arg("exception") = failure.value()));
    return errors;
  }
  return super_of(state().computed_mixin_class, self).attr("_get_errors")();
}

// ---- VarGroup

// inspect.getattr_static for the ordinary case, read straight from the type's and the instance's
// dicts: a group's members are looked up this way for every name of dir(group), twice per group
// made, and inspect's version was most of a group's making. Anything unusual (a type, a class or
// metaclass whose __dict__ is shadowed, a name found nowhere) goes to inspect's own.
namespace {

// Whether `cls` (or a class of its MRO) replaces the __dict__ descriptor that type gives a class:
// inspect's _shadowed_dict is not its sentinel.
bool shadows_dict(PyTypeObject* cls) {
  PyObject* mro = cls->tp_mro;
  if (!mro || !PyTuple_Check(mro)) return true;
  static PyObject* dict_name = PyUnicode_InternFromString("__dict__");
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    auto* entry = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    PyObject* value = entry->tp_dict ? PyDict_GetItemWithError(entry->tp_dict, dict_name) : nullptr;
    if (!value) {
      if (PyErr_Occurred()) throw py::error_already_set();
      continue;
    }
    if (!Py_IS_TYPE(value, &PyGetSetDescr_Type)) return true;
    py::handle descriptor(value);
    if (!py::str(descriptor.attr("__name__")).equal(py::str("__dict__"))) return true;
    py::object owner = descriptor.attr("__objclass__");
    if (owner.ptr() != reinterpret_cast<PyObject*>(entry)) return true;
  }
  return false;
}

enum class Lookup { kFound, kMissing, kUnusual };

// inspect's _check_class: the first class of the MRO whose dict holds `name`.
Lookup class_lookup(PyTypeObject* cls, PyObject* name, PyObject** found) {
  PyObject* mro = cls->tp_mro;
  if (!mro || !PyTuple_Check(mro)) return Lookup::kUnusual;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    auto* entry = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    if (shadows_dict(Py_TYPE(entry))) return Lookup::kUnusual;
    PyObject* value = entry->tp_dict ? PyDict_GetItemWithError(entry->tp_dict, name) : nullptr;
    if (value) {
      *found = value;
      return Lookup::kFound;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  return Lookup::kMissing;
}

}  // namespace

py::object getattr_static(py::handle obj, py::handle name) {
  PyTypeObject* cls = Py_TYPE(obj.ptr());
  if (PyType_Check(obj.ptr()) || !PyUnicode_Check(name.ptr()) || shadows_dict(cls)) {
    return state().getattr_static(obj, name);
  }
  PyObject* instance_value = nullptr;
  if (PyObject** dict = interpreter::dict_slot(obj.ptr()); dict && *dict && PyDict_Check(*dict)) {
    instance_value = PyDict_GetItemWithError(*dict, name.ptr());
    if (!instance_value && PyErr_Occurred()) throw py::error_already_set();
  }
  PyObject* class_value = nullptr;
  const Lookup lookup = class_lookup(cls, name.ptr(), &class_value);
  if (lookup == Lookup::kUnusual) return state().getattr_static(obj, name);
  if (instance_value && lookup == Lookup::kFound) {
    // A data descriptor of the class comes before the instance's own value.
    static PyObject* get_name = PyUnicode_InternFromString("__get__");
    static PyObject* set_name = PyUnicode_InternFromString("__set__");
    static PyObject* delete_name = PyUnicode_InternFromString("__delete__");
    PyTypeObject* kind = Py_TYPE(class_value);
    PyObject* unused = nullptr;
    const Lookup get = class_lookup(kind, get_name, &unused);
    const Lookup set = class_lookup(kind, set_name, &unused);
    const Lookup del = class_lookup(kind, delete_name, &unused);
    if (get == Lookup::kUnusual || set == Lookup::kUnusual || del == Lookup::kUnusual) {
      return state().getattr_static(obj, name);
    }
    if (get == Lookup::kFound && (set == Lookup::kFound || del == Lookup::kFound)) {
      return py::reinterpret_borrow<py::object>(class_value);
    }
  }
  if (instance_value) return py::reinterpret_borrow<py::object>(instance_value);
  if (lookup == Lookup::kFound) return py::reinterpret_borrow<py::object>(class_value);
  return state().getattr_static(obj, name);
}

py::object deepcopy(py::handle obj) { return state().deepcopy(obj); }

void group_init(py::object self, py::object name) {
  super_of(state().var_group_class, self).attr("__init__")();
  self.attr("_children") = py::list();
  self.attr("_name") = name;
  for (py::handle attr : py::list(py::module_::import("builtins").attr("dir")(self))) {
    py::object member = getattr_static(self, attr);
    if (py::isinstance(member, state().base_var_class)) {
      py::setattr(self, attr, deepcopy(member));
    }
  }
}

bool is_union(py::handle origin) {
  return origin.is(state().typing_union) || origin.is(state().union_type);
}

void group_process(py::object self) {
  py::handle typing = state().typing;
  py::list children = self.attr("_children");
  children.attr("clear")();

  py::dict flat_annotations;
  for (py::handle klass : py::type::of(self).attr("__mro__")) {
    if (has_attr(klass, "__annotations__")) {
      flat_annotations.attr("update")(klass.attr("__annotations__"));
    }
  }

  py::object root = generic_getattr(self, "_root");
  py::object parent = generic_getattr(self, "_parent");
  py::object none_type = py::type::of(py::none());
  for (py::handle name : py::list(py::module_::import("builtins").attr("dir")(self))) {
    py::object member = getattr_static(self, name);
    if (member.is(root) || member.is(parent)) continue;
    if (!py::isinstance(member, state().base_var_class)) continue;
    member.attr("_name") = name;
    member.attr("_root") = self.attr("_root");
    member.attr("_parent") = self;
    children.append(member);
    if (py::isinstance(member, state().var_group_class)) {
      member.attr("_process")();
    } else if (py::isinstance(member, state().final_var_class)) {
      py::object annotation = flat_annotations.attr("get")(name);
      py::tuple args = typing.attr("get_args")(annotation);
      // Optional[X], Union[X, None] and X | None all make an optional X.
      bool optional = false;
      if (is_union(typing.attr("get_origin")(annotation))) {
        for (py::handle arg : args) optional = optional || arg.is(none_type);
      }
      member.attr("_optional") = py::bool_(optional);
      member.attr("_type_") = optional ? py::object(args[0]) : annotation;
      member.attr("_init_value")();
    }
    member.attr("_ready") = py::bool_(true);
  }
  self.attr("_ready") = py::bool_(true);
}

py::list group_flat(py::object self) {
  py::list leaves;
  for (py::handle member : self.attr("_children")) {
    if (py::isinstance(member, state().var_group_class)) {
      for (py::handle leaf : member.attr("_flat")) leaves.append(leaf);
    } else if (py::isinstance(member, state().final_var_class)) {
      leaves.append(member);
    }
  }
  return state().sorted(leaves, py::arg("key") = state().by_fullname);
}

void group_copy_from(py::object self, py::object other) {
  py::list mine = self.attr("_children");
  py::list theirs = other.attr("_children");
  std::size_t count = std::min(mine.size(), theirs.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (py::isinstance(mine[i], state().var_group_class)) {
      mine[i].attr("copy_from")(theirs[i]);
    } else {
      mine[i].attr("_value") = theirs[i].attr("_value");
    }
  }
}

// Reading an attribute: a ready leaf gives its value; everything else comes back as it is.
py::object group_getattribute(py::object self, py::object name) {
  py::object found = generic_getattr(self, name);
  if (!is_instance_of(found, state().final_var_class) || !is_ready(found)) return found;
  return found.attr("_get_value")();
}

// Assigning an attribute: a ready leaf takes the value; an undeclared name is refused once the
// group is ready; everything else is a plain assignment.
void group_setattr(py::object self, py::object name, py::object value) {
  bool exists = true;
  if (PyObject* probe = PyObject_GetAttr(self.ptr(), name.ptr())) {
    Py_DECREF(probe);
  } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    exists = false;
  } else {
    throw py::error_already_set();
  }
  if (!exists) {
    if (truthy(py::getattr(self, "_ready", py::bool_(false)))) {
      raise(exceptions::undefined_var_error()(py::arg("parent_fullname") = self.attr("_fullname"),
                                              py::arg("var_name") = name));
    }
    generic_setattr(self, name, value);
    return;
  }
  py::object current = generic_getattr(self, name);
  if (!is_instance_of(current, state().final_var_class) || !is_ready(current)) {
    generic_setattr(self, name, value);
    return;
  }
  current.attr("_set_value")(value);
}

py::list group_errors(py::object self) {
  py::list errors;
  for (py::handle leaf : self.attr("_flat")) {
    for (py::handle error : leaf.attr("_get_errors")()) errors.append(error);
  }
  return errors;
}

void group_validate(py::object self) {
  py::list errors = self.attr("_errors");
  if (!errors.empty()) raise(exceptions::validation_errors()(errors));
}

void group_dump(py::object self, py::object path) {
  py::object file = py::module_::import("pathlib").attr("Path")(path);
  py::object parent = file.attr("parent");
  if (!truthy(parent.attr("exists")())) {
    parent.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  }
  file.attr("touch")(py::arg("exist_ok") = true);
  py::dict mapping = self.attr("_root").attr("_get_env_vars")();
  std::string text;
  bool first = true;
  for (auto [key, value] : mapping) {
    std::string name = py::str(key);
    // The file is UTF-8: a text that has no UTF-8 form (a lone surrogate from an undecodable
    // environment value) fails here with the interpreter's UnicodeEncodeError, before writing.
    py::bytes encoded = py::str(value).attr("encode")("utf-8");
    auto quoted = quote_for_settings_file(std::string(encoded));
    if (!quoted) {
      raise(exceptions::ambrel_error()("Value of \"" + name +
                                       "\" holds a line break and cannot be written to a "
                                       "settings file"));
    }
    if (!first) text += "\n";
    first = false;
    text += name + "=\"" + *quoted + "\"";
  }
  file.attr("write_text")(py::str(text), py::arg("encoding") = "utf-8",
                          py::arg("newline") = "\n");
}

}  // namespace detail

using detail::state;

py::handle base_var() { return state().base_var_class; }
py::handle final_var() { return state().final_var_class; }
py::handle var() { return state().var_class; }
py::handle computed_mixin() { return state().computed_mixin_class; }
py::handle var_group() { return state().var_group_class; }

py::object plain_fullname(py::handle member) {
  py::object parent = member.attr("_parent");
  py::object name = member.attr("_name");
  if (!truthy(parent)) return name;
  return py::str(std::string(py::str(parent.attr("_fullname"))) + "." +
                 std::string(py::str(name)));
}

std::optional<std::string> quote_for_settings_file(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\n':
      case '\r':
        return std::nullopt;
      case '\\':
      case '"':
      case '$':
      case '`':
        out += '\\';
        break;
      default:
        break;
    }
    out += c;
  }
  return out;
}

}  // namespace vessik::settings_library::vars
