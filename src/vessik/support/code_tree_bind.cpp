// The Python classes and functions of tovarin.vessik.support.code_tree.
#include <string_view>
#include <utility>

#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/support/code_tree.h"

namespace vessik::support::code_tree {

namespace {

// Makes a C++ function usable as a method in a class namespace. A bare built-in function does not
// bind self when looked up on an instance; py::is_method has pybind11 wrap it in an object that
// does. The module serves as the scope because the class does not exist yet.
template <typename Func>
py::object method(py::module_& m, const char* name, Func&& f) {
  return py::cpp_function(std::forward<Func>(f), py::name(name), py::is_method(m));
}

}  // namespace

// Fills the module in dependency order: the field tables first, then the free functions and
// iterators, and last the node data class, which is assembled from a field list, a namespace of
// methods and an options dict. Until the last statement has run, code_tree_node() has no class to
// give.
void init(py::module_& m) {
  py::object typing = py::module_::import("typing");
  py::object types = py::module_::import("types");
  py::object dataclasses = py::module_::import("dataclasses");
  py::object field = dataclasses.attr("field");
  py::object any = typing.attr("Any");
  py::object code_type = types.attr("CodeType");

  py::list fields_list;
  py::dict field_types;
  py::object int_type = py::module_::import("builtins").attr("int");
  py::object bytes_type = py::module_::import("builtins").attr("bytes");
  py::object str_type = py::module_::import("builtins").attr("str");
  py::object tuple_type = py::module_::import("builtins").attr("tuple");
  for (auto name : kCodeFields) {
    py::str text(name.data(), name.size());
    fields_list.append(text);
    // Int unless one of the lists below names the field: co_flags stays int, co_code becomes
    // bytes, co_name str and co_names tuple.
    py::object type = int_type;
    if (name == "co_code" || name == "co_linetable" || name == "co_exceptiontable") {
      type = bytes_type;
    } else if (name == "co_filename" || name == "co_name" || name == "co_qualname") {
      type = str_type;
    } else if (name == "co_consts" || name == "co_names" || name == "co_varnames" ||
               name == "co_freevars" || name == "co_cellvars") {
      type = tuple_type;
    }
    field_types[text] = type;
  }
  m.attr("CODE_FIELDS") = fields_list;
  m.attr("LINE_TABLE_FIELD") = kLineTableField;
  // Callers fill only the fields they change.
  py::object code_fields =
      typing.attr("TypedDict")("CodeFields", field_types, py::arg("total") = false);
  // TypedDict takes the module name from the calling Python frame, and this C++ code has no frame
  // of its own, so the name is set by hand.
  code_fields.attr("__module__") = m.attr("__name__");
  m.attr("CodeFields") = code_fields;

  m.def("make_code", &make_code, py::arg("code"), py::arg("changes"),
        "A new code object: `code` with the fields named in `changes` replaced.");

  // pybind11 refuses to register a C++ type twice, so a repeated init skips the class. The
  // condition covers just the class_ statement; the function after it is defined each time.
  if (!already_bound<BytePairs>(m, "_BytePairs"))
  py::class_<BytePairs>(m, "_BytePairs")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &BytePairs::next);
  m.def(
      "iter_byte_pairs", [](py::object data) { return BytePairs(std::move(data)); },
      py::arg("data"), "The bytes of `data` two by two, as pairs of integers.");

  if (!already_bound<NestedCode>(m, "_NestedCode"))
  py::class_<NestedCode>(m, "_NestedCode")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &NestedCode::next);
  m.def(
      "iter_nested_code", [](py::object code) { return NestedCode(std::move(code)); },
      py::arg("code"), "Every code object nested in `code`, depth first, then `code` itself.");

  m.def(
      "get_line_table", [](py::object code) -> py::object { return code.attr(kLineTableField); },
      py::arg("code"), "The line-table bytes of the code object.");
  m.def(
      "line_table_fields",
      [](py::object value) {
        py::dict fields;
        // For a value b this gives {"co_linetable": b}, a key that passes the field check in
        // make_code.
        fields[kLineTableField] = value;
        return fields;
      },
      py::arg("value"), "The change mapping for make_code that replaces the line table alone.");

  py::object optional_any = typing.attr("Optional")[any];
  py::object dict_type = py::module_::import("builtins").attr("dict");
  py::list fields;
  // The order here is the constructor's order: py_obj has no default and must precede root and
  // parent, which do.
  fields.append(py::make_tuple("py_obj", code_type));
  fields.append(py::make_tuple("root", optional_any, field(py::arg("default") = py::none())));
  fields.append(py::make_tuple("parent", optional_any, field(py::arg("default") = py::none())));
  // A factory gives each node its own dict; data classes reject a shared dict as a default.
  fields.append(
      py::make_tuple("children", dict_type,
                     field(py::arg("default_factory") = dict_type, py::arg("init") = false)));
  fields.append(
      py::make_tuple("all_symbols", dict_type,
                     field(py::arg("default_factory") = dict_type, py::arg("init") = false)));
  // May lack a default after fields that have one because it is not a constructor argument. It is
  // unset until post_init assigns it, after the children are built.
  fields.append(py::make_tuple("initial_first_line", int_type, field(py::arg("init") = false)));
  fields.append(
      py::make_tuple("offset", int_type, field(py::arg("default") = 0, py::arg("init") = false)));

  py::object property = py::module_::import("builtins").attr("property");
  py::object classmethod = py::module_::import("builtins").attr("classmethod");
  py::dict ns;
  // The generated __init__ calls this once the fields are assigned, which is what starts the
  // building of the tree.
  ns["__post_init__"] = method(m, "__post_init__", &node_ops::post_init);
  ns["name"] = property(method(m, "name", &node_ops::name));
  ns["get_line_table"] = method(m, "get_line_table", &node_ops::get_line_table);
  ns["first_line"] = property(method(m, "first_line", &node_ops::first_line));
  ns["full_name"] = property(method(m, "full_name", &node_ops::full_name));
  ns["build_children"] = method(m, "build_children", &node_ops::build_children);
  ns["collect_all"] = method(m, "collect_all", &node_ops::collect_all);
  // The representation is the dotted name, so a root node shows as an empty text.
  ns["__repr__"] = method(m, "__repr__", &node_ops::full_name);
  // Hashing follows the code object while equality stays by identity, so two nodes over equal code
  // hash alike yet remain separate dict keys.
  ns["__hash__"] = method(m, "__hash__", &node_ops::hash);
  // Made without is_method, since classmethod itself passes the class as the first argument.
  ns["create"] = classmethod(py::cpp_function(&node_ops::create, py::name("create"), py::scope(m)));
  ns["__doc__"] = py::str(
      "A node over one code object; its children are the code objects among its constants.");

  // Nodes compare by identity: a field-wise comparison would follow the parent and root links.
  py::dict options;
  options["eq"] = false;
  options["repr"] = false;
  // The state stores a plain handle, which owns no reference, so the class must be kept alive
  // elsewhere.
  detail::state().node_class =
      keep(make_dataclass(m, "CodeTreeNode", fields, ns, py::tuple(), options));
}

}  // namespace vessik::support::code_tree
