// tovarin.vessik.source_model.symbols: the symbol table of one version of one source file.
//
// Spans say where a definition lies (they share the file's one list of lines); symbols are the
// identity keys of named definitions, arranged in a tree under the file's own key. Two symbols
// are equal exactly when their dotted full names are, whatever their kind: that is how the same
// definition is paired across two versions of a file. A whole key tree can be written without
// its lines into a validated byte format and read back (source_model/key_tree_format.h).
//
// Keys and spans are plain C++ objects: they hold no Python object and need no GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vessik/source_model/symbol_ptr.h"
#include "vessik/support/file_stamp.h"

namespace vessik::source_model {

namespace py = pybind11;

namespace bindings {
class Bindings;
}

// The owner of every key that stands for a definition of another file.
inline constexpr std::string_view kForeigner = "Foreigner";

using Lines = std::vector<std::string>;
using LinesPtr = std::shared_ptr<const Lines>;


enum class SpanType : std::uint8_t { Base = 1, Node, Scope, Definition, Function, Class, Module, Lambda };

// Where an element lies: the file's lines (shared by every span of one file version) and the
// 1-based first line (decorators included), which is unset until a node sets it.
class SourceSpanBase {
 public:
  explicit SourceSpanBase(LinesPtr lines) : lines(std::move(lines)) {}
  virtual ~SourceSpanBase() = default;
  virtual SpanType type() const { return SpanType::Base; }
  // A new span of the same type with the same fields (lines shared).
  virtual std::shared_ptr<SourceSpanBase> clone() const {
    return std::make_shared<SourceSpanBase>(*this);
  }

  // The first line; throws when it was never set.
  std::int64_t first() const;
  const Lines& line_list() const;

  LinesPtr lines;
  std::optional<std::int64_t> first_line;
};
using SpanPtr = std::shared_ptr<SourceSpanBase>;

// The span of a node that needs nothing more than its first line.
class NodeSpan : public SourceSpanBase {
 public:
  using SourceSpanBase::SourceSpanBase;
  SpanType type() const override { return SpanType::Node; }
  SpanPtr clone() const override { return std::make_shared<NodeSpan>(*this); }
};

// The line layout of a definition that opens a block: header, body, indentation and the
// character range of every body line within the body text.
class ScopeSpan : public NodeSpan {
 public:
  struct LineRange {
    std::int64_t start;
    std::int64_t end;
    std::int64_t line;
    bool operator==(const LineRange&) const = default;
  };

  using NodeSpan::NodeSpan;
  SpanType type() const override { return SpanType::Scope; }
  SpanPtr clone() const override { return std::make_shared<ScopeSpan>(*this); }

  Lines body_lines() const;
  std::string body_source() const;
  Lines header_lines() const;
  std::string header_source() const;
  virtual std::string source() const;
  virtual Lines source_lines() const;
  // The body lines whose character range has its midpoint in (start, end].
  std::vector<std::int64_t> select_lines(std::int64_t start_offset, std::int64_t end_offset) const;
  // One range per body line, from offset 0 over the whole body text.
  void build_line_ranges();

  std::optional<std::int64_t> body_start;
  std::optional<std::int64_t> header_line;
  std::optional<std::vector<LineRange>> line_ranges;
  std::optional<std::int64_t> end_line;
  std::optional<std::string> header_indent;
  std::optional<std::string> body_indent;
  bool one_line = false;
};

// A decorated definition's span: the decorator lines lie between the first line and the header.
class DefinitionSpan : public ScopeSpan {
 public:
  using ScopeSpan::ScopeSpan;
  SpanType type() const override { return SpanType::Definition; }
  SpanPtr clone() const override { return std::make_shared<DefinitionSpan>(*this); }
  Lines decorator_lines() const;
  std::string decorators() const;
};

// A function's span also records its parameter names.
class FunctionSpan : public DefinitionSpan {
 public:
  using DefinitionSpan::DefinitionSpan;
  SpanType type() const override { return SpanType::Function; }
  SpanPtr clone() const override { return std::make_shared<FunctionSpan>(*this); }
  std::vector<std::string> args;         // "*" + the variadic name first, then the positional ones
  std::vector<std::string> kwonly_args;
  std::optional<std::string> kwarg;
};

class ClassSpan : public DefinitionSpan {
 public:
  using DefinitionSpan::DefinitionSpan;
  SpanType type() const override { return SpanType::Class; }
  SpanPtr clone() const override { return std::make_shared<ClassSpan>(*this); }
};

// The whole file as one body: its source lines are the file's lines, its source the whole text
// dedented.
class ModuleSpan : public ScopeSpan {
 public:
  using ScopeSpan::ScopeSpan;
  SpanType type() const override { return SpanType::Module; }
  SpanPtr clone() const override { return std::make_shared<ModuleSpan>(*this); }
  std::string source() const override;
  Lines source_lines() const override;
};

// A lambda's span carries the text of the lambda's logical line and the part behind its last
// colon.
class LambdaSpan : public NodeSpan {
 public:
  using NodeSpan::NodeSpan;
  SpanType type() const override { return SpanType::Lambda; }
  SpanPtr clone() const override { return std::make_shared<LambdaSpan>(*this); }
  std::optional<std::string> source;
  std::optional<std::string> body_source;
};

enum class SymbolType : std::uint8_t {
  Symbol = 1, NodeKey, ScopeKey, DefinitionKey, FunctionKey, ClassKey, ModuleKey
};

// The identity key and symbol-table entry of one named element.
class SourceSymbol : public std::enable_shared_from_this<SourceSymbol> {
 public:
  SourceSymbol(std::string name, std::string full_name, SpanPtr span, std::string owner);
  virtual ~SourceSymbol() = default;
  virtual SymbolType type() const { return SymbolType::Symbol; }

  // Equality and hash go by the full name alone, for every key type.
  bool operator==(const SourceSymbol& other) const { return full_name == other.full_name; }
  std::size_t hash() const { return std::hash<std::string>()(full_name); }

  // The children in their order, as (name, symbol) pairs.
  const std::vector<std::pair<std::string, SymbolPtr>>& children() const { return children_; }
  SymbolPtr child(std::string_view name) const;
  // Enters `child` under its name unless a child of the same full name is already there; a
  // different child of that name is replaced in place. With `at_start` the child goes first.
  void add_child(const SymbolPtr& child, bool at_start = false);
  // Makes room for `count` children in all.
  void reserve_children(std::size_t count);
  // Takes every child out.
  void clear_children();
  // Orders the children of this symbol and of every descendant by first line (stable).
  void sort_children();
  // The descendant at a dotted path relative to this symbol, or null.
  SymbolPtr lookup(std::string_view path) const;
  // Gives every span of this subtree the list of lines.
  void set_lines(const LinesPtr& lines);
  SymbolPtr root();
  std::string relative_name();
  bool is_foreign() const { return owner == kForeigner; }
  // Every descendant under its path built from `path` (this symbol's full name when empty) and
  // the names along the way, depth first.
  std::vector<std::pair<std::string, SymbolPtr>> collect_all(const std::string& path = "") const;
  std::vector<std::pair<std::string, SymbolPtr>> relative_symbols() const;
  // A plain symbol with this name under `parent` (not entered there), first line `line`.
  SymbolPtr copy_into(const SymbolPtr& parent, std::int64_t line, std::string owner) const;
  SymbolPtr parent() const { return parent_.lock(); }
  void set_parent(const SymbolPtr& parent) { parent_ = parent; }

  std::string name;
  std::string full_name;
  SpanPtr span;
  std::string original_full_name;
  std::string owner;
  bool in_main_guard = false;

 private:
  // Up to this many children are found by a scan: most symbols have a few, and an index of
  // their own would cost more than the children.
  static constexpr std::size_t kUnindexed = 8;
  bool indexed() const { return children_.size() > kUnindexed; }
  std::optional<std::size_t> position_of(std::string_view child_name) const;
  bool has_full_name(const std::string& child_full_name) const;
  void reindex();

  std::vector<std::pair<std::string, SymbolPtr>> children_;
  // Names hashed as views, so that a lookup makes no string.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
      return std::hash<std::string_view>()(name);
    }
  };
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>>
      index_;  // name -> position in children_ (only past kUnindexed children)
  std::unordered_set<std::string> full_names_;  // full names of the children (likewise)
  std::weak_ptr<SourceSymbol> parent_;
};

// The key types of the node kinds; each keeps the equality by full name and adds nothing else.
class NodeKey : public SourceSymbol {
 public:
  using SourceSymbol::SourceSymbol;
  SymbolType type() const override { return SymbolType::NodeKey; }
};
class ScopeKey : public NodeKey {
 public:
  using NodeKey::NodeKey;
  SymbolType type() const override { return SymbolType::ScopeKey; }
};
class DefinitionKey : public ScopeKey {
 public:
  using ScopeKey::ScopeKey;
  SymbolType type() const override { return SymbolType::DefinitionKey; }
};
class FunctionKey : public DefinitionKey {
 public:
  using DefinitionKey::DefinitionKey;
  SymbolType type() const override { return SymbolType::FunctionKey; }
  // "fullname" and "file" for log and report data, as display names. Needs the GIL.
  py::dict describe();
};
class ClassKey : public DefinitionKey {
 public:
  using DefinitionKey::DefinitionKey;
  SymbolType type() const override { return SymbolType::ClassKey; }
};

// The file's own key: root of the key tree and the file's cache entry. Besides the symbol
// fields it carries what identifies the file's content and the file's export, import and
// used-name tables.
class ModuleKey : public ScopeKey {
 public:
  using ScopeKey::ScopeKey;
  SymbolType type() const override { return SymbolType::ModuleKey; }

  // Whether the file's content is no longer the one this key describes: a different size is a
  // change, the same modification time and size are none (unless the key was taken within the
  // file system's clock resolution of the file's last write), else the bytes' digest decides.
  // Needs the GIL.
  bool file_changed() const;
  // Takes the fingerprint of the read that this key describes.
  void set_stamp(const support::disk_cache::FileSnapshot& snapshot);
  void add_import(const std::string& full_name);

  std::string path;
  bool from_cache = false;
  std::string file_key;      // MD5 digest of the path's text
  std::string content_hash;  // MD5 digest of the file's bytes
  support::disk_cache::FileStamp stamp{0, -1};  // modification time (ns) and size when read
  bool racy = true;          // the read was too close to the file's last write to trust `stamp`
  std::vector<std::pair<std::string, SymbolPtr>> exports;
  std::vector<std::string> imports;  // insertion-ordered set
  std::unordered_set<std::string> import_set;
  std::vector<std::string> used_names;  // insertion-ordered set
  // What the text binds, made on first use (source_model/bindings.h); never written to the cache.
  mutable std::shared_ptr<const bindings::Bindings> bindings;
  // The registry's count of this path's last change when the model was finished; 0 for a key
  // not finished in this process (a cached one).
  std::uint64_t made_at = 0;
  // What the model read of other files' keys, by module name: the path of the key it found
  // (empty for none), that path's last change then (0 in a key from the source cache) and the
  // found key's model digest (SourceRegistry::still_current).
  struct Read {
    std::string module;
    std::string path;
    std::uint64_t changed_at;
    std::string model_digest;
  };
  std::vector<Read> reads;
  void note_read(std::string module, std::pair<std::string, std::uint64_t> found,
                 std::string model_digest);
  // What the model holds, in one digest: the text's, the module's name and, for each key it
  // read, that key's; two keys with the same digest hold the same model. Empty where unknown:
  // for a package (the modules linked into it change its key) and for a model that read a key
  // of unknown digest.
  std::string model_digest;
  void finish_model_digest();
  // The model was built on the live version's, from the statements whose text changed.
  bool built_on_live = false;
  // The text's top-level statements as a reload's quick path found them (first and last line,
  // digest of the text), kept for the next reload; empty until then.
  struct StatementLines {
    long first_line;
    long last_line;
    std::size_t digest;
  };
  std::vector<StatementLines> statement_lines;
  // The key tree (children and exports) and the bindings were let go: the version is no longer
  // live, and only a rollback may make it live again, which builds them again from the text
  // (source_model/quick_model.h, `refill`).
  bool hollow = false;
  void make_hollow();
  // The lines of the model built on this key that shares some of its keys (those keys' parent
  // is that model's key and their spans lie on these lines); null when it lent none.
  LinesPtr lent_lines;
};

// MD5 hexadecimal digest (base::md5_hex).
std::string md5_hex(std::string_view bytes);

// The symbol behind a Python key object; null for none. TypeError for anything else.
SymbolPtr symbol_ptr(py::handle key);
// The Python key object of a symbol; none for null.
py::object symbol_object(const SymbolPtr& symbol);

// Python views of the C++ types, for the modules that bind the kinds.
py::handle span_class(SpanType type);
py::handle symbol_class(SymbolType type);

namespace symbols {
void init(py::module_& m);
}

namespace detail {

// The module's Python objects, resolved when it initialises (symbols_bind.cpp; kept for the
// life of the process).
struct State {
  py::handle span_classes[9];
  py::handle symbol_classes[8];
  py::handle iter_child_nodes;  // ast.iter_child_nodes
};
State& state();

}  // namespace detail

}  // namespace vessik::source_model
