#include "vessik/support/ast_helper.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "vessik/base/engine_state.h"
#include "vessik/pyutil.h"

namespace vessik::support::ast_helper {

namespace {

// The module's Python objects, resolved when it initialises (kept for the life of the process).
struct State {
  py::handle ast_node_type;  // ast.AST
};
State& state() { return base::engine_state<State>(); }

bool is_node(py::handle obj) {
  return PyObject_IsInstance(obj.ptr(), state().ast_node_type.ptr()) == 1;
}

// The node's child nodes: every node held in one of its fields, directly or in a list.
void push_children(py::handle node, std::vector<py::object>& stack) {
  py::object fields = optional_attr(node, "_fields");
  if (!fields) return;
  for (py::handle field : fields) {
    py::object value = optional_attr(node, field);
    if (!value) continue;
    if (PyList_Check(value.ptr())) {
      for (py::handle item : value) {
        if (is_node(item)) stack.push_back(py::reinterpret_borrow<py::object>(item));
      }
    } else if (is_node(value)) {
      stack.push_back(value);
    }
  }
}

// An integer attribute of the node, or `fallback` where it is missing or not an integer.
py::object int_attr(py::handle node, const char* name, py::object fallback) {
  py::object value = optional_attr(node, name);
  return value && PyLong_Check(value.ptr()) ? value : fallback;
}

bool has_position(py::handle node) {
  py::object attributes = py::getattr(py::type::handle_of(node), "_attributes", py::tuple());
  return PySequence_Contains(attributes.ptr(), py::str("end_lineno").ptr()) == 1;
}

// Every node takes the line. A node that carries a position (statements, expressions,
// arguments, keywords, ...) is put wholly on that line: the compiler refuses one whose end lies
// before its start, so its end column is never left before its start column.
void stamp(py::handle node, py::handle line) {
  node.attr("lineno") = line;
  if (!has_position(node)) return;
  node.attr("end_lineno") = line;
  py::object col = int_attr(node, "col_offset", py::int_(0));
  py::object end_col = int_attr(node, "end_col_offset", col);
  if (PyObject_RichCompareBool(end_col.ptr(), col.ptr(), Py_LT) == 1) end_col = col;
  node.attr("col_offset") = col;
  node.attr("end_col_offset") = end_col;
}

}  // namespace

py::object parse_source(py::handle source, py::handle filename, py::handle mode) {
  // Both looked up at each call, so that the interpreter's current compile is the one used.
  py::object flag = py::module_::import("_ast").attr("PyCF_ONLY_AST");
  py::object compile = py::module_::import("builtins").attr("compile");
  return compile(source, filename, mode, flag);
}

py::object set_line_numbers(py::object node, py::handle line) {
  if (!is_node(node)) {
    raise_error(PyExc_TypeError, "set_line_numbers expects a syntax-tree node, got " +
                                     type_name(py::type::handle_of(node)));
  }
  PyObject* index = PyNumber_Index(line.ptr());
  if (!index) throw py::error_already_set();
  py::object line_number = py::reinterpret_steal<py::object>(index);

  // Walks with a stack of its own (syntax trees can be deeper than the C stack allows) and visits
  // each node once (shared nodes such as expression contexts, and hand-built trees with cycles).
  std::unordered_set<PyObject*> seen;
  std::vector<py::object> stack{node};
  while (!stack.empty()) {
    py::object current = std::move(stack.back());
    stack.pop_back();
    if (!seen.insert(current.ptr()).second) continue;
    push_children(current, stack);
    stamp(current, line_number);
  }
  return node;
}

void init(py::module_& m) {
  py::module_ ast = py::module_::import("ast");
  state().ast_node_type = keep(ast.attr("AST"));
  m.attr("ast") = ast;
  m.attr("builtins") = py::module_::import("builtins");

  m.def("parse_source", &parse_source, py::arg("source"), py::arg("filename") = "<unknown>",
        py::arg("mode") = "exec",
        "Parses the text into a syntax tree; syntax errors name `filename`.");
  m.def("set_line_numbers", &set_line_numbers, py::arg("node"), py::arg("line"),
        "Puts every node of the tree on `line` and returns the node.");
  m.def(
      "parse_statements",
      [](py::handle source) -> py::object {
        return parse_source(source, py::str("<unknown>"), py::str("exec")).attr("body");
      },
      py::arg("source"), "The top-level statements of the text.");
}

}  // namespace vessik::support::ast_helper
