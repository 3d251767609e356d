// The classes of the settings variables and groups, and the module's initialisation; their
// methods are in vars.cpp.
#include "vessik/settings_library/vars.h"

#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/settings_library/exceptions.h"

namespace vessik::settings_library::vars {

using namespace detail;

void init(py::module_& m) {
  state().getattr_static = keep_import("inspect", "getattr_static");
  state().deepcopy = keep_import("copy", "deepcopy");
  state().typing = keep(py::module_::import("typing"));
  state().typing_union = keep_import("typing", "Union");
  state().union_type = keep_import("types", "UnionType");
  state().sorted = keep_import("builtins", "sorted");
  state().by_fullname =
      keep(py::cpp_function([](py::handle leaf) { return leaf.attr("_fullname"); }));
  py::object typing = py::module_::import("typing");
  py::object abc = py::module_::import("abc").attr("ABC");
  py::object generic = typing.attr("Generic");
  py::object var_type = typing.attr("TypeVar")("VarType", py::arg("bound") = "FinalVar");
  // A type variable takes its module from the calling frame, which here is the import machinery.
  var_type.attr("__module__") = m.attr("__name__");
  m.attr("VarType") = var_type;
  py::object generic_of_var_type = generic[var_type];

  state().base_var_class = PyClass(m, "BaseVar", py::make_tuple(abc, generic_of_var_type))
                               .annotate("_root", py::str("Optional[VarGroup]"))
                               .annotate("_parent", py::str("Optional[BaseVar]"))
                               .annotate("_name", py::str("str"))
                               .annotate("_ready", py::str("bool"))
                               .method("__init__", &base_var_init)
                               .property("_fullname", &plain_fullname)
                               .build()
                               .release();

  state().final_var_class =
      PyClass(m, "FinalVar", py::make_tuple(state().base_var_class, abc, generic_of_var_type))
          .annotate("_type_", py::str("Optional[type]"))
          .annotate("_optional", py::str("bool"))
          .annotate("_value", py::str("Optional[VarType]"))
          .method("__init__", &final_var_init)
          .abstract_method("_init_value", [](py::object) { not_implemented(); })
          .abstract_method("_get_errors", [](py::object) { return py::list(); })
          .method("__repr__", [](py::object self) { return self.attr("_fullname"); })
          .abstract_method("_get_value", [](py::object) -> py::object { not_implemented(); })
          .abstract_method(
              "_set_value", [](py::object, py::object) { not_implemented(); }, py::arg("new_value"))
          .build()
          .release();

  state().var_class =
      PyClass(m, "Var", py::make_tuple(state().final_var_class, generic_of_var_type))
          .annotate("_default", py::str("Optional[VarType]"))
          .annotate("_default_factory", py::str("Optional[Callable[[], VarType]]"))
          .method("__init__", &var_init, py::arg("default") = none(),
                  py::arg("default_factory") = none())
          .method("_init_value", &var_init_value)
          .method("_get_value", &var_get_value)
          .method("_set_value", &var_set_value, py::arg("new_value"))
          .method("_get_errors", &var_get_errors)
          .method("_from_str", &var_from_str, py::arg("env_value"))
          .build()
          .release();

  state().computed_mixin_class =
      PyClass(m, "ComputedMixin", py::make_tuple(state().var_class))
          .annotate("_fget", py::str("Optional[Callable[[VarGroup], VarType]]"))
          .annotate("_fset", py::str("Optional[Callable[[VarGroup, VarType], None]]"))
          .method("__init__", &computed_init, py::arg("fget") = none(), py::arg("fset") = none())
          .method("_init_value", &computed_init_value)
          .method("_get_value", &computed_get_value)
          .method("_set_value", &computed_set_value, py::arg("new_value"))
          .method("_get_errors", &computed_get_errors)
          .build()
          .release();

  state().var_group_class =
      PyClass(m, "VarGroup",
              py::make_tuple(
                  py::object(py::reinterpret_borrow<py::object>(state().base_var_class)[var_type])))
          .annotate("_children", py::str("List[BaseVar]"))
          .method("__init__", &group_init, py::arg("name") = "")
          .method("_process", &group_process)
          .property("_flat", &group_flat)
          .method("copy_from", &group_copy_from, py::arg("var_group"))
          .method("__setattr__", &group_setattr)
          .method("__getattribute__", &group_getattribute)
          .property("_errors", &group_errors)
          .method("_validate", &group_validate)
          .method("_dump", &group_dump, py::arg("path"))
          .build()
          .release();
}

}  // namespace vessik::settings_library::vars
