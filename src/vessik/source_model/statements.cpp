/*
 * Turns Python syntax nodes into the children that each statement kind models, and binds those
 * kinds into a Python module. Each gathering method copies the relevant parts of its syntax node
 * into one flat child list, in which the blocks of a compound statement follow one another. For
 * the if kinds, gathering also counts the leading entries that stand under a main guard, and
 * making a child later reads that count, so gathering must come first. The main-guard test looks
 * up its syntax classes through a module handle stored at initialisation, which therefore has to
 * run before any such test.
 */
#include "vessik/source_model/statements.h"

#include <algorithm>
#include <cstddef>

#include "vessik/base/engine_state.h"
#include "vessik/pyutil.h"

namespace vessik::source_model {

namespace {

// The module's Python objects, resolved when it initialises.
struct State {
  py::handle ast;
};
State& state() { return base::engine_state<State>(); }

py::handle ast_class(const char* name) { return state().ast.attr(name); }

// Compares the type object itself, so an instance of a subclass of the named ast class does not
// match.
bool is_exactly(py::handle obj, const char* ast_name) {
  return reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())) == ast_class(ast_name).ptr();
}

}  // namespace

// The line number is copied here so that end_line() can answer later without touching the syntax
// node.
void SourceExpr::gather_child_nodes() {
  line_ = ast_node.attr("lineno").cast<std::int64_t>();
  child_ast_nodes.push_back(ast_node.attr("value"));
}

std::int64_t SourceExpr::end_line() const { return line_; }

void SourceReturn::gather_child_nodes() {
  py::object value = ast_node.attr("value");
  // A bare return has None as its value and gets no child.
  if (!value.is_none()) child_ast_nodes.push_back(value);
}

void SourceIf::gather_child_nodes() {
  append_all(child_ast_nodes, ast_node.attr("body"));
  // The count is taken between the two appends, so it covers the block alone. A guard with two
  // statements in its block and one in its else branch gives 2, and the third child stays
  // unmarked. Appending the else branch earlier would mark its nodes too.
  guarded_ = is_main_guard(ast_node.attr("test")) ? child_ast_nodes.size() : 0;
  append_all(child_ast_nodes, ast_node.attr("orelse"));
}

// Each type check comes before the attribute that depends on it: only a Name has an id, and only a
// Constant has a value. Any other shape of test answers false instead of raising an
// AttributeError.
bool SourceIf::is_main_guard(py::handle test) {
  if (!is_exactly(test, "Compare")) return false;
  py::object left = test.attr("left");
  if (!is_exactly(left, "Name") || utf8_text(left.attr("id")) != "__name__") return false;
  py::object ops = test.attr("ops");
  py::object comparators = test.attr("comparators");
  if (py::len(comparators) == 0 || py::len(ops) == 0) return false;
  if (!is_exactly(ops[py::int_(0)], "Eq")) return false;
  py::object right = comparators[py::int_(0)];
  if (!is_exactly(right, "Constant")) return false;
  py::object value = right.attr("value");
  // A Constant may also hold a number, bytes or None, so the value is checked to be a str before
  // its text is read.
  return PyUnicode_Check(value.ptr()) && utf8_text(value) == "__main__";
}

NodePtr SourceIf::make_child(py::handle child_ast, const NodePtr& child_parent) {
  NodePtr child = SyntaxNode::make_child(child_ast, child_parent);
  // guarded_ was counted at gathering time. The minimum keeps the end iterator inside the list
  // should it hold fewer nodes by now.
  auto guarded_end = child_ast_nodes.begin() +
                     static_cast<std::ptrdiff_t>(std::min(guarded_, child_ast_nodes.size()));
  // Nodes are matched by identity, not by equality, so only the very object gathered from the
  // guarded part gets the mark.
  if (std::any_of(child_ast_nodes.begin(), guarded_end,
                  [&](const py::object& guarded) { return guarded.is(child_ast); })) {
    child->in_main_guard = true;
  }
  return child;
}

void SourceLoop::gather_child_nodes() {
  append_all(child_ast_nodes, ast_node.attr("body"));
  append_all(child_ast_nodes, ast_node.attr("orelse"));
}

void SourceWith::gather_child_nodes() { append_all(child_ast_nodes, ast_node.attr("body")); }

// Only the case bodies are entered; the subject, the patterns and the case guards give no
// children.
void SourceMatch::gather_child_nodes() {
  for (py::handle match_case : ast_node.attr("cases")) {
    append_all(child_ast_nodes, match_case.attr("body"));
  }
}

void SourceTry::gather_child_nodes() {
  for (py::handle handler : ast_node.attr("handlers")) append_all(child_ast_nodes, handler.attr("body"));
  append_all(child_ast_nodes, ast_node.attr("body"));
  append_all(child_ast_nodes, ast_node.attr("orelse"));
  append_all(child_ast_nodes, ast_node.attr("finalbody"));
}

// The three parts are single expressions, not lists, so each is pushed by itself. Marking is left
// to the make_child() inherited from SourceIf, which reads guarded_.
void SourceIfExp::gather_child_nodes() {
  child_ast_nodes.push_back(ast_node.attr("body"));
  child_ast_nodes.push_back(ast_node.attr("test"));
  child_ast_nodes.push_back(ast_node.attr("orelse"));
  // Under a main-guard test every part of the expression counts as guarded.
  guarded_ = is_main_guard(ast_node.attr("test")) ? child_ast_nodes.size() : 0;
}

void SourceClass::gather_child_nodes() { append_all(child_ast_nodes, ast_node.attr("body")); }

SpanPtr SourceClass::new_span() { return std::make_shared<ClassSpan>(file_lines()); }

SymbolPtr SourceClass::key_of_kind(std::string key_name, std::string full, SpanPtr key_span,
                                   std::string owner) {
  return std::make_shared<ClassKey>(std::move(key_name), std::move(full), std::move(key_span),
                                    std::move(owner));
}

void statements::init(py::module_& m) {
  // Set before the early return below, because is_exactly() needs the handle also when the classes
  // are merely restored.
  state().ast = keep(py::module_::import("ast"));
  // A second initialisation puts the classes bound the first time into the new module.
  if (restore_bound_classes(m)) return;
  bind_kind<SourceExpr, SyntaxNode>(m, "SourceExpr", "Expr", {"Expr"})
      .def_property_readonly("end_line", &SourceExpr::end_line);
  bind_kind<SourceReturn, SyntaxNode>(m, "SourceReturn", "Return", {"Return"});
  bind_kind<SourceIf, SyntaxNode>(m, "SourceIf", "If", {"If"});
  // try ... except* has the same parts as try ... except.
  bind_kind<SourceTry, SyntaxNode>(m, "SourceTry", "Try", {"Try", "TryStar"});
  // Names SourceIf as its base, so it is bound after it.
  bind_kind<SourceIfExp, SourceIf>(m, "SourceIfExp", "IfExp", {"IfExp"});
  bind_kind<SourceLoop, SyntaxNode>(m, "SourceLoop", "Loop", {"For", "AsyncFor", "While"});
  bind_kind<SourceWith, SyntaxNode>(m, "SourceWith", "With", {"With", "AsyncWith"});
  bind_kind<SourceMatch, SyntaxNode>(m, "SourceMatch", "Match", {"Match"});
  auto cls = bind_kind<SourceClass, Definition>(m, "SourceClass", "Class", {"ClassDef"});
  cls.attr("keyword") = "class";
  cls.attr("SourceSpan") = span_class(SpanType::Class);
  cls.attr("NodeKey") = symbol_class(SymbolType::ClassKey);
}

}  // namespace vessik::source_model
