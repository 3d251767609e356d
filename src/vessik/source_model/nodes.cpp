/*
 * Wraps Python syntax-tree objects in nodes, each with a span of source lines and, for named
 * kinds, a key that becomes part of a separate key tree. A registry maps the exact ast class to
 * the kind that wraps it, and must be filled by nodes::init before any child is made. Construction
 * collects the child ast objects and fills the span; build() later creates the child nodes, makes
 * the node's own key and then descends. Keys attach to the key of the nearest enclosing scope, so
 * a parent's key has to exist before its children are built. Nodes hold their file weakly, and the
 * Python classes bound at the end are views of the same objects.
 */
#include "vessik/source_model/nodes.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "vessik/base/engine_state.h"
#include "vessik/pyutil.h"
#include "vessik/source_model/source_file.h"
#include "vessik/support/names_and_paths.h"
#include "vessik/support/source_text.h"

namespace vessik::source_model {

namespace {

py::handle ast_attr(const char* name);

// An ast class with the kind that wraps it. The handle holds no reference of its own, so the class
// must be kept alive elsewhere.
struct RegistryEntry {
  py::handle ast_class;
  KindInfo info;
};

// Entries stay in registration order. A reference into this vector can dangle once a new class is
// registered, because growth may move the entries; the index therefore stores positions, not
// pointers.
std::vector<RegistryEntry>& registry_entries() {
  static auto* entries = new std::vector<RegistryEntry>();
  return *entries;
}

// Maps the address of an ast class to its position in registry_entries(). Entries are replaced in
// place and not removed, so a stored position stays right.
std::unordered_map<PyObject*, std::size_t>& registry_index() {
  static auto* index = new std::unordered_map<PyObject*, std::size_t>();
  return *index;
}

// Maps a Python node class to the C++ type behind it. describe_kind fills it, and kinds_from reads
// it to turn a Python filter into types that build can compare.
std::unordered_map<PyObject*, std::type_index>& kind_types() {
  static auto* types = new std::unordered_map<PyObject*, std::type_index>();
  return *types;
}

// The fallback of child_class_for. It is null until nodes::init has bound UnknownSyntax, so no
// node may be looked up before that.
KindInfo* g_unknown_info = nullptr;
// The module's Python objects, resolved when it initialises (kept for the life of the process).
struct State {
  py::handle source_model_error;
  py::handle ast;
  py::handle getblock;  // inspect.getblock
  py::handle unparse;   // ast.unparse
};
State& state() { return base::engine_state<State>(); }

py::handle ast_attr(const char* name) { return state().ast.attr(name); }

std::string text_attr(py::handle obj, const char* name) { return utf8_text(obj.attr(name)); }

bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

}  // namespace

py::handle source_model_error() { return state().source_model_error; }

// Sets the Python error first, because error_already_set takes over the pending one. The caller
// must hold the interpreter lock.
[[noreturn]] void check_failed(const char* what) {
  PyErr_SetString(PyExc_AssertionError, what);
  throw py::error_already_set();
}

// ---------------------------------------------------------------------------------------------
// BaseAstNode

BaseAstNode::BaseAstNode(const std::shared_ptr<SourceModule>& module, const NodePtr& parent)
    : module_(module), parent_(parent) {}

// The file is held weakly, so a node does not keep it alive: whoever uses the node must hold the
// file too, or this raises AssertionError.
std::shared_ptr<SourceModule> BaseAstNode::module() const {
  auto file = module_.lock();
  if (!file) check_failed("the node's file is gone");
  return file;
}

// Gives null when the file has no span; the new span is then made without lines.
LinesPtr BaseAstNode::file_lines() const {
  auto file = module();
  return file->span ? file->span->lines : nullptr;
}

// Runs after construction, not in the constructor: new_span and init_span must reach the derived
// kind's versions, and some steps need shared_from_this. The span has to exist before init_span
// fills it.
void BaseAstNode::post_init() {
  span = new_span();
  init_span();
}

SpanPtr BaseAstNode::new_span() { return std::make_shared<NodeSpan>(file_lines()); }

// Called on each build, also a repeated one; the test for an existing key keeps a node from being
// keyed and registered twice.
void BaseAstNode::on_built() {
  if (is_named() && !key) {
    make_key();
    register_key();
  }
}

// A node without a key, or whose owner has none, is left out of the key tree without an error. An
// owner of an unnamed kind raises AssertionError instead.
void BaseAstNode::register_key() {
  if (!key) return;
  auto owner = owner_scope();
  if (!owner->is_named()) check_failed("the owner scope is not a named node");
  if (!owner->key) return;
  owner->key->add_child(key);
}

void BaseAstNode::resolve() {
  // The index and the copied pointer keep the loop valid if a child's resolve appends to this
  // list, which could move the vector's storage under an iterator.
  for (std::size_t i = 0; i < children.size(); ++i) {
    NodePtr child = children[i];
    child->resolve();
  }
}

// The kind chooses the key's type through key_of_kind; the main-guard flag is copied here, so
// overrides of key_of_kind need not set it.
SymbolPtr BaseAstNode::new_key(std::string key_name, std::string full, SpanPtr key_span,
                               std::string owner) {
  auto made = key_of_kind(std::move(key_name), std::move(full), std::move(key_span), std::move(owner));
  made->in_main_guard = in_main_guard;
  return made;
}

SymbolPtr BaseAstNode::key_of_kind(std::string key_name, std::string full, SpanPtr key_span,
                                   std::string owner) {
  return std::make_shared<NodeKey>(std::move(key_name), std::move(full), std::move(key_span),
                                   std::move(owner));
}

// The filter applies to the direct children only: a child that passes is built with everything
// below it. Null and an empty list both mean no filter. Skipped children stay in the list unbuilt,
// and a later call can build them.
void BaseAstNode::build(const Kinds* kinds) {
  if (!built) {
    // Stops the tree one level inside a function. With c nested in b and b nested in a, building a
    // creates b, but b is in a function, so c gets no node.
    if (!is_in_function()) create_children();
    built = true;
  }
  // Must come before the loop, since the children's keys attach to this node's key.
  on_built();
  const bool filter = kinds && !kinds->empty();
  for (std::size_t i = 0; i < children.size(); ++i) {
    NodePtr child = children[i];
    // Compares the exact dynamic type: naming a base kind does not select the kinds derived from
    // it.
    if (filter && std::find(kinds->begin(), kinds->end(), std::type_index(typeid(*child))) ==
                      kinds->end()) {
      continue;
    }
    child->build(nullptr);
  }
}

// False after a filtered build that skipped a child, since the skipped child is not built. A built
// node without children counts as fully built.
bool BaseAstNode::is_fully_built() const {
  if (!built) return false;
  return std::all_of(children.begin(), children.end(),
                     [](const NodePtr& child) { return child->is_fully_built(); });
}

// Looks at the ancestors only, so an outermost function is not itself in a function. The walk ends
// at the first parent that is missing or not present.
bool BaseAstNode::is_in_function() const {
  for (auto node = parent(); node && node->present(); node = node->parent()) {
    if (node->is_function()) return true;
  }
  return false;
}

// Walks outwards and puts each carrier's part in front: contributions c, B and a, from the inside
// out, give "c", then "B.c", then "a.B.c". Nodes that carry no name, such as those that only group
// statements, add nothing.
std::string BaseAstNode::full_name() const {
  std::string result;
  for (auto node = std::const_pointer_cast<BaseAstNode>(shared_from_this()); node && node->present();
       node = node->parent()) {
    if (!node->is_name_carrier()) continue;
    std::string part = node->name_contribution();
    result = result.empty() ? part : part + "." + result;
  }
  return result;
}

// A node without a parent belongs to the file itself. Otherwise the nearest scope stop above it is
// taken, and a chain that ends without one raises AssertionError.
NodePtr BaseAstNode::owner_scope() const {
  auto start = parent();
  if (!start) return module();
  for (auto node = start; node && node->present(); node = node->parent()) {
    if (node->is_scope_stop()) return node;
  }
  check_failed("no owner scope above the node");
}

void BaseAstNode::add_child(const NodePtr& child, bool at_start) {
  if (at_start) {
    children.insert(children.begin(), child);
  } else {
    children.push_back(child);
  }
}

// ---------------------------------------------------------------------------------------------
// SyntaxNode

SyntaxNode::SyntaxNode(const std::shared_ptr<SourceModule>& module, py::object ast,
                       const NodePtr& parent)
    : BaseAstNode(module, parent), ast_node(std::move(ast)) {}

void SyntaxNode::post_init() {
  // Collects only the ast objects; the nodes for them are made in create_children, when the tree
  // is built.
  gather_child_nodes();
  BaseAstNode::post_init();
}

// Gives nothing when the object has no line, so callers can choose their own fallback.
std::optional<std::int64_t> SyntaxNode::line_of(py::handle node) {
  py::object line = attr_or_none(node, "lineno");
  if (line.is_none()) return std::nullopt;
  return line.cast<std::int64_t>();
}

void SyntaxNode::set_first_line() { span->first_line = line_of(ast_node); }

void UnknownSyntax::set_first_line() {
  SyntaxNode::set_first_line();
  // A syntax-tree node without a line of its own stands where its parent does.
  if (!span->first_line) {
    // The parent's line may itself be inherited, so a line passes down through several levels.
    // ast.arguments, for one, has no lineno.
    if (auto up = parent(); up && up->span) span->first_line = up->span->first_line;
  }
}

NodePtr SyntaxNode::make_child(py::handle child_ast, const NodePtr& child_parent) {
  const KindInfo& info = child_class_for(child_ast);
  NodePtr child = info.make(module(), child_ast, child_parent);
  // The flag passes from parent to child here, so everything made below a guarded node is marked,
  // and new_key copies it to the keys.
  child->in_main_guard = in_main_guard;
  return child;
}

void SyntaxNode::create_children() {
  auto self = shared_from_this();
  for (const auto& child_ast : child_ast_nodes) {
    NodePtr child = make_child(child_ast, self);
    if (child && child->present()) add_child(child);
  }
}

// ---------------------------------------------------------------------------------------------
// ScopeNode

void ScopeNode::post_init() {
  SyntaxNode::post_init();
  // Read after the span has been filled, so init_span and the steps it calls cannot use the name.
  name = text_attr(ast_node, "name");
}

SpanPtr ScopeNode::new_span() { return std::make_shared<ScopeSpan>(file_lines()); }

// The order matters: the end line may be computed from the first, the header search starts at the
// first line, the body is looked for from the header on, the ranges follow once all these lines
// are set, and the body's indent depends on one_line.
void ScopeNode::init_span() {
  set_first_line();
  set_end_line();
  find_header_line();
  scan_header();
  build_line_ranges();
  set_one_line();
  set_indents();
}

void ScopeNode::set_end_line() {
  auto& s = scope_span();
  py::object end = attr_or_none(ast_node, "end_lineno");
  if (!end.is_none() && end.cast<std::int64_t>() != 0) {
    s.end_line = end.cast<std::int64_t>();
    return;
  }
  py::list tail;
  const auto& lines = s.line_list();
  for (std::size_t i = static_cast<std::size_t>(std::max<std::int64_t>(s.first() - 1, 0));
       i < lines.size(); ++i) {
    tail.append(text_of_utf8(lines[i]));
  }
  s.end_line = s.first() + static_cast<std::int64_t>(py::len(state().getblock(tail))) - 1;
}

void ScopeNode::find_header_line() {
  // The header is the first line from the first line on that starts with the keyword and a
  // blank; the definition's own line ends the search (a keyword followed by a tab or a line
  // continuation is still found there).
  auto& s = scope_span();
  const auto& lines = s.line_list();
  // The blank keeps a longer word from matching: "default = 1" does not start with "def ".
  const std::string word = std::string(keyword()) + " ";
  auto own_line = line_of(ast_node);
  // Without a line of its own to stop at, the search may run to the end of the text.
  std::int64_t last = own_line ? *own_line : static_cast<std::int64_t>(lines.size());
  for (std::int64_t n = s.first(); n <= last && n <= static_cast<std::int64_t>(lines.size()); ++n) {
    std::string_view stripped = support::source_text::strip(lines[static_cast<std::size_t>(n - 1)]);
    if (stripped.starts_with("async") && stripped.size() > 5 &&
        (stripped[5] == ' ' || stripped[5] == '\t')) {
      // Drops "async" and the blanks after it, so that "async   def f" is compared from "def" on.
      stripped = support::source_text::lstrip(stripped.substr(5));
    }
    if (stripped.starts_with(word)) {
      s.header_line = n;
      return;
    }
  }
  // When nothing matched and there is no own line, this lies past the last line; body_start_after
  // then finds no text and scan_header falls back to the first statement.
  s.header_line = own_line ? *own_line : last + 1;
}

namespace {

// Where a definition's body starts, read from the text of its header line on as the tokenizer
// would see it: the header ends at the first ':' (not ':=') outside round and square brackets,
// strings and comments; a body on the same logical line starts on the header line, otherwise on
// the line after the one where the header's logical line ends. Nothing when the text ends
// first.
std::optional<std::int64_t> body_start_after(const std::vector<std::string>& lines,
                                              std::int64_t header) {
  // Open brackets are counted so that the colon of an annotation, as in "def f(x: int):", or of a
  // bounded type parameter, as in "def f[T: int]():", does not end the header.
  int round = 0;
  int square = 0;
  bool found = false;
  std::size_t row = static_cast<std::size_t>(header - 1);
  std::size_t i = 0;
  while (row < lines.size()) {
    const std::string& line = lines[row];
    if (i >= line.size()) {
      ++row;
      i = 0;
      continue;
    }
    const char c = line[i];
    if (c == '#') {  // a comment runs to the end of its line
      // Stops on the newline rather than after it, so the newline branch below still sees the end
      // of the line. In "def f():  # note" the body therefore starts on the next line.
      i = line.find('\n', i);
      if (i == std::string::npos) i = line.size();
      continue;
    }
    // The logical line goes on, so a colon already found stays pending: with "def f(): \" and
    // "pass" on the next line, the header line is returned.
    if (c == '\\' && i + 1 < line.size() && line[i + 1] == '\n') {
      ++row;  // a continuation joins the next line
      i = 0;
      continue;
    }
    if (c == '\n') {
      if (found) return static_cast<std::int64_t>(row) + 2;  // the next line (rows from 0)
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\f') {
      ++i;
      continue;
    }
    // Something other than a blank, comment or continuation follows the colon, so the body shares
    // the logical line. The test stands before the string branch so that a body which is only a
    // docstring counts too.
    if (found) return header;
    if (c == '"' || c == '\'') {
      // A string, to its closing quote (a triple-quoted one may run over several lines).
      const std::size_t width = line.compare(i, 3, std::string(3, c)) == 0 ? 3 : 1;
      const std::string close(width, c);
      i += width;
      for (;;) {
        if (row >= lines.size()) return std::nullopt;
        const std::string& text = lines[row];
        if (i >= text.size()) {
          ++row;
          i = 0;
          continue;
        }
        if (text[i] == '\\') {
          // Skips the escaped character, so an escaped quote does not close the string. For a
          // backslash before the newline this steps past the row's end, and the string goes on in
          // the next row.
          i += 2;
          continue;
        }
        if (text.compare(i, width, close) == 0) {
          i += width;
          break;
        }
        ++i;
      }
      continue;
    }
    if (c == '(') ++round;
    if (c == ')') --round;
    if (c == '[') ++square;
    if (c == ']') --square;
    const bool walrus = i + 1 < line.size() && line[i + 1] == '=';
    if (c == ':' && !walrus && round <= 0 && square <= 0) found = true;
    i += c == ':' && walrus ? 2 : 1;
  }
  return std::nullopt;
}

}  // namespace

// Needs header_line, which find_header_line has set by now.
void ScopeNode::scan_header() {
  auto& s = scope_span();
  const std::int64_t header = *s.header_line;
  if (auto start = body_start_after(s.line_list(), header)) {
    s.body_start = *start;
    return;
  }
  // The text ran out before the body was found: the body starts where its first statement
  // does.
  py::object body = attr_or_none(ast_node, "body");
  if (!body.is_none() && py::len(body) > 0) {
    auto first_statement = line_of(body[py::int_(0)]);
    s.body_start = first_statement ? *first_statement : header;
  } else {
    // With no statement to go by, the body is put on the header line, which makes set_one_line
    // treat the definition as a one-liner.
    s.body_start = header;
  }
}

void ScopeNode::build_line_ranges() { scope_span().build_line_ranges(); }

void ScopeNode::set_one_line() {
  auto& s = scope_span();
  s.one_line = s.header_line == s.body_start;
}

void ScopeNode::set_indents() {
  auto& s = scope_span();
  s.header_indent = support::source_text::first_indent(s.header_source());
  // A one-line body has no line of its own to take an indent from.
  s.body_indent = s.one_line ? std::string() : support::source_text::first_indent(s.body_source());
}

void ScopeNode::make_key() {
  // The key stays null here, and register_key then does nothing, so scopes local to a function do
  // not enter the key tree by this path.
  if (is_in_function()) return;
  key = new_key(*name, full_name(), span, kind_name());
}

SymbolPtr ScopeNode::key_of_kind(std::string key_name, std::string full, SpanPtr key_span,
                                 std::string owner) {
  return std::make_shared<ScopeKey>(std::move(key_name), std::move(full), std::move(key_span),
                                    std::move(owner));
}

// ---------------------------------------------------------------------------------------------
// Definition and SourceFunction

void Definition::post_init() {
  // Must come first: the base call fills the span, and set_first_line reads the decorators.
  collect_decorators();
  ScopeNode::post_init();
}

SpanPtr Definition::new_span() { return std::make_shared<DefinitionSpan>(file_lines()); }

// Keeps decorators and decorator_names in step, one name for each decorator. The decorator nodes
// have this node as parent but are not added to children, so build and resolve do not reach them.
void Definition::collect_decorators() {
  auto self = shared_from_this();
  for (py::handle expression : ast_node.attr("decorator_list")) {
    const KindInfo& info = child_class_for(expression);
    NodePtr decorator = info.make(module(), expression, self);
    decorators.push_back(decorator);
    // Any expression can decorate: one without a dotted name goes by its source text.
    if (decorator->is_name_carrier() && decorator->name && !decorator->name->empty()) {
      decorator_names.push_back(*decorator->name);
    } else {
      decorator_names.push_back(utf8_text(state().unparse(expression)));
    }
  }
}

void Definition::set_first_line() {
  if (!decorators.empty()) {
    span->first_line = decorators.front()->span->first_line;
  } else {
    SyntaxNode::set_first_line();
  }
}

SymbolPtr Definition::key_of_kind(std::string key_name, std::string full, SpanPtr key_span,
                                  std::string owner) {
  return std::make_shared<DefinitionKey>(std::move(key_name), std::move(full), std::move(key_span),
                                         std::move(owner));
}

// Only functions standing directly in the body are gathered. Other statements get no node, and a
// function inside an if block of the body is not found.
void SourceFunction::gather_child_nodes() {
  py::handle def = ast_attr("FunctionDef");
  py::handle async_def = ast_attr("AsyncFunctionDef");
  for (py::handle statement : ast_node.attr("body")) {
    auto* type = reinterpret_cast<PyObject*>(Py_TYPE(statement.ptr()));
    if (type == def.ptr() || type == async_def.ptr()) {
      child_ast_nodes.push_back(py::reinterpret_borrow<py::object>(statement));
    }
  }
}

SpanPtr SourceFunction::new_span() { return std::make_shared<FunctionSpan>(file_lines()); }

void SourceFunction::init_span() {
  Definition::init_span();
  collect_signature();
}

// The star argument goes in first and keeps its star, while the double-star one is stored bare:
// "def f(a, *rest, b, **kw)" gives args "*rest", "a", keyword-only "b" and kwarg "kw".
void SourceFunction::collect_signature() {
  auto& s = function_span();
  py::object arguments = ast_node.attr("args");
  py::object vararg = arguments.attr("vararg");
  if (!vararg.is_none()) s.args.push_back("*" + text_attr(vararg, "arg"));
  for (py::handle arg : arguments.attr("args")) s.args.push_back(text_attr(arg, "arg"));
  for (py::handle arg : arguments.attr("kwonlyargs")) s.kwonly_args.push_back(text_attr(arg, "arg"));
  py::object kwarg = arguments.attr("kwarg");
  if (!kwarg.is_none()) s.kwarg = text_attr(kwarg, "arg");
}

// Separate passes let a setter win over a deleter, and both over a getter, whatever the order of
// the decorators. Unlike the scope version, this one has no in-function test, so a nested function
// gets a key too.
void SourceFunction::make_key() {
  // A setter or deleter is recognised first, by the last part of its decorator; "property"
  // counts only in the last part of a decorator's name.
  for (const auto& decorator : decorator_names) {
    if (ends_with(decorator, ".setter")) return property_symbol("fset");
  }
  for (const auto& decorator : decorator_names) {
    if (ends_with(decorator, ".deleter")) return property_symbol("fdel");
  }
  for (const auto& decorator : decorator_names) {
    // "functools.cached_property" has the last part "cached_property", which contains the word, so
    // the function becomes a getter.
    auto last = support::runtime_utils::split_dotted(decorator).back();
    if (last.find("property") != std::string::npos) return property_symbol("fget");
  }
  key = new_key(*name, full_name(), span, kind_name());
  // The accessor paths above return before this, since property_symbol attaches their keys itself.
  BaseAstNode::register_key();
}

void SourceFunction::property_symbol(const char* accessor) {
  // The property belongs to the owner scope, also when the accessor stands in an if or try
  // block of a class body.
  auto owner = owner_scope();
  if (!owner->is_named()) check_failed("a property accessor outside a named scope");
  const std::string full = full_name();
  // Accessors of one property share a symbol. For size in class A, the getter creates A.size with
  // the child A.size.fget; the setter finds that symbol by name and adds A.size.fset.
  SymbolPtr symbol = owner->key ? owner->key->lookup(*name) : nullptr;
  if (!symbol) {
    auto symbol_span = std::make_shared<SourceSpanBase>(file_lines());
    // The symbol's span has just a first line, that of the accessor that created it.
    symbol_span->first_line = span->first();
    symbol = std::make_shared<SourceSymbol>(*name, full, symbol_span, kPropertyKind);
  }
  // The key is named for its role, not for the function, so accessors of the same name stay
  // distinct under the symbol.
  key = new_key(accessor, full + "." + accessor, span, kind_name());
  symbol->add_child(key);
  if (owner->key) owner->key->add_child(symbol);
}

SymbolPtr SourceFunction::key_of_kind(std::string key_name, std::string full, SpanPtr key_span,
                                      std::string owner) {
  return std::make_shared<FunctionKey>(std::move(key_name), std::move(full), std::move(key_span),
                                       std::move(owner));
}

// ---------------------------------------------------------------------------------------------
// The kind registry

void register_kind(const std::vector<std::string>& ast_names, const KindInfo& info) {
  // Names that the running Python's ast module lacks are skipped, so a kind may list classes that
  // exist in some Python versions only.
  py::handle ast = state().ast;
  for (const auto& ast_name : ast_names) {
    py::object cls = attr_or_none(ast, ast_name.c_str());
    if (cls.is_none()) continue;
    auto& index = registry_index();
    auto it = index.find(cls.ptr());
    if (it != index.end()) {
      // A later registration for the same ast class replaces the kind and keeps its position.
      registry_entries()[it->second].info = info;
    } else {
      // The size before the push is the position the new entry is about to take, so these two
      // lines must stay in this order.
      index.emplace(cls.ptr(), registry_entries().size());
      registry_entries().push_back({keep(cls), info});
    }
  }
}

// Looks up the exact class and does not walk its bases: an ast class that is not registered goes
// to the unknown kind even if its base is registered. Use the reference before registering further
// kinds.
const KindInfo& child_class_for(py::handle ast_node) {
  auto& index = registry_index();
  auto it = index.find(reinterpret_cast<PyObject*>(Py_TYPE(ast_node.ptr())));
  if (it != index.end()) return registry_entries()[it->second].info;
  return *g_unknown_info;
}

py::dict syntax_node_registry() {
  py::dict result;
  for (const auto& entry : registry_entries()) result[entry.ast_class] = entry.info.py_class;
  return result;
}

std::optional<std::type_index> kind_type_of(py::handle py_class) {
  auto it = kind_types().find(py_class.ptr());
  if (it == kind_types().end()) return std::nullopt;
  return it->second;
}

// None gives an empty list, which build takes as no filter. A class that describe_kind has not
// recorded raises TypeError before any node is built.
Kinds kinds_from(py::handle classes) {
  Kinds kinds;
  if (classes.is_none()) return kinds;
  for (py::handle cls : classes) {
    auto type = kind_type_of(cls);
    if (!type) {
      raise_error(PyExc_TypeError, "not a node kind of the source model: " + type_name(cls));
    }
    kinds.push_back(*type);
  }
  return kinds;
}

// Labels the Python class and makes it usable in a kinds filter. It does not make child_class_for
// choose the kind; that takes register_kind as well.
void describe_kind(py::handle py_class, std::type_index type, const char* kind_name,
                   const std::vector<std::string>& ast_names) {
  py::handle ast = state().ast;
  py_class.attr("kind_name") = kind_name;
  py::list ast_type;
  for (const auto& ast_name : ast_names) {
    py::object cls = attr_or_none(ast, ast_name.c_str());
    if (!cls.is_none()) ast_type.append(cls);
  }
  py_class.attr("ast_type") = ast_type;
  kind_types().insert_or_assign(py_class.ptr(), type);
}

// ---------------------------------------------------------------------------------------------
// Python views

namespace {

py::object name_of(const BaseAstNode& node) {
  // AttributeError, rather than None, lets hasattr and getattr with a default work as Python
  // callers expect.
  if (!node.is_name_carrier() || !node.name) raise_error(PyExc_AttributeError, "name");
  return text_of_utf8(*node.name);
}

}  // namespace

void nodes::init(py::module_& m) {
  // Set before the kinds are described and registered, since both look up their ast classes
  // through this handle.
  state().ast = keep(py::module_::import("ast"));
  state().getblock = keep_import("inspect", "getblock");
  state().unparse = keep_import("ast", "unparse");
  // Raised by import linking; carries no message.
  state().source_model_error = PyErr_NewException(
      "tovarin.vessik.source_model.nodes.SourceModelError", PyExc_Exception, nullptr);
  if (!state().source_model_error) throw py::error_already_set();
  m.attr("SourceModelError") = state().source_model_error;
  // A second initialisation puts the classes bound the first time into the new module.
  if (restore_bound_classes(m)) return;

  py::class_<BaseAstNode, std::shared_ptr<BaseAstNode>> base(m, "BaseAstNode");
  base.def_property_readonly("module", &BaseAstNode::module)
      .def_property_readonly("parent", &BaseAstNode::parent)
      .def_property_readonly("children", [](const BaseAstNode& n) { return n.children; })
      .def_readwrite("in_main_guard", &BaseAstNode::in_main_guard)
      .def_readonly("span", &BaseAstNode::span)
      .def_readonly("built", &BaseAstNode::built)
      .def_property_readonly("key",
                             [](const BaseAstNode& n) -> py::object {
                               // A kind that cannot have a key raises AttributeError, while a
                               // named node that has no key, or none yet, gives None.
                               if (!n.is_named()) raise_error(PyExc_AttributeError, "key");
                               return py::cast(n.key);
                             })
      .def_property_readonly("name", &name_of)
      .def_property_readonly("full_name", &BaseAstNode::full_name)
      .def(
          "build",
          [](BaseAstNode& n, py::handle kinds) {
            Kinds selected = kinds_from(kinds);
            n.build(kinds.is_none() ? nullptr : &selected);
          },
          py::arg("kinds") = py::none())
      .def("resolve", &BaseAstNode::resolve)
      .def("is_fully_built", &BaseAstNode::is_fully_built)
      .def("is_in_function", &BaseAstNode::is_in_function)
      .def("owner_scope", &BaseAstNode::owner_scope)
      .def("add_child", &BaseAstNode::add_child, py::arg("child"), py::arg("at_start") = false)
      .def("new_key", &BaseAstNode::new_key, py::arg("name"), py::arg("full_name"), py::arg("span"),
           py::arg("owner"))
      .def("__bool__", &BaseAstNode::present)
      .def("__str__", [](const BaseAstNode& n) -> py::object {
        if (n.is_name_carrier() && n.name) return text_of_utf8(*n.name);
        return py::str("<") + py::str(n.kind_name()) + py::str(" node>");
      });
  py::class_<NamedNode, BaseAstNode, std::shared_ptr<NamedNode>> named(m, "NamedNode");
  py::class_<SyntaxNode, BaseAstNode, std::shared_ptr<SyntaxNode>> syntax(m, "SyntaxNode");
  syntax.def_readonly("ast_node", &SyntaxNode::ast_node)
      .def_property_readonly("child_ast_nodes",
                             [](const SyntaxNode& n) {
                               py::list result;
                               for (const auto& item : n.child_ast_nodes) result.append(item);
                               return result;
                             })
      .def("make_child", &SyntaxNode::make_child, py::arg("ast_node"), py::arg("parent"))
      .def_static("child_class_for",
                  [](py::handle ast_node) { return child_class_for(ast_node).py_class; },
                  py::arg("ast_node"));

  py::class_<UnknownSyntax, SyntaxNode, std::shared_ptr<UnknownSyntax>> unknown(m, "UnknownSyntax");
  // Static, because g_unknown_info keeps pointing at it after this function has returned.
  static KindInfo unknown_info{typeid(UnknownSyntax), unknown, &make_kind<UnknownSyntax>};
  g_unknown_info = &unknown_info;
  describe_kind(unknown, typeid(UnknownSyntax), "UnknownSyntax", {"AST"});
  register_kind({"AST"}, unknown_info);

  py::class_<UnknownNode, BaseAstNode, std::shared_ptr<UnknownNode>> unknown_node(m, "UnknownNode");
  unknown_node.def(py::init([] { return std::make_shared<UnknownNode>(nullptr, nullptr); }));
  describe_kind(unknown_node, typeid(UnknownNode), "UnknownNode", {});

  py::class_<ScopeNode, SyntaxNode, std::shared_ptr<ScopeNode>> scope(m, "ScopeNode");
  scope.attr("SourceSpan") = span_class(SpanType::Scope);
  scope.attr("NodeKey") = symbol_class(SymbolType::ScopeKey);
  base.attr("SourceSpan") = span_class(SpanType::Node);
  named.attr("NodeKey") = symbol_class(SymbolType::NodeKey);

  py::class_<Definition, ScopeNode, std::shared_ptr<Definition>> definition(m, "Definition");
  definition.def_property_readonly("decorators", [](const Definition& d) { return d.decorators; })
      .def_property_readonly("decorator_names", [](const Definition& d) { return d.decorator_names; });
  definition.attr("SourceSpan") = span_class(SpanType::Definition);
  definition.attr("NodeKey") = symbol_class(SymbolType::DefinitionKey);

  py::class_<SourceFunction, Definition, std::shared_ptr<SourceFunction>> function(m, "SourceFunction");
  function.attr("keyword") = "def";
  function.attr("property_kind") = SourceFunction::kPropertyKind;
  function.attr("SourceSpan") = span_class(SpanType::Function);
  function.attr("NodeKey") = symbol_class(SymbolType::FunctionKey);
  describe_kind(function, typeid(SourceFunction), "Function", {"FunctionDef", "AsyncFunctionDef"});
  register_kind({"FunctionDef", "AsyncFunctionDef"},
                {typeid(SourceFunction), function, &make_kind<SourceFunction>});
  // The classes a second initialisation can restore. A class bound above but left out of this list
  // would be absent from the new module, because that path returns before any binding.
  for (py::handle cls : {py::handle(base), py::handle(named), py::handle(syntax),
                         py::handle(unknown), py::handle(unknown_node), py::handle(scope),
                         py::handle(definition), py::handle(function)}) {
    record_bound_class(cls);
  }
}

}  // namespace vessik::source_model
