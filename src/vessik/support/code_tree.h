// tovarin.vessik.support.code_tree: a tree view of compiled code (one node per code object, its
// children the code objects among its constants) and rebuilding code objects with new fields.
//
// `CodeTreeNode` stays a Python data class: Python code derives data classes from it (a derived
// class decides the class of every child through `create`), and frame reloading's
// `InjectedCodeTree` is one. Its operations are the functions of `node_ops`; the bindings are in
// code_tree_bind.cpp.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

namespace vessik::support::code_tree {

namespace py = pybind11;

// The fields of a code object in the order of the code-object constructor.
inline constexpr std::array<std::string_view, 18> kCodeFields = {
    "co_argcount",  "co_posonlyargcount", "co_kwonlyargcount", "co_nlocals",
    "co_stacksize", "co_flags",           "co_code",           "co_consts",
    "co_names",     "co_varnames",        "co_filename",       "co_name",
    "co_qualname",  "co_firstlineno",     "co_linetable",      "co_exceptiontable",
    "co_freevars",  "co_cellvars"};

// The field that holds the line table; read it through co_lines(), it is not a byte-pair table.
inline constexpr const char* kLineTableField = "co_linetable";

// The class CodeTreeNode, valid once the module is initialised.
py::handle code_tree_node();

// A copy of `code` with the fields named in the mapping `changes` replaced. A name that is not a
// code field raises ValueError before anything is made.
py::object make_code(py::handle code, py::handle changes);

// ---- lazy walks

// Pairs (data[0], data[1]), (data[2], data[3]), ...; an odd last byte fails as indexing does.
class BytePairs {
 public:
  explicit BytePairs(py::object data);
  py::tuple next();

 private:
  py::object data_;
  std::size_t index_ = 0;
};

// Every code object nested in a code object, depth first, each after the code nested in it, and
// the code object itself last.
class NestedCode {
 public:
  explicit NestedCode(py::object code);
  py::object next();

 private:
  struct Frame {
    py::object code;
    py::object consts;
    std::size_t index;
  };
  std::vector<Frame> stack_;
};

// The operations of CodeTreeNode (code_tree_bind.cpp makes them its methods).
namespace node_ops {
// Links the root, builds the children and collects every descendant.
void post_init(py::object self);
py::object name(py::object self);
py::object first_line(py::object self);
// The dotted name below the module ("" for the module's own node).
py::str full_name(py::object self);
// A node for each code object among the constants, made by the class's `create`.
void build_children(py::object self);
// Every descendant by its code object, ordered by first line.
py::dict collect_all(py::object self);
py::object get_line_table(py::object self);
py::int_ hash(py::object self);
// The classmethod `create`: a node of class `cls` over `py_obj`.
py::object create(py::object cls, py::object py_obj, py::args args, py::kwargs kwargs);
}  // namespace node_ops

namespace detail {
// The module's classes, set by its initialisation.
struct State {
  py::handle node_class;
};
State& state();
}  // namespace detail

void init(py::module_& m);

}  // namespace vessik::support::code_tree
