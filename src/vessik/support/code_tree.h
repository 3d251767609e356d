// tovarin.vessik.support.code_tree: a tree view of compiled code (one node per code object, its
// children the code objects among its constants) and rebuilding code objects with new fields.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::support::code_tree {

namespace py = pybind11;

// The class CodeTreeNode, valid once the module is initialised.
py::handle code_tree_node();

// A copy of `code` with the fields named in the mapping `changes` replaced. A name that is not a
// code field raises ValueError before anything is made.
py::object make_code(py::handle code, py::handle changes);

void init(py::module_& m);

}  // namespace vessik::support::code_tree
