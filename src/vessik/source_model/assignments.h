// tovarin.vessik.source_model.assignments: assignment statements and their bindings. Each
// binding of one target to one value is an AssignedName; a binding of a plain name gets a key
// under its owner scope (the file or a class), with the value's span and kind.
#pragma once

#include <pybind11/pybind11.h>

#include "vessik/source_model/nodes.h"

namespace vessik::source_model {

class AssignedName : public NamedNode {
 public:
  AssignedName(const std::shared_ptr<SourceModule>& module, const NodePtr& parent, NodePtr target,
               NodePtr value);
  const char* kind_name() const override { return "AssignedName"; }
  void create_children() override;
  void make_key() override;
  void register_key() override;

  NodePtr target;
  NodePtr value;
};

class SourceAssign : public SyntaxNode {
 public:
  using SyntaxNode::SyntaxNode;
  const char* kind_name() const override { return "Assign"; }
  void create_children() override;
  // Makes and builds the target and value nodes and one binding per paired element.
  void bind_target(py::handle target);
};

class SourceAnnAssign : public SourceAssign {
 public:
  using SourceAssign::SourceAssign;
  const char* kind_name() const override { return "AnnAssign"; }
  void create_children() override;
};

namespace assignments {
void init(py::module_& m);
}

}  // namespace vessik::source_model
