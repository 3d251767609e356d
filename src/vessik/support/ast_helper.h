// tovarin.vessik.support.ast_helper: parsing text into the interpreter's syntax trees and stamping
// a line number onto a tree.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::support::ast_helper {

namespace py = pybind11;

// The syntax tree that compile(source, filename, mode, PyCF_ONLY_AST) produces.
py::object parse_source(py::handle source, py::handle filename, py::handle mode);

// Gives every node below `node` (itself included) the line number `line`; nodes that carry a
// position are put wholly on that line (end_lineno too), their column offsets kept where they
// form a valid range on one line. Returns `node`.
py::object set_line_numbers(py::object node, py::handle line);

void init(py::module_& m);

}  // namespace vessik::support::ast_helper
