// The public views' data classes and the module's initialisation; their text forms are in
// public.cpp.
#include <string>
#include <string_view>
#include <vector>

#include "vessik/public_views/public_views.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::public_views {

namespace {

// Every public kind, in declaration order, with its bases (all defined above it).
struct KindRow {
  const char* name;
  // Looked up in the table while the classes are made. A base placed below its user would throw on
  // the first initialisation, and on a later one would silently give the class of the previous
  // run.
  std::vector<const char*> bases;
};

// Among several bases the more derived comes first: LambdaMethod lists Method before Function
// because Method derives from Function, and the reverse order has no valid method resolution
// order.
const std::vector<KindRow>& kind_rows() {
  static const std::vector<KindRow> rows = {
      {"Object", {}},
      {"Variable", {"Object"}},
      {"All", {"Object"}},
      {"Dictionary", {"Object"}},
      {"Import", {"Object"}},
      {"Iterable", {"Object"}},
      {"List", {"Iterable"}},
      {"Tuple", {"Iterable"}},
      {"Function", {"Object"}},
      {"DecoratedFunctionObject", {"Function"}},
      {"CachedFunction", {"Function"}},
      {"MockedFunction", {"Object"}},
      {"DecoratedFunction", {"Function"}},
      {"Lambda", {"Function"}},
      {"Container", {"Object"}},
      {"Class", {"Container"}},
      {"DataClass", {"Class"}},
      {"Method", {"Function"}},
      {"LambdaMethod", {"Method", "Function"}},
      {"PropertyMethod", {"Method"}},
      {"PropertyGet", {"PropertyMethod"}},
      {"PropertyDel", {"PropertyMethod"}},
      {"PropertySet", {"PropertyMethod"}},
      {"Property", {"Method"}},
      {"ClassMethod", {"Method"}},
      {"StaticMethod", {"Method"}},
      {"CachedStaticMethod", {"Method"}},
      {"CachedClassMethod", {"Method"}},
      {"DecoratedStaticMethod", {"Method"}},
      {"DecoratedMethodObject", {"Method"}},
      {"Enum", {"Class"}},
      {"EnumAttr", {"Object"}},
      {"Foreigner", {"Object"}},
      {"Reference", {"Object"}},
      {"Module", {"Object"}},
      {"Action", {}},
      {"Add", {"Action"}},
      {"Update", {"Action"}},
      {"Delete", {"Action"}},
      {"DeepUpdate", {"Action"}},
      {"UpdateFrame", {"Action"}},
  };
  return rows;
}

// is_method makes the function bind like a Python method. A bare built-in function in a class body
// would be called without `self`.
py::object method(py::module_& m, const char* name, py::str (*f)(py::handle)) {
  return py::cpp_function(f, py::name(name), py::is_method(m));
}

}  // namespace

void init(py::module_& m) {
  py::object typing = py::module_::import("typing");
  py::object any = typing.attr("Any");
  py::object str_type = py::module_::import("builtins").attr("str");
  py::object path_type = py::module_::import("pathlib").attr("Path");
  py::object field = py::module_::import("dataclasses").attr("field");
  py::object property = py::module_::import("builtins").attr("property");
  // The module of a view: Module or none, with Module as a forward reference by name.
  py::object optional_module =
      typing.attr("Optional")[typing.attr("ForwardRef")(py::str("Module"))];

  // Classes whose processing is deferred keep a reference to this same dict and read it at their
  // first use, so it must not change once the loop has begun.
  py::dict options;
  options["repr"] = false;  // every kind prints through the form of Object or Action
  // With eq on and frozen off, dataclasses sets __hash__ to None, which makes the views
  // unhashable.
  options["eq"] = true;

  auto& table = detail::state().kinds;
  for (const auto& row : kind_rows()) {
    std::string_view name(row.name);
    py::list fields;
    // Made anew for each row, because make_dataclass() writes the module, qualified name and
    // annotations into it.
    py::dict ns;
    // Three rows add fields of their own; the others inherit. Function, for example, takes the
    // five fields of Object in this order.
    if (name == "Object") {
      fields.append(py::make_tuple("py_obj", any));
      fields.append(py::make_tuple("module", optional_module));
      fields.append(py::make_tuple("name", str_type));
      fields.append(py::make_tuple("fullname", str_type));
      fields.append(py::make_tuple("namespace", str_type));
      ns["__repr__"] = method(m, "__repr__", &detail::object_repr);
      ns["__doc__"] = py::str("The public view of one node of the object tree.");
    } else if (name == "Module") {
      // `module` keeps its place but is no constructor argument; `path` comes last.
      fields.append(
          py::make_tuple("module", optional_module,
                         field(py::arg("default") = py::none(), py::arg("init") = false)));
      // A redeclared field keeps its inherited position, so the constructor takes py_obj, name,
      // fullname, namespace, path. Leaving `module` out of it lets fields without a default follow
      // one that has a default.
      fields.append(py::make_tuple("path", path_type));
      ns["__doc__"] = py::str("The public view of a module.");
    } else if (name == "Action") {
      fields.append(py::make_tuple("obj", typing.attr("ForwardRef")(py::str("Object"))));
      // Without an annotation this is no field: it is neither compared nor passed to the
      // constructor. An Update instance answers "Update", which action_repr() prints.
      ns["name"] = property(
          py::cpp_function([](py::handle self) { return py::type::of(self).attr("__name__"); },
                           py::name("name"), py::is_method(m)));
      ns["__repr__"] = method(m, "__repr__", &detail::action_repr);
      ns["__doc__"] = py::str("The public view of one action of a reload.");
    }
    py::tuple bases(row.bases.size());
    // On a repeated initialisation the base's row has already replaced its entry, so new classes
    // derive from new bases.
    for (std::size_t i = 0; i < row.bases.size(); ++i) bases[i] = table.at(row.bases[i]);
    py::object cls = make_dataclass(m, row.name, fields, ns, bases, options);
    auto it = table.find(name);
    // The table owns one reference to each class. The old one is given up here, and release()
    // below hands over the new one.
    if (it != table.end()) it->second.dec_ref();
    table[std::string(name)] = cls.release();
  }
}

}  // namespace vessik::public_views
