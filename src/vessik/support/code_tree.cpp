#include "vessik/support/code_tree.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::support::code_tree {

namespace {

// The fields of a code object in the order of the code-object constructor.
constexpr std::array<std::string_view, 18> kCodeFields = {
    "co_argcount",  "co_posonlyargcount", "co_kwonlyargcount", "co_nlocals",
    "co_stacksize", "co_flags",           "co_code",           "co_consts",
    "co_names",     "co_varnames",        "co_filename",       "co_name",
    "co_qualname",  "co_firstlineno",     "co_linetable",      "co_exceptiontable",
    "co_freevars",  "co_cellvars"};

// The field that holds the line table; read it through co_lines(), it is not a byte-pair table.
constexpr const char* kLineTableField = "co_linetable";

// The module's Python objects, resolved when it initialises (kept for the life of the process).
struct State {
  py::handle node_class;
};
State state;

bool is_code(py::handle obj) { return PyCode_Check(obj.ptr()); }

template <typename Func>
py::object method(py::module_& m, const char* name, Func&& f) {
  return py::cpp_function(std::forward<Func>(f), py::name(name), py::is_method(m));
}

// ---- lazy walks

// Pairs (data[0], data[1]), (data[2], data[3]), ...; an odd last byte fails as indexing does.
class BytePairs {
 public:
  explicit BytePairs(py::object data) : data_(std::move(data)) {}

  py::tuple next() {
    if (index_ >= py::len(data_)) raise_error(PyExc_StopIteration);
    py::object first = data_[py::int_(index_)];
    py::object second = data_[py::int_(index_ + 1)];
    index_ += 2;
    return py::make_tuple(first, second);
  }

 private:
  py::object data_;
  std::size_t index_ = 0;
};

// Every code object nested in a code object, depth first, each after the code nested in it, and
// the code object itself last.
class NestedCode {
 public:
  explicit NestedCode(py::object code) { stack_.push_back({std::move(code), py::none(), 0}); }

  py::object next() {
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.consts.is_none()) top.consts = top.code.attr("co_consts");
      std::size_t count = py::len(top.consts);
      bool descended = false;
      while (top.index < count) {
        py::object constant = top.consts[py::int_(top.index++)];
        if (is_code(constant)) {
          stack_.push_back({std::move(constant), py::none(), 0});
          descended = true;
          break;
        }
      }
      if (descended) continue;
      py::object done = std::move(stack_.back().code);
      stack_.pop_back();
      return done;
    }
    raise_error(PyExc_StopIteration);
  }

 private:
  struct Frame {
    py::object code;
    py::object consts;
    std::size_t index;
  };
  std::vector<Frame> stack_;
};

// ---- CodeTreeNode

void node_post_init(py::object self) {
  if (self.attr("root").is_none()) self.attr("root") = self;
  self.attr("build_children")();
  self.attr("all_symbols") = self.attr("collect_all")();
  self.attr("initial_first_line") = self.attr("py_obj").attr("co_firstlineno");
}

py::object node_name(py::object self) { return self.attr("py_obj").attr("co_name"); }

py::object node_first_line(py::object self) { return self.attr("py_obj").attr("co_firstlineno"); }

py::str node_full_name(py::object self) {
  py::object parent = self.attr("parent");
  if (parent.is_none()) return py::str("");
  py::str parent_name = parent.attr("full_name");
  py::str own = self.attr("name");
  if (py::len(parent_name) == 0) return own;
  return py::str(parent_name + py::str(".") + own);
}

void node_build_children(py::object self) {
  py::object create = py::type::handle_of(self).attr("create");
  py::dict children = self.attr("children");
  py::object root = self.attr("root");
  py::object consts = self.attr("py_obj").attr("co_consts");
  for (py::handle constant : consts) {
    if (!is_code(constant)) continue;
    // An equal constant met again takes the earlier entry's place.
    children[constant] = create(constant, py::arg("parent") = self, py::arg("root") = root);
  }
}

py::dict node_collect_all(py::object self) {
  py::dict collected;
  py::dict children = self.attr("children");
  for (auto item : children) {
    py::object child = py::reinterpret_borrow<py::object>(item.second);
    py::dict below = child.attr("collect_all")();
    for (auto entry : below) collected[entry.first] = entry.second;
    collected[child.attr("py_obj")] = child;
  }
  // By first line; the sort is stable, so on one line a node's descendants stay before the node
  // and an earlier constant's subtree before a later one's.
  std::vector<std::pair<long long, std::pair<py::object, py::object>>> entries;
  for (auto entry : collected) {
    long long line = entry.first.attr("co_firstlineno").cast<long long>();
    entries.push_back({line,
                       {py::reinterpret_borrow<py::object>(entry.first),
                        py::reinterpret_borrow<py::object>(entry.second)}});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  py::dict sorted;
  for (auto& [line, entry] : entries) sorted[entry.first] = entry.second;
  return sorted;
}

py::object node_get_line_table(py::object self) {
  return self.attr("py_obj").attr(kLineTableField);
}

py::int_ node_hash(py::object self) {
  Py_hash_t hash = PyObject_Hash(self.attr("py_obj").ptr());
  if (hash == -1) throw py::error_already_set();
  return py::int_(hash);
}

py::object node_create(py::object cls, py::object py_obj, py::args args, py::kwargs kwargs) {
  py::list positional;
  positional.append(py_obj);
  for (py::handle arg : args) positional.append(arg);
  return cls(*py::tuple(positional), **kwargs);
}

}  // namespace

py::handle code_tree_node() { return state.node_class; }

py::object make_code(py::handle code, py::handle changes) {
  py::dict replacements;
  py::dict mapping = py::reinterpret_borrow<py::object>(changes);
  for (auto item : mapping) {
    std::string key = py::str(item.first);
    if (std::find(kCodeFields.begin(), kCodeFields.end(), key) == kCodeFields.end()) {
      raise_error(PyExc_ValueError, "'" + key + "' is not a code object field");
    }
    replacements[item.first] = item.second;
  }
  return code.attr("replace")(**replacements);
}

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
  code_fields.attr("__module__") = m.attr("__name__");
  m.attr("CodeFields") = code_fields;

  m.def("make_code", &make_code, py::arg("code"), py::arg("changes"),
        "A new code object: `code` with the fields named in `changes` replaced.");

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
        fields[kLineTableField] = value;
        return fields;
      },
      py::arg("value"), "The change mapping for make_code that replaces the line table alone.");

  py::object optional_any = typing.attr("Optional")[any];
  py::object dict_type = py::module_::import("builtins").attr("dict");
  py::list fields;
  fields.append(py::make_tuple("py_obj", code_type));
  fields.append(py::make_tuple("root", optional_any, field(py::arg("default") = py::none())));
  fields.append(py::make_tuple("parent", optional_any, field(py::arg("default") = py::none())));
  fields.append(
      py::make_tuple("children", dict_type,
                     field(py::arg("default_factory") = dict_type, py::arg("init") = false)));
  fields.append(
      py::make_tuple("all_symbols", dict_type,
                     field(py::arg("default_factory") = dict_type, py::arg("init") = false)));
  fields.append(py::make_tuple("initial_first_line", int_type, field(py::arg("init") = false)));
  fields.append(
      py::make_tuple("offset", int_type, field(py::arg("default") = 0, py::arg("init") = false)));

  py::object property = py::module_::import("builtins").attr("property");
  py::object classmethod = py::module_::import("builtins").attr("classmethod");
  py::dict ns;
  ns["__post_init__"] = method(m, "__post_init__", &node_post_init);
  ns["name"] = property(method(m, "name", &node_name));
  ns["get_line_table"] = method(m, "get_line_table", &node_get_line_table);
  ns["first_line"] = property(method(m, "first_line", &node_first_line));
  ns["full_name"] = property(method(m, "full_name", &node_full_name));
  ns["build_children"] = method(m, "build_children", &node_build_children);
  ns["collect_all"] = method(m, "collect_all", &node_collect_all);
  ns["__repr__"] = method(m, "__repr__", &node_full_name);
  ns["__hash__"] = method(m, "__hash__", &node_hash);
  ns["create"] = classmethod(py::cpp_function(&node_create, py::name("create"), py::scope(m)));
  ns["__doc__"] = py::str(
      "A node over one code object; its children are the code objects among its constants.");

  // Nodes compare by identity: a field-wise comparison would follow the parent and root links.
  py::dict options;
  options["eq"] = false;
  options["repr"] = false;
  state.node_class = keep(make_dataclass(m, "CodeTreeNode", fields, ns, py::tuple(), options));
}

}  // namespace vessik::support::code_tree
