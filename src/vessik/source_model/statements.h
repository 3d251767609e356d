// tovarin.vessik.source_model.statements: the statement kinds that hold further statements or
// expressions (expression statement, return, if, try, for and while loops, with, match,
// conditional expression) and the class node. The blocks of compound statements are entered
// alike, so that a definition in any of them has its key. The if kinds mark the nodes below a
// main guard (`if __name__ == "__main__":`).
#pragma once

#include <pybind11/pybind11.h>

#include "vessik/source_model/nodes.h"

namespace vessik::source_model {

class SourceExpr : public SyntaxNode {
 public:
  using SyntaxNode::SyntaxNode;
  const char* kind_name() const override { return "Expr"; }
  void gather_child_nodes() override;
  // The statement's first line, also for a statement over several lines.
  std::int64_t end_line() const;

 private:
  std::int64_t line_ = 0;  // read when the children are gathered (the syntax tree may go)
};

class SourceReturn : public SyntaxNode {
 public:
  using SyntaxNode::SyntaxNode;
  const char* kind_name() const override { return "Return"; }
  void gather_child_nodes() override;
};

// An if statement: its block and its else branch (elif included), not the test. Only the
// block's nodes stand under a main guard.
class SourceIf : public SyntaxNode {
 public:
  using SyntaxNode::SyntaxNode;
  const char* kind_name() const override { return "If"; }
  void gather_child_nodes() override;
  // Marks the child of the block when this node's test is a main guard.
  NodePtr make_child(py::handle ast_node, const NodePtr& parent) override;
  // `__name__ == "__main__"` (the name on the left, the text on the right, equality only).
  static bool is_main_guard(py::handle test);

 protected:
  // How many of the first child syntax nodes stand under a main guard (the block's, when the
  // test is one; none otherwise), told once when the children are gathered.
  std::size_t guarded_ = 0;
};

// A for or while loop (also `async for`): its block and its else branch.
class SourceLoop : public SyntaxNode {
 public:
  using SyntaxNode::SyntaxNode;
  const char* kind_name() const override { return "Loop"; }
  void gather_child_nodes() override;
};

// A with statement (also `async with`): its block.
class SourceWith : public SyntaxNode {
 public:
  using SyntaxNode::SyntaxNode;
  const char* kind_name() const override { return "With"; }
  void gather_child_nodes() override;
};

// A match statement: the blocks of its cases.
class SourceMatch : public SyntaxNode {
 public:
  using SyntaxNode::SyntaxNode;
  const char* kind_name() const override { return "Match"; }
  void gather_child_nodes() override;
};

// A try statement (also `try ... except*`): the handlers' blocks, then the try, else and
// finally blocks.
class SourceTry : public SyntaxNode {
 public:
  using SyntaxNode::SyntaxNode;
  const char* kind_name() const override { return "Try"; }
  void gather_child_nodes() override;
};

class SourceIfExp : public SourceIf {
 public:
  using SourceIf::SourceIf;
  const char* kind_name() const override { return "IfExp"; }
  void gather_child_nodes() override;
};

class SourceClass : public Definition {
 public:
  using Definition::Definition;
  const char* kind_name() const override { return "Class"; }
  const char* keyword() const override { return "class"; }
  bool is_scope_stop() const override { return true; }
  void gather_child_nodes() override;
  SpanPtr new_span() override;
  SymbolPtr key_of_kind(std::string name, std::string full_name, SpanPtr span,
                        std::string owner) override;
};

namespace statements {
void init(py::module_& m);
}

}  // namespace vessik::source_model
