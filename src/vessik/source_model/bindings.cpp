/*
 * Turns a module's syntax tree into lists of scope changes, one list per body statement, then
 * replays the lists into tables looked up by scope path and name. Analyser walks the body and
 * fills a StatementShape for each statement; when the shapes are final, scopes_of has Composer
 * apply their changes in source order. The tables hold raw pointers into the shapes' changes, so
 * shapes must be complete before the replay and must live as long as the tables. compose starts
 * from ready-made statements instead of a tree, and of keeps a successful result on its key.
 */
#include "vessik/source_model/bindings.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "vessik/pyutil.h"
#include "vessik/source_model/symbols.h"
#include "vessik/support/ast_helper.h"

namespace vessik::source_model::bindings {

namespace {

using Names = std::unordered_set<std::string>;

// The blocks around a statement: their headers' form and what the headers read.
struct Context {
  std::string headers;
  std::vector<std::string> reads;

  // Returns an extended copy and leaves this context alone, so sibling branches of one block can
  // start from the same outer context. Headers are joined outermost first, and so are the reads.
  Context inside(std::string_view header, const std::vector<std::string>& header_reads) const {
    Context inner{headers, reads};
    inner.headers += header;
    inner.reads.insert(inner.reads.end(), header_reads.begin(), header_reads.end());
    return inner;
  }
};

// What a simple statement produces: names it binds (or unbinds), names whose object it changes
// in place, and stores into attributes of names (root, attribute).
struct Produced {
  // May hold duplicates, as in `x, x = pair`; Analyser::produce drops the repeats.
  std::vector<std::string> names;
  std::vector<std::pair<std::string, std::string>> attribute_stores;
};

// A syntax node type's name and field names, looked up once per Python type by Analyser::info.
struct TypeInfo {
  std::string name;
  std::vector<py::object> fields;
};

// Without a dot, find gives npos and substr returns the whole text: "pkg.mod" gives "pkg", "x"
// gives "x".
std::string root_of(const std::string& dotted) { return dotted.substr(0, dotted.find('.')); }

// Applies statements' changes to the scopes of one Bindings, in order, and files the stores into
// attributes once every statement is in.
class Composer {
 public:
  // Creates the module scope at once, so an empty module still has a scope at "".
  explicit Composer(Scopes& result) : result_(result) { result_.by_path[""]; }

  // Keeps the address of `change` in a Binding or in pending_, so the caller must pass a change
  // stored in a shape, not a temporary.
  void apply(const ScopeChange& change) {
    using Kind = ScopeChange::Kind;
    switch (change.kind) {
      case Kind::Define:
        // Leaves `definition` as it stands: it starts true, and once another kind of statement has
        // produced the name, a later def does not set it back.
        result_.by_path[change.scope()].names[change.name()].add(change);
        break;
      case Kind::Produce: {
        Binding& entry = result_.by_path[change.scope()].names[change.name()];
        entry.add(change);
        entry.definition = false;
        // The last import of a name wins. A producing statement without a detail, such as `m =
        // None` after `import m`, leaves the imported name in place.
        if (std::string detail = change.detail(); !detail.empty()) entry.imported = detail;
        break;
      }
      case Kind::Scope:
        // The lookup itself creates the entry, so a class whose body binds nothing can still be
        // found by its path.
        result_.by_path[change.scope()];
        break;
      case Kind::StarImport:
        result_.by_path[change.scope()].star_imports.push_back(change.name());
        break;
      case Kind::AttributeStore:
        pending_.push_back(&change);
        break;
    }
  }

  // Stores into attributes of imported modules, once every import of the module is known.
  void finish() {
    auto module_scope = result_.by_path.find("");
    if (module_scope == result_.by_path.end()) return;
    Scope& scope = module_scope->second;
    // A store also produces its root name, so the root's binding exists by now, and its `imported`
    // is final. After `import pkg.mod as m`, `m.X = 1` is filed in attribute_writes under
    // "pkg.mod.X"; for a class defined here, `Cls.X = 1` goes to own_attribute_writes under
    // "Cls.X".
    for (const ScopeChange* pending : pending_) {
      const std::string stored = pending->name();
      auto root = scope.names.find(root_of(stored));
      if (root == scope.names.end()) continue;
      std::string rest = stored.substr(root_of(stored).size());
      const bool own = root->second.imported.empty();
      Binding& entry =
          own ? scope.own_attribute_writes[stored + "." + pending->detail()]
              : scope.attribute_writes[root->second.imported + rest + "." + pending->detail()];
      entry.add(*pending);
      entry.definition = false;
    }
  }

 private:
  Scopes& result_;
  std::vector<const ScopeChange*> pending_;  // held by the statements' shapes
};

// The shapes are copied into the Scopes first and the changes are applied from that copy, so the
// object that holds the raw pointers also owns what they point to.
std::shared_ptr<const Scopes> scopes_of(const std::vector<Statement>& statements) {
  auto made = std::make_shared<Scopes>();
  made->shapes.reserve(statements.size());
  for (const auto& statement : statements) made->shapes.push_back(statement.shape);
  Composer composer(*made);
  for (const auto& shape : made->shapes) {
    for (const auto& change : shape->changes) composer.apply(change);
  }
  composer.finish();
  return made;
}

// Whether the statements change the scopes as `shapes` do: the same changes in the same order.
bool same_changes(const std::vector<Statement>& statements,
                  const std::vector<std::shared_ptr<const StatementShape>>& shapes) {
  if (statements.size() != shapes.size()) return false;
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    // The pointer test spares a deep comparison for kept statements. Shapes that differ may still
    // have equal changes: an edit inside a function body alters the form, but the recorded change
    // is still a Define with the text "def;".
    if (statements[i].shape != shapes[i] && statements[i].shape->changes != shapes[i]->changes) {
      return false;
    }
  }
  return true;
}

// Walks one tree while the GIL is held. The current statement's shape, node and cached form are
// members, so the recursive walk can reach them without passing them along.
class Analyser {
 public:
  Analyser(std::string module_name, bool is_package)
      : module_name_(std::move(module_name)), is_package_(is_package) {
    py::module_ ast = py::module_::import("ast");
    ast_type_ = ast.attr("AST");
  }

  std::shared_ptr<Bindings> run(py::handle tree) {
    auto result = std::make_shared<Bindings>();
    result_ = result.get();
    for (py::handle node : attr(tree, "body")) {
      auto shape = std::make_shared<StatementShape>();
      // This reference is valid until the next emplace_back, so the statement has to be finished
      // within this turn of the loop.
      Statement& made = result_->statements.emplace_back();
      current_ = shape.get();
      top_node_ = node.ptr();
      // The cached form belongs to a single node; left in place, it would be handed out as the
      // form of the next statement.
      top_form_.reset();
      statement("", node, Context{});
      current_ = nullptr;
      describe(node, made, *shape);
      // The shape stays as long as the versions that keep the statement: no spare room.
      for (auto* texts : {&shape->names, &shape->imported, &shape->star_imports, &shape->reads,
                          &shape->decorator_reads}) {
        texts->shrink_to_fit();
      }
      for (auto& change : shape->changes) change.reads.shrink_to_fit();
      // Shrinking can move the changes to new storage. It has to happen before scopes_of takes
      // their addresses, or the bindings would point at freed memory.
      shape->changes.shrink_to_fit();
      made.shape = std::move(shape);
    }
    result->scopes = scopes_of(result->statements);
    return result;
  }

 private:
  // ---- The syntax tree

  const TypeInfo& info(py::handle node) {
    // Cached by type object. References to entries of an unordered_map survive later insertions,
    // and callers depend on it: they hold the returned name or fields while recursing into
    // children that may add new types.
    PyTypeObject* type = Py_TYPE(node.ptr());
    auto found = types_.find(type);
    if (found != types_.end()) return found->second;
    py::handle cls(reinterpret_cast<PyObject*>(type));
    TypeInfo made;
    made.name = utf8_text(cls.attr("__name__"));
    py::object fields = optional_attr(cls, "_fields");
    if (fields) {
      for (py::handle field : fields) {
        made.fields.push_back(py::reinterpret_borrow<py::object>(field));
      }
    }
    return types_.emplace(type, std::move(made)).first->second;
  }

  bool is_node(py::handle value) const {
    return PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(ast_type_.ptr()));
  }

  static py::object attr(py::handle node, const char* name) { return node.attr(name); }

  // Calls `visit` with the value of each field of the node that it has.
  template <typename Visit>
  void for_each_field(py::handle node, Visit&& visit) {
    // Optional fields can be absent from a node. The failed lookup leaves a Python error set,
    // which must be cleared before the next call into the interpreter.
    for (const py::object& field : info(node).fields) {
      PyObject* child = PyObject_GetAttr(node.ptr(), field.ptr());
      if (!child) {
        PyErr_Clear();
        continue;
      }
      visit(py::reinterpret_steal<py::object>(child));
    }
  }

  // Matches the exact type name, not base classes. None and plain values give false, so optional
  // fields can be passed without a check.
  bool is(py::handle node, std::string_view type_name) {
    return is_node(node) && info(node).name == type_name;
  }

  // ---- The form of a node: its kind, fields and values, without positions.

  void form(py::handle value, std::string& out) {
    // Builds an unambiguous text by recursion: two nodes that differ in kind, field or value get
    // different forms, while moving or reformatting code changes nothing. The name `x` being read
    // becomes "Name(s1:x,Load(),)".
    PyObject* raw = value.ptr();
    if (raw == Py_None) {
      out += 'N';
    } else if (PyList_Check(raw)) {
      out += '[';
      for (py::handle item : value) {
        form(item, out);
        out += ',';
      }
      out += ']';
    } else if (is_node(value)) {
      const TypeInfo& type = info(value);
      out += type.name;
      out += '(';
      for_each_field(value, [&](py::handle field_value) {
        form(field_value, out);
        out += ',';
      });
      out += ')';
    } else if (PyUnicode_Check(raw)) {
      std::string text = utf8_text(value);
      // The byte length in front keeps brackets or commas inside a string from being taken for
      // structure: "a,b" is written as s3:a,b.
      out += 's';
      out += std::to_string(text.size());
      out += ':';
      out += text;
    } else {
      // Constants of other types: their type and representation.
      std::string text = utf8_text(py::repr(value));
      // The type name keeps equal-looking constants apart: 1 gives "int1:1" and True gives
      // "bool4:True".
      out += Py_TYPE(raw)->tp_name;
      out += std::to_string(text.size());
      out += ':';
      out += text;
    }
  }

  std::string form_of(py::handle node) {
    std::string out;
    form(node, out);
    return out;
  }

  // ---- What an expression reads

  // "a.b.c" for a chain of attributes on a name; empty for anything else.
  std::string chain(py::handle node) {
    // Attributes nest from the outside in: for `a.b.c` the loop meets c, then b, then the name a.
    // The parts are therefore appended in reverse. A chain that starts at a call or a subscript,
    // as `f().x` does, gives an empty string.
    std::vector<std::string> parts;
    py::object current = py::reinterpret_borrow<py::object>(node);
    while (is(current, "Attribute")) {
      parts.push_back(utf8_text(attr(current, "attr")));
      current = attr(current, "value");
    }
    if (!is(current, "Name")) return "";
    std::string text = utf8_text(attr(current, "id"));
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) text += "." + *part;
    return text;
  }

  // Appends names in the order met, keeping duplicates. `local` holds names bound by enclosing
  // comprehensions, which must not be reported as reads of the surrounding scope.
  void reads(py::handle value, std::vector<std::string>& out, const Names& local) {
    if (PyList_Check(value.ptr())) {
      for (py::handle item : value) reads(item, out, local);
      return;
    }
    if (!is_node(value)) return;
    const std::string& type = info(value).name;
    if (type == "Name") {
      // A name being stored or deleted is not a read; its context is Store or Del.
      if (is(attr(value, "ctx"), "Load")) {
        std::string name = utf8_text(attr(value, "id"));
        if (!local.count(name)) out.push_back(std::move(name));
      }
      return;
    }
    if (type == "Attribute") {
      bool load = is(attr(value, "ctx"), "Load");
      // Storing to `a.b.c` reads the object `a.b` but not the attribute c, so the chain is taken
      // one level down. Loading `a.b.c` records the full chain as one entry, without separate
      // entries for a or a.b.
      std::string dotted = chain(load ? value : attr(value, "value"));
      if (dotted.empty()) {
        // No plain chain, as in `f(x).y`: descend, so that f and x are still recorded.
        reads(attr(value, "value"), out, local);
      } else if (!local.count(root_of(dotted))) {
        out.push_back(std::move(dotted));
      }
      return;
    }
    if (type == "Lambda") {
      // The body runs when the function is called; its defaults now.
      py::object arguments = attr(value, "args");
      reads(attr(arguments, "defaults"), out, local);
      reads(attr(arguments, "kw_defaults"), out, local);
      return;
    }
    if (type == "ListComp" || type == "SetComp" || type == "GeneratorExp" || type == "DictComp") {
      // Targets join `inner` after their own iterable has been read and before the conditions are.
      // `[x for x in xs if x > n]` therefore yields xs and then n, but not x.
      Names inner = local;
      bool first = true;
      for (py::handle generator : attr(value, "generators")) {
        // The first iterable is read in the enclosing scope, the rest inside the comprehension.
        reads(attr(generator, "iter"), out, first ? local : inner);
        first = false;
        Produced targets;
        bound_names(attr(generator, "target"), targets);
        for (auto& name : targets.names) inner.insert(name);
        reads(attr(generator, "ifs"), out, inner);
      }
      // Read last, when the targets of all the generators are known. A dict comprehension has
      // `key` and `value`, the others `elt`; fields that are missing are skipped.
      for (const char* part : {"elt", "key", "value"}) {
        py::object element = optional_attr(value, part);
        if (element) reads(element, out, inner);
      }
      return;
    }
    for_each_field(value, [&](py::handle child) { reads(child, out, local); });
  }

  std::vector<std::string> reads_of(py::handle node) {
    std::vector<std::string> out;
    reads(node, out, Names{});
    return out;
  }

  // ---- What a statement binds

  // The names a target binds; items and attributes stored on a name change its object.
  void bound_names(py::handle target, Produced& out) {
    // Also covers an absent target: a `with` item without `as` passes None here.
    if (!is_node(target)) return;
    const std::string& type = info(target).name;
    if (type == "Name") {
      out.names.push_back(utf8_text(attr(target, "id")));
    } else if (type == "Tuple" || type == "List") {
      // Unpacking recurses, so `a, (b, *c) = v` yields a, b and c.
      for (py::handle element : attr(target, "elts")) bound_names(element, out);
    } else if (type == "Starred") {
      bound_names(attr(target, "value"), out);
    } else if (type == "Attribute" || type == "Subscript") {
      py::object base = attr(target, "value");
      std::string dotted = chain(base);
      if (dotted.empty()) return;
      // `d["k"] = 1` and `a.b[0] = 1` rebind nothing but alter an object reached through a name,
      // so the root name (d, a) counts as produced. A target such as `f().x` has no root name and
      // adds nothing.
      out.names.push_back(root_of(dotted));
      if (type == "Attribute" && is(base, "Name")) {
        out.attribute_stores.emplace_back(dotted, utf8_text(attr(target, "attr")));
      }
    }
  }

  // Walrus targets anywhere in the statement but inside lambdas.
  void walrus_names(py::handle value, Produced& out) {
    // Comprehensions are entered, because Python binds a walrus target inside one in the enclosing
    // scope.
    if (PyList_Check(value.ptr())) {
      for (py::handle item : value) walrus_names(item, out);
      return;
    }
    if (!is_node(value)) return;
    const std::string& type = info(value).name;
    if (type == "Lambda") return;
    if (type == "NamedExpr") bound_names(attr(value, "target"), out);
    // Goes on into the named expression's own value, so both names of `(a := (b := 1))` are found.
    for_each_field(value, [&](py::handle child) { walrus_names(child, out); });
  }

  // Capture names of a match pattern.
  void capture_names(py::handle pattern, Produced& out) {
    if (PyList_Check(pattern.ptr())) {
      for (py::handle item : pattern) capture_names(item, out);
      return;
    }
    if (!is_node(pattern)) return;
    const std::string& type = info(pattern).name;
    for (const char* field : {"name", "rest"}) {
      // Other pattern types do not capture a name directly; they go straight on to their
      // sub-patterns.
      if (type != "MatchAs" && type != "MatchStar" && type != "MatchMapping") break;
      py::object captured = optional_attr(pattern, field);
      // The wildcard `_` and a mapping without `**rest` hold None here and bind nothing.
      if (captured && PyUnicode_Check(captured.ptr())) out.names.push_back(utf8_text(captured));
    }
    for (const char* field : {"pattern", "patterns", "kwd_patterns"}) {
      py::object inner = optional_attr(pattern, field);
      if (inner) capture_names(inner, out);
    }
  }

  // ---- The module body's statements

  // Reads of a whole statement as it runs: blocks entered, a def's decorators, defaults and
  // annotations, a class's decorators, bases, keywords and body; function bodies not.
  void statement_reads(py::handle value, std::vector<std::string>& out) {
    // Finds the statement parts that run at definition or import time and passes their expressions
    // to reads, which knows dotted chains and comprehension locals.
    if (PyList_Check(value.ptr())) {
      for (py::handle item : value) statement_reads(item, out);
      return;
    }
    if (!is_node(value)) return;
    const std::string& type = info(value).name;
    if (type == "FunctionDef" || type == "AsyncFunctionDef") {
      reads(attr(value, "decorator_list"), out, Names{});
      py::object arguments = attr(value, "args");
      reads(attr(arguments, "defaults"), out, Names{});
      reads(attr(arguments, "kw_defaults"), out, Names{});
      for (const char* group : {"posonlyargs", "args", "kwonlyargs"}) {
        for (py::handle argument : attr(arguments, group)) {
          // An argument without an annotation holds None, which reads ignores.
          reads(attr(argument, "annotation"), out, Names{});
        }
      }
      for (const char* single : {"vararg", "kwarg"}) {
        py::object argument = attr(arguments, single);
        // This check is needed because the argument itself is None when there is no `*args` or
        // `**kwargs`, and None has no `annotation` attribute.
        if (!argument.is_none()) reads(attr(argument, "annotation"), out, Names{});
      }
      reads(attr(value, "returns"), out, Names{});
      return;
    }
    if (type == "ClassDef") {
      reads(attr(value, "decorator_list"), out, Names{});
      reads(attr(value, "bases"), out, Names{});
      reads(attr(value, "keywords"), out, Names{});
      // No class locals are kept: for `x = 1` and `y = x` in a class body, x is listed among the
      // reads although the class binds it.
      statement_reads(attr(value, "body"), out);
      return;
    }
    // These types must go to reads as a unit. Walking their fields here would split `a.b` down to
    // a and report comprehension variables as outside names.
    if (type == "Name" || type == "Attribute" || type == "Lambda" || type == "ListComp" ||
        type == "SetComp" || type == "GeneratorExp" || type == "DictComp") {
      reads(value, out, Names{});
      return;
    }
    for_each_field(value, [&](py::handle child) { statement_reads(child, out); });
  }

  // The form of a statement; the module body's statement being analysed is formed once.
  std::string statement_form_of(py::handle node) {
    // Compares node identity, so a statement nested in a block gets its own form. The outermost
    // one is asked for by both produce and describe, and is formed for whichever comes first.
    if (node.ptr() != top_node_) return form_of(node);
    if (!top_form_) top_form_ = form_of(node);
    return *top_form_;
  }

  // Fills in what the walk in `statement` does not: form, line range, decorators and reads. A
  // statement that binds nothing is described too.
  void describe(py::handle node, Statement& made, StatementShape& shape) {
    const std::string type = info(node).name;
    shape.form = statement_form_of(node);
    made.first_line = attr(node, "lineno").cast<long>();
    made.last_line = attr(node, "end_lineno").cast<long>();
    if (type == "FunctionDef" || type == "AsyncFunctionDef" || type == "ClassDef") {
      shape.definition = type == "ClassDef" ? "class" : "def";
      py::object decorators = attr(node, "decorator_list");
      shape.decorators = form_of(decorators);
      reads(decorators, shape.decorator_reads, Names{});
      for (py::handle decorator : decorators) {
        made.first_line = std::min(made.first_line, attr(decorator, "lineno").cast<long>());
      }
    } else if (type == "ImportFrom") {
      py::object module = attr(node, "module");
      shape.future = !module.is_none() && utf8_text(module) == "__future__";
    }
    statement_reads(node, shape.reads);
  }

  // Keeps `names` unique and fills `imported` on demand. For a block with `x = 1` and then `import
  // os`, the first call leaves names [x] and imported empty; the second pads imported to [""] and
  // appends, giving [x, os] and ["", "os"].
  void note_name(const std::string& scope, const std::string& name,
                 const std::string& imported = "") {
    // Names bound in a class body are not module-level names.
    if (!scope.empty() || !current_) return;
    std::vector<std::string>& names = current_->names;
    std::vector<std::string>& imports = current_->imported;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] != name) continue;
      if (!imported.empty()) {
        // `imported` may still be empty when an earlier name is bound again by an import, so it is
        // brought to full length before the indexed write.
        imports.resize(names.size());
        imports[i] = imported;
      }
      return;
    }
    names.push_back(name);
    if (!imported.empty() || !imports.empty()) {
      imports.resize(names.size() - 1);
      imports.push_back(imported);
    }
  }

  // ---- Scopes

  // Every change belongs to the module-body statement being analysed.
  void record(ScopeChange change) { current_->changes.push_back(std::move(change)); }

  // Makes one change per distinct name, all with the same text: the headers of the surrounding
  // blocks, the statement's form and ";". Moving an assignment into an `if` thus changes the text
  // of the names it binds.
  void produce(const std::string& scope, const Produced& produced, const Context& context,
               const std::string& statement_form, const std::vector<std::string>& statement_reads,
               const std::string& imported = "") {
    std::unordered_set<std::string> done;
    for (const auto& name : produced.names) {
      if (!done.insert(name).second) continue;
      ScopeChange change{ScopeChange::Kind::Produce, scope, name,
                         context.headers + statement_form + ";", context.reads, imported};
      change.reads.insert(change.reads.end(), statement_reads.begin(), statement_reads.end());
      record(std::move(change));
      note_name(scope, name, imported);
    }
    // Composer files attribute stores in the module scope, so those made in class bodies are not
    // recorded.
    if (scope.empty()) {
      for (const auto& [root, attribute] : produced.attribute_stores) {
        ScopeChange change{ScopeChange::Kind::AttributeStore, "", root,
                           context.headers + statement_form + ";", statement_reads, attribute};
        change.reads.insert(change.reads.end(), context.reads.begin(), context.reads.end());
        record(std::move(change));
      }
    }
  }

  void define(const std::string& scope, const std::string& name, const char* keyword) {
    // The text is the bare keyword, without body, decorators or surrounding headers. Editing a
    // function thus leaves its change equal, while turning a def into a class does not.
    record({ScopeChange::Kind::Define, scope, name, std::string(keyword) + ";", {}, ""});
    note_name(scope, name);
  }

  void body(const std::string& scope, py::handle statements, const Context& context) {
    for (py::handle statement : statements) this->statement(scope, statement, context);
  }

  // Resolves relative imports as Python does. In module "pkg.sub.mod", `from ..x import y` has
  // level 2: dropping the module's own name gives "pkg.sub", one more step gives "pkg", and the
  // result is "pkg.x".
  std::string dotted_module(py::handle statement) {
    py::object module = attr(statement, "module");
    std::string name = module.is_none() ? "" : utf8_text(module);
    long level = attr(statement, "level").cast<long>();
    if (level <= 0) return name;
    std::string base = module_name_;
    // For a package, one dot means the package itself, so its own name stays.
    if (!is_package_) {
      auto dot = base.rfind('.');
      base = dot == std::string::npos ? "" : base.substr(0, dot);
    }
    for (long up = 1; up < level; ++up) {
      auto dot = base.rfind('.');
      // Climbing past the top leaves the base empty, and the result is then the written module
      // name alone.
      base = dot == std::string::npos ? "" : base.substr(0, dot);
    }
    if (name.empty()) return base;
    return base.empty() ? name : base + "." + name;
  }

  // Records the changes of one statement and recurses through `body` into blocks, passing down
  // their headers and reads. Compound statements return early; what falls through is treated as a
  // simple statement.
  void statement(const std::string& scope, py::handle node, const Context& context) {
    const std::string type = info(node).name;
    if (type == "FunctionDef" || type == "AsyncFunctionDef") {
      define(scope, utf8_text(attr(node, "name")), "def");
      return;
    }
    if (type == "ClassDef") {
      std::string name = utf8_text(attr(node, "name"));
      define(scope, name, "class");
      std::string inner = scope.empty() ? name : scope + "." + name;
      // Recorded before the body, so the class scope exists whatever the body contains.
      record({ScopeChange::Kind::Scope, inner, "", "", {}, ""});
      // Starts with an empty context: headers of blocks around the class do not become part of the
      // text of names in its body.
      body(inner, attr(node, "body"), Context{});
      return;
    }
    if (type == "If" || type == "While") {
      py::object test = attr(node, "test");
      std::string header = type + "(" + form_of(test) + ")";
      std::vector<std::string> header_reads = reads_of(test);
      body(scope, attr(node, "body"), context.inside(header, header_reads));
      // The "else" prefix keeps the branches apart, so moving a statement from one to the other
      // changes its text. An `elif` is an If nested in orelse, so its statements carry both tests:
      // "elseIf(...)If(...)".
      body(scope, attr(node, "orelse"), context.inside("else" + header, header_reads));
      return;
    }
    if (type == "For" || type == "AsyncFor") {
      py::object target = attr(node, "target");
      py::object iterable = attr(node, "iter");
      std::string header = type + "(" + form_of(target) + form_of(iterable) + ")";
      std::vector<std::string> header_reads = reads_of(iterable);
      Produced produced;
      bound_names(target, produced);
      // The loop target uses the header as its form, so an edit in the loop body leaves the
      // target's text unchanged.
      produce(scope, produced, context, header, header_reads);
      body(scope, attr(node, "body"), context.inside(header, header_reads));
      body(scope, attr(node, "orelse"), context.inside("else" + header, header_reads));
      return;
    }
    if (type == "With" || type == "AsyncWith") {
      py::object items = attr(node, "items");
      std::string header = type + "(" + form_of(items) + ")";
      std::vector<std::string> header_reads;
      Produced produced;
      // All items share one header, so a change to one of them alters the text of every name that
      // the statement or its block produces.
      for (py::handle item : items) {
        reads(attr(item, "context_expr"), header_reads, Names{});
        bound_names(attr(item, "optional_vars"), produced);
      }
      produce(scope, produced, context, header, header_reads);
      body(scope, attr(node, "body"), context.inside(header, header_reads));
      return;
    }
    if (type == "Try" || type == "TryStar") {
      body(scope, attr(node, "body"), context.inside("try", {}));
      for (py::handle handler : attr(node, "handlers")) {
        py::object caught = attr(handler, "type");
        // A bare `except:` has None as its type, which gives the header "except(N)" and no reads.
        std::string header = "except(" + form_of(caught) + ")";
        body(scope, attr(handler, "body"), context.inside(header, reads_of(caught)));
      }
      body(scope, attr(node, "orelse"), context.inside("tryelse", {}));
      body(scope, attr(node, "finalbody"), context.inside("finally", {}));
      return;
    }
    if (type == "Match") {
      py::object subject = attr(node, "subject");
      std::string header = "match(" + form_of(subject) + ")";
      std::vector<std::string> subject_reads = reads_of(subject);
      for (py::handle match_case : attr(node, "cases")) {
        py::object pattern = attr(match_case, "pattern");
        py::object guard = attr(match_case, "guard");
        std::string case_header = header + "case(" + form_of(pattern) + form_of(guard) + ")";
        // Each case starts from a fresh copy of the subject's reads; names read by one case's
        // pattern or guard do not carry over to the next.
        std::vector<std::string> case_reads = subject_reads;
        reads(pattern, case_reads, Names{});
        reads(guard, case_reads, Names{});
        Produced produced;
        capture_names(pattern, produced);
        produce(scope, produced, context, case_header, case_reads);
        body(scope, attr(match_case, "body"), context.inside(case_header, case_reads));
      }
      return;
    }
    if (type == "Import") {
      std::string statement_form = statement_form_of(node);
      for (py::handle alias : attr(node, "names")) {
        std::string name = utf8_text(attr(alias, "name"));
        py::object as_name = attr(alias, "asname");
        Produced produced;
        std::string imported;
        // `import a.b` binds a to the top package, so both the name and the imported path are "a".
        // `import a.b as m` binds m to the submodule, and the path is "a.b".
        if (as_name.is_none()) {
          produced.names.push_back(root_of(name));
          imported = root_of(name);
        } else {
          produced.names.push_back(utf8_text(as_name));
          imported = name;
        }
        // Called once per alias because each has its own imported path. The text is the whole
        // statement's form, so adding an alias changes the text of the others too.
        produce(scope, produced, context, statement_form, {}, imported);
      }
      return;
    }
    if (type == "ImportFrom") {
      std::string statement_form = statement_form_of(node);
      std::string module = dotted_module(node);
      for (py::handle alias : attr(node, "names")) {
        std::string name = utf8_text(attr(alias, "name"));
        if (name == "*") {
          // The names a star import brings in cannot be told from this tree, so the module is
          // noted in their place.
          record({ScopeChange::Kind::StarImport, scope, module, "", {}, ""});
          if (scope.empty() && current_) current_->star_imports.push_back(module);
          continue;
        }
        py::object as_name = attr(alias, "asname");
        Produced produced;
        produced.names.push_back(as_name.is_none() ? name : utf8_text(as_name));
        produce(scope, produced, context, statement_form, {},
                module.empty() ? name : module + "." + name);
      }
      return;
    }
    // A simple statement.
    Produced produced;
    if (type == "Assign") {
      for (py::handle target : attr(node, "targets")) bound_names(target, produced);
    } else if (type == "AugAssign") {
      bound_names(attr(node, "target"), produced);
    } else if (type == "AnnAssign") {
      // A bare annotation such as `x: int` assigns no value and so binds nothing.
      if (!attr(node, "value").is_none()) bound_names(attr(node, "target"), produced);
    } else if (type == "Delete") {
      for (py::handle target : attr(node, "targets")) bound_names(target, produced);
    } else if (type == "Expr") {
      py::object value = attr(node, "value");
      // `await queue.put(1)` is treated like the plain call, so queue counts as changed.
      if (is(value, "Await")) value = attr(value, "value");
      if (is(value, "Call")) {
        // `name.method(...)` as a statement changes the object of `name` in place.
        py::object function = attr(value, "func");
        if (is(function, "Attribute")) {
          std::string dotted = chain(attr(function, "value"));
          if (!dotted.empty()) produced.names.push_back(root_of(dotted));
        }
      }
    }
    walrus_names(node, produced);
    // A statement that produces nothing leaves no change in the scopes, though describe still
    // records its form and reads.
    if (produced.names.empty()) return;
    produce(scope, produced, context, statement_form_of(node), reads_of(node));
  }

  std::string module_name_;
  bool is_package_;
  py::object ast_type_;
  Bindings* result_ = nullptr;
  StatementShape* current_ = nullptr;  // the module-body statement being analysed
  PyObject* top_node_ = nullptr;  // its syntax node, and its form once made
  std::optional<std::string> top_form_;
  std::unordered_map<PyTypeObject*, TypeInfo> types_;
};

}  // namespace

ScopeChange::ScopeChange(Kind kind, std::string_view scope, std::string_view name, std::string text,
                         std::vector<std::string> reads, std::string_view detail)
    : kind(kind), text(std::move(text)), reads(std::move(reads)) {
  // Three extra bytes for the terminators. Scope "A", name "x" and no detail are stored as A, NUL,
  // x, NUL, NUL, so empty parts keep their place and the defaulted equality compares all three at
  // once.
  parts_.reserve(scope.size() + name.size() + detail.size() + 3);
  for (std::string_view each : {scope, name, detail}) {
    parts_ += each;
    parts_ += '\0';
  }
}

std::string_view ScopeChange::part(int index) const {
  std::string_view rest = parts_;
  // Each step drops one part with its NUL. `index` must be 0 to 2; the view returned points into
  // parts_, which is why the public getters copy it.
  for (; index > 0; --index) rest.remove_prefix(rest.find('\0') + 1);
  return rest.substr(0, rest.find('\0'));
}

// Stores the address alone; the change has to outlive this binding and must not move.
void Binding::add(const ScopeChange& change) {
  if (!first_) {
    first_ = &change;
  } else {
    rest_.push_back(&change);
  }
}

std::string Binding::text() const {
  std::string out;
  for (std::size_t i = 0; i < count(); ++i) out += at(i).text;
  return out;
}

bool Binding::same_text(const Binding& other) const {
  // Walks both lists of pieces side by side: equal when the joined texts are, however the
  // pieces split them.
  std::size_t mine = 0, theirs = 0;
  std::string_view left, right;
  while (true) {
    while (left.empty() && mine < count()) left = at(mine++).text;
    while (right.empty() && theirs < other.count()) right = other.at(theirs++).text;
    // Empty pieces have been skipped by now, so an empty side has run out, and the texts match if
    // both have. With pieces "ab", "c" against "a", "bc", the loop compares a, then b, then c, and
    // ends with both sides empty.
    if (left.empty() || right.empty()) return left.empty() && right.empty();
    const std::size_t step = std::min(left.size(), right.size());
    if (left.substr(0, step) != right.substr(0, step)) return false;
    left.remove_prefix(step);
    right.remove_prefix(step);
  }
}

std::vector<std::string> Binding::reads() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count(); ++i) {
    out.insert(out.end(), at(i).reads.begin(), at(i).reads.end());
  }
  return out;
}

// The pointer returned belongs to `scopes` and is valid as long as some version still holds them.
const Scope* Bindings::scope(const std::string& path) const {
  auto found = scopes->by_path.find(path);
  return found == scopes->by_path.end() ? nullptr : &found->second;
}

const Binding* Bindings::find(const std::string& path, const std::string& name) const {
  const Scope* in = scope(path);
  if (!in) return nullptr;
  auto found = in->names.find(name);
  return found == in->names.end() ? nullptr : &found->second;
}

std::shared_ptr<const Bindings> analyse(py::handle tree, const std::string& module_name,
                                        bool is_package) {
  return Analyser(module_name, is_package).run(tree);
}

std::shared_ptr<const Bindings> compose(std::vector<Statement> statements, const Bindings* like) {
  auto result = std::make_shared<Bindings>();
  result->statements = std::move(statements);
  // Reused scopes point into the shapes of `like`, not into those of the new statements. That
  // works because Scopes owns its shapes, so `like` itself may be dropped later.
  if (like && like->scopes && same_changes(result->statements, like->scopes->shapes)) {
    result->scopes = like->scopes;
  } else {
    result->scopes = scopes_of(result->statements);
  }
  return result;
}

std::shared_ptr<const Bindings> of(const ModuleKey& key, py::handle tree) {
  // A cached result is returned whatever `tree` is, so the first successful call settles it for
  // the key.
  if (key.bindings) return key.bindings;
  const bool is_package = key.path.ends_with("/__init__.py");
  try {
    py::object parsed;
    if (tree && !tree.is_none()) {
      parsed = py::reinterpret_borrow<py::object>(tree);
    } else {
      // Without a tree or a span there is nothing to parse; nothing is cached, so a later call
      // with a tree can still succeed.
      if (!key.span) return nullptr;
      std::string text;
      for (const auto& line : key.span->line_list()) text += line;
      parsed = support::ast_helper::parse_source(text_of_utf8(text), text_of_utf8(key.path),
                                                 py::str("exec"));
    }
    // Assigned after the analysis has succeeded. If it throws, the key stays empty and the next
    // call tries again.
    key.bindings = analyse(parsed, key.full_name, is_package);
  } catch (py::error_already_set& error) {
    // Ordinary errors such as SyntaxError become a null result. KeyboardInterrupt and SystemExit
    // do not derive from Exception and have to reach the caller.
    if (!error.matches(PyExc_Exception)) throw;
    return nullptr;
  }
  return key.bindings;
}

}  // namespace vessik::source_model::bindings
