/*
 * Turns Python ast objects for expressions into nodes of the source model. The post_init methods
 * read a node's name or value from its ast_node, while the gather_child_nodes methods push the
 * operands that become its children. Names are built from the inside out: an attribute or a call
 * makes a child for its inner expression and takes over that child's name. The later resolve pass
 * matches finished attribute names against the file's symbols to record imports, and a lambda
 * fills its span with source text in two ordered steps.
 */
#include "vessik/source_model/expressions.h"

#include "vessik/base/engine_state.h"
#include "vessik/diagnostics/log.h"
#include "vessik/pyutil.h"
#include "vessik/source_model/registry.h"
#include "vessik/source_model/source_file.h"
#include "vessik/support/names_and_paths.h"
#include "vessik/support/source_text.h"

namespace vessik::source_model {

namespace {

// The module's Python objects, resolved when it initialises.
struct State {
  // A py::handle owns no reference, so the function has to be kept alive elsewhere for as long as
  // lambdas are read.
  py::handle getblock;  // inspect.getblock
};
State& state() { return base::engine_state<State>(); }

}  // namespace

namespace {

// The name of a carrier, "" when it has none.
std::string name_or_empty(const NodePtr& node) {
  // A null node and a node that carries no name give the same empty result, so callers need only
  // one test.
  if (!node || !node->is_name_carrier()) return "";
  return node->name.value_or("");
}

}  // namespace

void SourceName::post_init() {
  SyntaxNode::post_init();
  name = utf8_text(ast_node.attr("id"));
}

// The name is set before the base post_init runs. For `a.b(x)` the called node is named `a.b`, and
// the call takes that name.
void SourceCall::post_init() {
  NodePtr called = make_child(ast_node.attr("func"), shared_from_this());
  name = name_or_empty(called);
  SyntaxNode::post_init();
}

void SourceCall::gather_child_nodes() {
  child_ast_nodes.push_back(ast_node.attr("func"));
  append_all(child_ast_nodes, ast_node.attr("args"));
}

void SourceAttribute::post_init() {
  SyntaxNode::post_init();
  attr = utf8_text(ast_node.attr("attr"));
  value_node = make_child(ast_node.attr("value"), shared_from_this());
  // Only a chain of names has a dotted name: an attribute of a subscript, a literal or a call
  // of something nameless is named "".
  std::string base = name_or_empty(value_node);
  // For `a.b.c` the value node already carries `a.b`, so the result is `a.b.c`. An empty base must
  // stay empty, or the name would start with a dot.
  name = base.empty() ? std::string() : base + "." + attr;
}

// Looks up the first part of the name among the file's own symbols, then among the modules, and
// replaces it with the original full name of what it found. Names inside functions and names with
// an unknown first part record nothing.
void SourceAttribute::resolve() {
  SyntaxNode::resolve();
  if (!name || name->empty() || is_in_function()) return;
  auto file = module();
  auto parts = support::runtime_utils::split_dotted(*name);
  SymbolPtr table = file->lookup_key();
  SymbolPtr symbol = table ? table->lookup(parts.front()) : nullptr;
  if (!symbol) symbol = file->read_key_for_module(parts.front());
  if (!symbol) return;
  std::string full = symbol->original_full_name;
  // Each longer prefix is recorded. If `m` stands for `pkg.mod`, then `m.f.g` adds `pkg.mod.f` and
  // `pkg.mod.f.g`, but not `pkg.mod` itself.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    full += "." + parts[i];
    file->add_import(full);
  }
}

void SourceConstant::post_init() {
  SyntaxNode::post_init();
  value = ast_node.attr("value");
}

void SourceSubscript::gather_child_nodes() {
  child_ast_nodes.push_back(ast_node.attr("value"));
  child_ast_nodes.push_back(ast_node.attr("slice"));
}

void SourceBinOp::gather_child_nodes() {
  child_ast_nodes.push_back(ast_node.attr("left"));
  child_ast_nodes.push_back(ast_node.attr("right"));
}

void SourceBoolOp::gather_child_nodes() { append_all(child_ast_nodes, ast_node.attr("values")); }

void SourceUnaryOp::gather_child_nodes() { child_ast_nodes.push_back(ast_node.attr("operand")); }

void SourceDict::gather_child_nodes() {
  for (py::handle dict_key : ast_node.attr("keys")) {
    // A `**` entry has None in place of a key; its mapping is still gathered with the values.
    if (!dict_key.is_none()) child_ast_nodes.push_back(py::reinterpret_borrow<py::object>(dict_key));
  }
  append_all(child_ast_nodes, ast_node.attr("values"));
}

void SourceList::create_children() {
  auto self = shared_from_this();
  for (py::handle element : ast_node.attr("elts")) add_child(make_child(element, self));
}

void SourceTuple::gather_child_nodes() { append_all(child_ast_nodes, ast_node.attr("elts")); }

// lambda_span() casts the span without a check, so this must stay a LambdaSpan.
SpanPtr SourceLambda::new_span() { return std::make_shared<LambdaSpan>(file_lines()); }

// The order matters: extract_source starts from the span's first line, and extract_body
// dereferences the source that extract_source sets.
void SourceLambda::init_span() {
  SyntaxNode::init_span();
  extract_source();
  extract_body();
}

void SourceLambda::extract_source() {
  auto& s = lambda_span();
  const auto& lines = s.line_list();
  const std::int64_t first = s.first();
  py::list tail;
  for (std::size_t i = static_cast<std::size_t>(std::max<std::int64_t>(first - 1, 0));
       i < lines.size(); ++i) {
    tail.append(text_of_utf8(lines[i]));
  }
  std::string joined;
  try {
    for (py::handle line : state().getblock(tail)) joined += utf8_text(line);
  } catch (py::error_already_set& error) {
    // KeyboardInterrupt and SystemExit do not derive from Exception and pass on to the caller.
    if (!error.matches(PyExc_Exception)) throw;
    // The block finder's tokenizer gave up: the lambda's own lines stand in for its block.
    diagnostics::log(diagnostics::Level::Debug, "Lambda block not found, using its own lines");
    py::object end = attr_or_none(ast_node, "end_lineno");
    // The assignment discards what the loop joined before it failed. Without an end line, the
    // first line serves as the end too.
    joined = support::source_text::join_lines(lines, first, end.is_none() ? first : end.cast<std::int64_t>());
  }
  s.source = std::string(support::source_text::rstrip(joined));
}

void SourceLambda::extract_body() {
  // Everything up to the last colon goes, as with re.sub(".*?:", "", source, flags=DOTALL).
  auto& s = lambda_span();
  std::string_view source = *s.source;
  auto colon = source.rfind(':');
  // `f = lambda x: x + 1` leaves `x + 1`; text without a colon is kept whole.
  if (colon != std::string_view::npos) source.remove_prefix(colon + 1);
  s.body_source = std::string(support::source_text::strip(source));
}

void expressions::init(py::module_& m) {
  // Set before the early return below, so that a repeated initialisation sets it too.
  state().getblock = keep_import("inspect", "getblock");
  // A second initialisation puts the classes bound the first time into the new module.
  if (restore_bound_classes(m)) return;
  // pybind11 needs a base class registered before the classes derived from it, so NameExpr
  // precedes its kinds, and SourceList precedes SourceTuple further down.
  py::class_<NameExpr, SyntaxNode, std::shared_ptr<NameExpr>> name_expr(m, "NameExpr");
  record_bound_class(name_expr);
  bind_kind<SourceName, NameExpr>(m, "SourceName", "Name", {"Name"});
  bind_kind<SourceCall, NameExpr>(m, "SourceCall", "Call", {"Call"});
  bind_kind<SourceAttribute, NameExpr>(m, "SourceAttribute", "Attribute", {"Attribute"})
      .def_readonly("value_node", &SourceAttribute::value_node)
      .def_readonly("attr", &SourceAttribute::attr);
  bind_kind<SourceConstant, SyntaxNode>(m, "SourceConstant", "Constant", {"Constant"})
      .def_readonly("value", &SourceConstant::value);
  bind_kind<SourceSubscript, SyntaxNode>(m, "SourceSubscript", "Subscript", {"Subscript"});
  bind_kind<SourceBinOp, SyntaxNode>(m, "SourceBinOp", "BinOp", {"BinOp"});
  bind_kind<SourceBoolOp, SyntaxNode>(m, "SourceBoolOp", "BoolOp", {"BoolOp"});
  bind_kind<SourceUnaryOp, SyntaxNode>(m, "SourceUnaryOp", "UnaryOp", {"UnaryOp"});
  bind_kind<SourceDict, SyntaxNode>(m, "SourceDict", "Dict", {"Dict"}).attr("NodeKey") =
      symbol_class(SymbolType::NodeKey);
  bind_kind<SourceList, SyntaxNode>(m, "SourceList", "List", {"List"});
  bind_kind<SourceTuple, SourceList>(m, "SourceTuple", "Tuple", {"Tuple"});
  bind_kind<SourceLambda, SyntaxNode>(m, "SourceLambda", "Lambda", {"Lambda"}).attr("SourceSpan") =
      span_class(SpanType::Lambda);
}

}  // namespace vessik::source_model
