// tovarin.vessik.source_model.nodes: the node base classes of the source model, scope nodes,
// decorated definitions and function nodes, the two fallback kinds and the kind registry.
//
// A node stands for one piece of a parsed file. The tree grows by build(): each node lists the
// syntax-tree nodes it models below itself, makes a node of the registered kind for each, and
// every named node makes its identity key and enters it under the key of its owner scope. Nodes
// are made through make_node(), which runs the post-construction step once the object is
// complete, so that it dispatches to the most derived kind.
//
// Nodes hold syntax-tree objects of the interpreter: create, use and drop them with the GIL held.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "vessik/pyclass.h"
#include "vessik/source_model/symbols.h"

namespace vessik::source_model {

class SourceModule;
class BaseAstNode;
using NodePtr = std::shared_ptr<BaseAstNode>;
using Kinds = std::vector<std::type_index>;

// The abstract root of every node.
class BaseAstNode : public std::enable_shared_from_this<BaseAstNode> {
 public:
  BaseAstNode(const std::shared_ptr<SourceModule>& module, const NodePtr& parent);
  virtual ~BaseAstNode() = default;
  BaseAstNode(const BaseAstNode&) = delete;
  BaseAstNode& operator=(const BaseAstNode&) = delete;

  virtual const char* kind_name() const = 0;
  // What the node is: it owns a key; its name is part of the full names below it; it stands
  // for one syntax-tree node; the owner-scope search stops at it; it is a function node.
  virtual bool is_named() const { return false; }
  virtual bool is_name_carrier() const { return false; }
  virtual bool is_syntax() const { return false; }
  virtual bool is_scope_stop() const { return false; }
  virtual bool is_function() const { return false; }
  // Every node counts as present but the placeholder.
  virtual bool present() const { return true; }

  // The post-construction step: the span, then its set-up.
  virtual void post_init();
  virtual SpanPtr new_span();
  virtual void init_span() {}
  virtual void create_children() {}
  // Run by every build(): named nodes make and register their key once.
  virtual void on_built();
  virtual void make_key() {}
  virtual void register_key();
  // The second pass over the finished tree.
  virtual void resolve();
  // A key of this kind's own key type, with the node's main-guard mark.
  SymbolPtr new_key(std::string name, std::string full_name, SpanPtr span, std::string owner);
  virtual SymbolPtr key_of_kind(std::string name, std::string full_name, SpanPtr span,
                                std::string owner);

  // Creates the children once (not inside a function), then builds the children; with `kinds`
  // only the children of exactly those classes, each with its whole subtree.
  void build(const Kinds* kinds = nullptr);
  bool is_fully_built() const;
  bool is_in_function() const;
  // The dotted path of the name carriers from the outermost to this node.
  std::string full_name() const;
  // What this node adds to full names (its name; the file node its module name).
  virtual std::string name_contribution() const { return name.value_or(""); }
  // The scope under whose key this node's key is entered.
  NodePtr owner_scope() const;
  void add_child(const NodePtr& child, bool at_start = false);

  std::shared_ptr<SourceModule> module() const;
  NodePtr parent() const { return parent_.lock(); }
  // The file's lines, shared by every span of the file.
  LinesPtr file_lines() const;

  std::vector<NodePtr> children;
  bool in_main_guard = false;
  SpanPtr span;
  bool built = false;
  SymbolPtr key;                    // named nodes only
  std::optional<std::string> name;  // name carriers only, once their kind sets it

 protected:
  std::weak_ptr<SourceModule> module_;
  std::weak_ptr<BaseAstNode> parent_;
};

// Constructs a node and runs its post-construction step.
template <typename T, typename... Args>
std::shared_ptr<T> make_node(Args&&... args) {
  auto node = std::make_shared<T>(std::forward<Args>(args)...);
  node->post_init();
  return node;
}

// A node that owns an identity key but stands for no single syntax-tree node.
class NamedNode : public BaseAstNode {
 public:
  using BaseAstNode::BaseAstNode;
  bool is_named() const override { return true; }
};

// A node that stands for exactly one syntax-tree node.
class SyntaxNode : public BaseAstNode {
 public:
  SyntaxNode(const std::shared_ptr<SourceModule>& module, py::object ast_node,
             const NodePtr& parent);
  bool is_syntax() const override { return true; }

  void post_init() override;
  void init_span() override { set_first_line(); }
  virtual void gather_child_nodes() {}
  virtual void set_first_line();
  // A node of the registered kind for `ast_node`, with the main-guard mark of this node.
  virtual NodePtr make_child(py::handle ast_node, const NodePtr& parent);
  void create_children() override;

  // The line of a syntax-tree node; none when it has no line.
  static std::optional<std::int64_t> line_of(py::handle ast_node);

  py::object ast_node;
  std::vector<py::object> child_ast_nodes;
};

// The fallback kind for syntax-tree classes without a kind of their own: a leaf.
class UnknownSyntax : public SyntaxNode {
 public:
  using SyntaxNode::SyntaxNode;
  const char* kind_name() const override { return "UnknownSyntax"; }
  void set_first_line() override;
  void register_key() override {}
};

// A placeholder that counts as absent everywhere.
class UnknownNode : public BaseAstNode {
 public:
  using BaseAstNode::BaseAstNode;
  const char* kind_name() const override { return "UnknownNode"; }
  bool present() const override { return false; }
};

// A definition that opens a block: its exact line layout, its name and its key.
class ScopeNode : public SyntaxNode {
 public:
  using SyntaxNode::SyntaxNode;
  bool is_named() const override { return true; }
  bool is_name_carrier() const override { return true; }
  virtual const char* keyword() const = 0;

  void post_init() override;
  SpanPtr new_span() override;
  void init_span() override;
  void set_end_line();
  void find_header_line();
  void scan_header();
  void build_line_ranges();
  void set_one_line();
  void set_indents();
  void make_key() override;
  SymbolPtr key_of_kind(std::string name, std::string full_name, SpanPtr span,
                        std::string owner) override;

  ScopeSpan& scope_span() const { return static_cast<ScopeSpan&>(*span); }
};

// A decorated definition: one node per decorator expression, and the first decorator's line as
// the definition's first line.
class Definition : public ScopeNode {
 public:
  using ScopeNode::ScopeNode;
  void post_init() override;
  SpanPtr new_span() override;
  void set_first_line() override;
  void collect_decorators();
  SymbolPtr key_of_kind(std::string name, std::string full_name, SpanPtr span,
                        std::string owner) override;

  std::vector<NodePtr> decorators;
  // The name of each decorator: its dotted name, or its source text when it has none.
  std::vector<std::string> decorator_names;
};

// A function definition (`def` or `async def`).
class SourceFunction : public Definition {
 public:
  static constexpr const char* kPropertyKind = "Property";

  using Definition::Definition;
  const char* kind_name() const override { return "Function"; }
  const char* keyword() const override { return "def"; }
  bool is_scope_stop() const override { return true; }
  bool is_function() const override { return true; }

  void gather_child_nodes() override;
  SpanPtr new_span() override;
  void init_span() override;
  void collect_signature();
  void make_key() override;
  // Enters this accessor's key under the property symbol named like the function.
  void property_symbol(const char* accessor);
  void register_key() override {}
  SymbolPtr key_of_kind(std::string name, std::string full_name, SpanPtr span,
                        std::string owner) override;

  FunctionSpan& function_span() const { return static_cast<FunctionSpan&>(*span); }
};

// The kind registry: the node kind for each syntax-tree class, looked up by exact class.
struct KindInfo {
  std::type_index type;
  py::handle py_class;
  NodePtr (*make)(const std::shared_ptr<SourceModule>& module, py::handle ast_node,
                  const NodePtr& parent);
};

// Enters a kind under the `ast` classes of the given names; a later kind takes over an entry.
void register_kind(const std::vector<std::string>& ast_names, const KindInfo& info);
// The registered kind for the exact class of `ast_node`, else UnknownSyntax.
const KindInfo& child_class_for(py::handle ast_node);
// syntax-tree class -> kind class, in the order the entries were made.
py::dict syntax_node_registry();
// The C++ class of a bound kind class; none when it is not one.
std::optional<std::type_index> kind_type_of(py::handle py_class);
// Kinds from a Python list of kind classes.
Kinds kinds_from(py::handle classes);

[[noreturn]] void check_failed(const char* what);

// The Python class of a kind, bound once, with its class-level constants; entered in the kind
// registry under `ast_names` unless that list is empty.
template <typename T>
NodePtr make_kind(const std::shared_ptr<SourceModule>& module, py::handle ast_node,
                  const NodePtr& parent) {
  if constexpr (std::is_constructible_v<T, const std::shared_ptr<SourceModule>&, py::object,
                                         const NodePtr&>) {
    return make_node<T>(module, py::reinterpret_borrow<py::object>(ast_node), parent);
  } else {
    check_failed("this kind is not made from a syntax-tree node");
  }
}
void describe_kind(py::handle py_class, std::type_index type, const char* kind_name,
                   const std::vector<std::string>& ast_names);

// Binds a concrete kind as a Python class and enters it in the kind registry.
template <typename T, typename Base>
py::class_<T, Base, std::shared_ptr<T>> bind_kind(py::module_& m, const char* py_name,
                                                  const char* kind,
                                                  const std::vector<std::string>& ast_names) {
  py::class_<T, Base, std::shared_ptr<T>> cls(m, py_name);
  record_bound_class(cls);
  describe_kind(cls, typeid(T), kind, ast_names);
  if (!ast_names.empty()) register_kind(ast_names, {typeid(T), cls, &make_kind<T>});
  return cls;
}

// The error of import linking (a class of the module nodes).
py::handle source_model_error();

// An internal check of the source model failed.
[[noreturn]] void check_failed(const char* what);

namespace nodes {
void init(py::module_& m);
}

}  // namespace vessik::source_model
