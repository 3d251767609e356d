#include "vessik/source_model/assignments.h"

#include "vessik/source_model/expressions.h"
#include "vessik/source_model/source_file.h"

namespace vessik::source_model {

AssignedName::AssignedName(const std::shared_ptr<SourceModule>& module, const NodePtr& parent,
                           NodePtr target, NodePtr value)
    : NamedNode(module, parent), target(std::move(target)), value(std::move(value)) {}

void AssignedName::create_children() {
  add_child(target);
  add_child(value);
}

void AssignedName::make_key() {
  if (!dynamic_cast<SourceName*>(target.get())) return;
  key = new_key(*target->name, owner_scope()->full_name() + "." + *target->name, value->span,
                value->kind_name());
}

void AssignedName::register_key() {
  if (!key) return;
  auto owner = owner_scope();
  if (!owner->key) return;
  owner->key->add_child(key);
}

void SourceAssign::create_children() {
  for (py::handle target : ast_node.attr("targets")) bind_target(target);
}

void SourceAssign::bind_target(py::handle target_ast) {
  auto self = shared_from_this();
  NodePtr target = make_child(target_ast, self);
  target->build();
  NodePtr value = make_child(ast_node.attr("value"), self);
  value->build();
  std::vector<std::pair<NodePtr, NodePtr>> pairs;
  auto* target_tuple = dynamic_cast<SourceTuple*>(target.get());
  if (target_tuple && dynamic_cast<SourceTuple*>(value.get())) {
    for (std::size_t i = 0; i < target->children.size() && i < value->children.size(); ++i) {
      pairs.emplace_back(target->children[i], value->children[i]);
    }
  } else if (target_tuple) {
    for (const auto& element : target->children) pairs.emplace_back(element, value);
  } else {
    pairs.emplace_back(target, value);
  }
  for (auto& [bound, bound_value] : pairs) {
    auto binding = make_node<AssignedName>(module(), self, bound, bound_value);
    binding->in_main_guard = in_main_guard;
    add_child(binding);
  }
}

void SourceAnnAssign::create_children() {
  py::object value_ast = ast_node.attr("value");
  if (value_ast.is_none()) return;
  auto self = shared_from_this();
  NodePtr target = make_child(ast_node.attr("target"), self);
  NodePtr value = make_child(value_ast, self);
  auto binding = make_node<AssignedName>(module(), self, target, value);
  // Under a main guard an annotated binding is marked like a plain one.
  binding->in_main_guard = in_main_guard;
  add_child(binding);
}

void assignments::init(py::module_& m) {
  // A second initialisation puts the classes bound the first time into the new module.
  if (restore_bound_classes(m)) return;
  bind_kind<AssignedName, NamedNode>(m, "AssignedName", "AssignedName", {})
      .def_readonly("target", &AssignedName::target)
      .def_readonly("value", &AssignedName::value);
  bind_kind<SourceAssign, SyntaxNode>(m, "SourceAssign", "Assign", {"Assign"});
  bind_kind<SourceAnnAssign, SourceAssign>(m, "SourceAnnAssign", "AnnAssign", {"AnnAssign"});
}

}  // namespace vessik::source_model
