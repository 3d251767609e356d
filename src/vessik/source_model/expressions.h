// tovarin.vessik.source_model.expressions: the expression kinds. Names, calls and attributes
// carry a (dotted) name; attributes record the dotted uses of imported modules in the resolve
// pass; literals, subscripts and operators let the walk reach their operands; dictionary, list
// and tuple displays are owner scopes; a lambda's span carries its source text.
#pragma once

#include <pybind11/pybind11.h>

#include "vessik/source_model/nodes.h"

namespace vessik::source_model {

// The abstract base of the name-carrying expressions.
class NameExpr : public SyntaxNode {
 public:
  using SyntaxNode::SyntaxNode;
  bool is_name_carrier() const override { return true; }
};

class SourceName : public NameExpr {
 public:
  using NameExpr::NameExpr;
  const char* kind_name() const override { return "Name"; }
  void post_init() override;
};

// A call, named by its called expression; a call of something without a name is named "".
class SourceCall : public NameExpr {
 public:
  using NameExpr::NameExpr;
  const char* kind_name() const override { return "Call"; }
  void post_init() override;
  void gather_child_nodes() override;
};

class SourceAttribute : public NameExpr {
 public:
  using NameExpr::NameExpr;
  const char* kind_name() const override { return "Attribute"; }
  void post_init() override;
  // Records the dotted name's uses of the file's symbols (or of a parsed module) as imports.
  void resolve() override;

  NodePtr value_node;
  std::string attr;
};

class SourceConstant : public SyntaxNode {
 public:
  using SyntaxNode::SyntaxNode;
  const char* kind_name() const override { return "Constant"; }
  void post_init() override;
  py::object value;
};

class SourceSubscript : public SyntaxNode {
 public:
  using SyntaxNode::SyntaxNode;
  const char* kind_name() const override { return "Subscript"; }
  void gather_child_nodes() override;
};

class SourceBinOp : public SyntaxNode {
 public:
  using SyntaxNode::SyntaxNode;
  const char* kind_name() const override { return "BinOp"; }
  void gather_child_nodes() override;
};

class SourceBoolOp : public SyntaxNode {
 public:
  using SyntaxNode::SyntaxNode;
  const char* kind_name() const override { return "BoolOp"; }
  void gather_child_nodes() override;
};

class SourceUnaryOp : public SyntaxNode {
 public:
  using SyntaxNode::SyntaxNode;
  const char* kind_name() const override { return "UnaryOp"; }
  void gather_child_nodes() override;
};

// A dict display: a named node that never makes a key; its keys (not the ** entries), then its
// values.
class SourceDict : public SyntaxNode {
 public:
  using SyntaxNode::SyntaxNode;
  const char* kind_name() const override { return "Dict"; }
  bool is_named() const override { return true; }
  bool is_scope_stop() const override { return true; }
  void gather_child_nodes() override;
};

class SourceList : public SyntaxNode {
 public:
  using SyntaxNode::SyntaxNode;
  const char* kind_name() const override { return "List"; }
  bool is_scope_stop() const override { return true; }
  void create_children() override;
};

class SourceTuple : public SourceList {
 public:
  using SourceList::SourceList;
  const char* kind_name() const override { return "Tuple"; }
  void gather_child_nodes() override;
};

class SourceLambda : public SyntaxNode {
 public:
  using SyntaxNode::SyntaxNode;
  const char* kind_name() const override { return "Lambda"; }
  SpanPtr new_span() override;
  void init_span() override;
  void extract_source();
  void extract_body();
  LambdaSpan& lambda_span() const { return static_cast<LambdaSpan&>(*span); }
};

namespace expressions {
void init(py::module_& m);
}

}  // namespace vessik::source_model
