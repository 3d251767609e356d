// What one version of a source file binds, scope by scope (part of the source_file module, C++
// only): for every name that the module body or a class body binds, the statements that
// produce it (their form without positions, comments or layout, with the headers of the blocks
// they stand in), the dotted names those statements read while they run, and whether only def
// and class statements bind it. A reload compares the bindings of the old and the new text to
// tell which module-level and class-level values the edit changed (objects/value_rule.h).
//
// Statements count as producing a name when they bind it (assignments, augmented assignments,
// imports, for and with targets, walrus targets, match captures, del) or change the object it
// holds in place (an item or attribute stored on it, `name.method(...)` as a statement). Blocks
// of if, try, for, while, with and match statements are entered; function bodies are not (they
// run when called), class bodies are scopes of their own.
//
// A version made from another's statements (a reload on the quick path) shares what did not
// change: each kept statement's shape, and the scopes when the statements change them alike.
// Shared parts are immutable.
//
// Made with the GIL (it walks the interpreter's syntax tree); the result is plain C++ data.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vessik/source_model/symbol_ptr.h"

namespace vessik::source_model::bindings {

namespace py = pybind11;

// One change that a statement of the module body makes to the scopes, in the order made:
// applying the changes of every statement in source order gives the scopes of the whole text,
// so the scopes of a new text are made from the statements of the live one that it kept.
class ScopeChange {
 public:
  enum class Kind : std::uint8_t { Define, Produce, Scope, StarImport, AttributeStore };

  ScopeChange(Kind kind, std::string_view scope, std::string_view name, std::string text,
              std::vector<std::string> reads, std::string_view detail);

  Kind kind = Kind::Define;
  std::string text;
  std::vector<std::string> reads;

  std::string scope() const { return std::string(part(0)); }
  // The name bound, the module star-imported, or the stored-to root (`pkg.mod` of
  // `pkg.mod.ATTR = 1`).
  std::string name() const { return std::string(part(1)); }
  // Produce: the dotted name an import takes; AttributeStore: the attribute.
  std::string detail() const { return std::string(part(2)); }

  bool operator==(const ScopeChange&) const = default;

 private:
  std::string_view part(int index) const;

  // The scope, the name and the detail, each ended by a NUL (none of them holds one): one
  // string for the three, most of them empty or short.
  std::string parts_;
};

// What one statement of the module body is, wherever it stands: made once, and shared by every
// version of the file that keeps the statement's text.
struct StatementShape {
  // Its form without positions, comments or layout (decorators included).
  std::string form;
  // The form of a def's or a class's decorators; empty for other statements.
  std::string decorators;
  // The module-level names it binds or changes in place (def and class names included), and
  // the imported dotted name of each name an import binds ("" for others), in step; `imported`
  // is empty when no name of the statement comes from an import.
  std::vector<std::string> names;
  std::vector<std::string> imported;
  // The modules it star-imports.
  std::vector<std::string> star_imports;
  // The dotted names it reads while it runs: a def's decorators, defaults and annotations, a
  // class's decorators, bases and body; not what function bodies read when called.
  std::vector<std::string> reads;
  // What its decorators read (a def or a class).
  std::vector<std::string> decorator_reads;
  // "def" or "class" for a definition, empty for other statements.
  std::string definition;
  // A `from __future__ import`: always compiled with the statements that run.
  bool future = false;
  // What it does to the scopes, in order.
  std::vector<ScopeChange> changes;
};

// One statement of the module body, as a reload sees it: its shape and where it stands.
struct Statement {
  std::shared_ptr<const StatementShape> shape;
  // Its lines, 1-based and inclusive, decorators included.
  long first_line = 0;
  long last_line = 0;
};

// How the text produces one name of a scope: the changes of the statements that produce it, in
// source order. They are held by the statements' shapes, which the Bindings keeps (and a version
// that keeps a statement shares), so a binding copies none of their text.
class Binding {
 public:
  // Only def and class statements bind it.
  bool definition = true;
  // For a name that an import binds: the dotted name it takes ("pkg.mod", "pkg.mod.X").
  std::string imported;

  void add(const ScopeChange& change);
  // The producing statements' text, each behind the headers of the blocks around it.
  std::string text() const;
  // Whether `other` has the same text, compared without joining either.
  bool same_text(const Binding& other) const;
  // The dotted names (`a`, `a.b.c`) that the producing statements read while they run, in
  // order: whether `test` holds for any of them.
  template <typename Test>
  bool any_read(Test&& test) const {
    for (std::size_t i = 0; i < count(); ++i) {
      for (const auto& read : at(i).reads) {
        if (test(read)) return true;
      }
    }
    return false;
  }
  std::vector<std::string> reads() const;

 private:
  std::size_t count() const { return first_ ? 1 + rest_.size() : 0; }
  const ScopeChange& at(std::size_t i) const { return i == 0 ? *first_ : *rest_[i - 1]; }

  // The first change inline: most names have one.
  const ScopeChange* first_ = nullptr;
  std::vector<const ScopeChange*> rest_;
};

struct Scope {
  std::unordered_map<std::string, Binding> names;
  // The modules that the scope star-imports, as dotted names.
  std::vector<std::string> star_imports;
  // Module scope: stores into attributes of imported names ("pkg.mod.ATTR" -> the statements).
  std::unordered_map<std::string, Binding> attribute_writes;
  // Module scope: stores into attributes of the module's own names ("Cls.ATTR" -> the
  // statements).
  std::unordered_map<std::string, Binding> own_attribute_writes;
};

// The scopes that a text's statements make, by path: "" for the module body, "A" and "A.B" for
// the bodies of classes A and A.B. Shared by the versions of a file whose statements change the
// scopes alike (an edit within a function body), with the shapes their bindings point into.
struct Scopes {
  std::unordered_map<std::string, Scope> by_path;
  std::vector<std::shared_ptr<const StatementShape>> shapes;
};

class Bindings {
 public:
  // The statements of the module body, in source order.
  std::vector<Statement> statements;
  std::shared_ptr<const Scopes> scopes;

  // The scope at `path`; null when the text has none there.
  const Scope* scope(const std::string& path) const;
  // The binding of `name` in the scope at `path`; null when the text binds no such name there.
  const Binding* find(const std::string& path, const std::string& name) const;
};

// The bindings of a module's syntax tree (`tree`, an ast.Module) for the module `module_name`
// (dotted), a package's initialiser when `is_package` (relative imports resolve against it).
std::shared_ptr<const Bindings> analyse(py::handle tree, const std::string& module_name,
                                        bool is_package);

// The bindings of a text made of `statements` (in source order): their changes to the scopes
// applied in that order, as analyse does. The scopes of `like` (another version of the file)
// when its statements make the same changes in the same order.
std::shared_ptr<const Bindings> compose(std::vector<Statement> statements,
                                        const Bindings* like = nullptr);

// The bindings of the version of a file that `key` describes, kept with the key: made on first
// use from `tree` when that is the syntax tree of exactly the key's text, else by parsing the
// key's text. Null when the text cannot be analysed (the rule then does not apply).
std::shared_ptr<const Bindings> of(const ModuleKey& key, py::handle tree = py::handle());

}  // namespace vessik::source_model::bindings
