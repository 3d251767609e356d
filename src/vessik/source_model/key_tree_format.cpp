/*
 * Saves a module's key tree as a compact byte string and rebuilds it. Encoding writes a header,
 * the file's identity, the symbols from the root down, and then the exports, imports, used names
 * and recorded reads. Writer and Reader mirror each other, and since fields carry no tags, the
 * write and read functions must handle the same fields in the same order. A failed check in the
 * Reader throws BadFormat, which the public functions catch and turn into an empty result or
 * false. The identity comes before the tree, so it can be read without decoding the symbols.
 */
#include "vessik/source_model/key_tree_format.h"

#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "vessik/support/names_and_paths.h"

namespace vessik::source_model {

namespace {

// Stands at the start of the bytes and is compared before anything else is read.
constexpr std::string_view kMagic = "tovarin-keys\n";
// 3: keys of definitions in the blocks of loops, with and match statements and else branches.
// 6: numbers as variable-length integers, full names derived from the parent's where they
// follow it, no second copy of a child's name.
constexpr std::uint32_t kFormatVersion = 6;
// Limits the recursion of read_symbol, so that damaged bytes cannot exhaust the stack. The root
// has depth 0, and a symbol at depth 257 is refused.
constexpr int kMaxDepth = 256;

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  // Seven bits a byte, the low ones first; the high bit says that more follow.
  void u64(std::uint64_t v) {
    while (v >= 0x80) {
      // The cast keeps the low eight bits. 300 is written as 0xAC 0x02: its low seven bits, 0x2C,
      // with the high bit set, and then 300 >> 7 = 2.
      u8(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    u8(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) { u64(v); }
  // Signed numbers zigzagged, so that small negative ones (-1 for "no line") stay short.
  void i64(std::int64_t v) {
    auto u = static_cast<std::uint64_t>(v);
    // 0, -1, 1, -2 become 0, 1, 2, 3. Working on the unsigned value keeps the shift defined for
    // the smallest negative number too.
    u64((u << 1) ^ (v < 0 ? ~std::uint64_t{0} : 0));
  }
  void str(std::string_view s) {
    // The length goes first, so a string may contain any bytes, zero bytes included.
    u32(static_cast<std::uint32_t>(s.size()));
    out_.append(s);
  }
  void opt_i64(const std::optional<std::int64_t>& v) {
    u8(v ? 1 : 0);
    if (v) i64(*v);
  }
  void opt_str(const std::optional<std::string>& v) {
    u8(v ? 1 : 0);
    if (v) str(*v);
  }
  void raw(std::string_view s) { out_.append(s); }
  // Four bytes, little-endian: the format number, which every format writes the same way.
  void fixed32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  // Moves the buffer out, so the writer is finished after this call.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Signals damaged input inside this file; it carries no details because the callers report just
// success or failure.
struct BadFormat {};

// Reads from a view that it does not own, so the bytes must outlive it. The position never passes
// the end, which keeps the subtractions from the input size below from wrapping.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  std::uint8_t u8() {
    if (pos_ >= in_.size()) throw BadFormat{};
    return static_cast<std::uint8_t>(in_[pos_++]);
  }
  std::uint64_t u64() {
    // Most numbers fit in one byte.
    if (pos_ < in_.size() && !(static_cast<std::uint8_t>(in_[pos_]) & 0x80)) {
      return static_cast<std::uint8_t>(in_[pos_++]);
    }
    // 0xAC 0x02 gives 0x2C | (2 << 7) = 300. Nine bytes hold 63 bits, so a tenth can add just one
    // more.
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      auto byte = u8();
      // A number longer than 64 bits, or a last byte with bits past them, is damage.
      if (shift == 63 && byte > 1) throw BadFormat{};
      v |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80)) return v;
      if (shift == 63) throw BadFormat{};
    }
  }
  std::uint32_t u32() {
    auto v = u64();
    if (v > UINT32_MAX) throw BadFormat{};
    return static_cast<std::uint32_t>(v);
  }
  std::int64_t i64() {
    auto u = u64();
    // Undoes the zigzag: an odd number gives a mask of all ones and an even one a mask of zero. So
    // 3 becomes 1 ^ ~0 = -2, and 2 becomes 1.
    return static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1));
  }
  bool flag() {
    auto v = u8();
    // Flags are written as 0 or 1, so another value means damage.
    if (v > 1) throw BadFormat{};
    return v == 1;
  }
  // The result points into the input and is valid only as long as those bytes are.
  std::string_view view() {
    auto size = u32();
    // Compared with what is left rather than by adding to the position, so a huge length cannot
    // overflow the sum.
    if (size > in_.size() - pos_) throw BadFormat{};
    auto s = in_.substr(pos_, size);
    pos_ += size;
    return s;
  }
  std::string str() { return std::string(view()); }
  // A count of items that each take at least `min_size` bytes.
  std::uint32_t count(std::size_t min_size) {
    auto n = u32();
    // Checked before the caller allocates or loops. With 10 bytes left and items of at least 3
    // bytes, a count of 4 is refused because it needs 12.
    if (static_cast<std::size_t>(n) * min_size > in_.size() - pos_) throw BadFormat{};
    return n;
  }
  std::optional<std::int64_t> opt_i64() {
    if (!flag()) return std::nullopt;
    return i64();
  }
  std::optional<std::string> opt_str() {
    if (!flag()) return std::nullopt;
    return str();
  }
  std::uint32_t fixed32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(u8()) << (8 * i);
    return v;
  }
  void expect(std::string_view s) {
    // substr shortens its result near the end, so input that is too short fails the comparison
    // instead of being read past its end.
    if (in_.substr(pos_, s.size()) != s) throw BadFormat{};
    pos_ += s.size();
  }
  bool at_end() const { return pos_ == in_.size(); }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
};

// Sums and differences of the line ranges' numbers wrap instead of overflowing: a damaged entry
// gives odd numbers, never undefined behaviour, and every number comes back as written.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

void write_strings(Writer& w, const std::vector<std::string>& items) {
  w.u32(static_cast<std::uint32_t>(items.size()));
  for (const auto& item : items) w.str(item);
}

std::vector<std::string> read_strings(Reader& r) {
  // Even an empty string takes one byte for its length.
  std::vector<std::string> items(r.count(1));
  for (auto& item : items) item = r.str();
  return items;
}

// The type byte comes first, so that the reader can create the right class. The shared first line
// follows, then the sections of the classes the span belongs to; read_span has to take them in
// this order.
void write_span(Writer& w, const SourceSpanBase& span) {
  w.u8(static_cast<std::uint8_t>(span.type()));
  w.opt_i64(span.first_line);
  if (auto* scope = dynamic_cast<const ScopeSpan*>(&span)) {
    w.opt_i64(scope->body_start);
    w.opt_i64(scope->header_line);
    // The flag keeps a span without ranges apart from one with an empty list.
    w.u8(scope->line_ranges ? 1 : 0);
    if (scope->line_ranges) {
      // Each range from the one before: usually it starts where that one ended, on the next
      // line, so that only its length is more than one zero byte.
      w.u32(static_cast<std::uint32_t>(scope->line_ranges->size()));
      ScopeSpan::LineRange previous{0, 0, 0};
      for (const auto& range : *scope->line_ranges) {
        w.i64(wrapping_sub(range.start, previous.end));
        w.i64(wrapping_sub(range.end, range.start));
        w.i64(wrapping_sub(range.line, wrapping_add(previous.line, 1)));
        previous = range;
      }
    }
    w.opt_i64(scope->end_line);
    w.opt_str(scope->header_indent);
    w.opt_str(scope->body_indent);
    w.u8(scope->one_line ? 1 : 0);
  }
  if (auto* function = dynamic_cast<const FunctionSpan*>(&span)) {
    write_strings(w, function->args);
    write_strings(w, function->kwonly_args);
    w.opt_str(function->kwarg);
  }
  if (auto* lambda = dynamic_cast<const LambdaSpan*>(&span)) {
    w.opt_str(lambda->source);
    w.opt_str(lambda->body_source);
  }
}

// A span of the concrete type `T`, with views of the parts that the type has (null where not),
// so that reading needs no run-time type tests.
struct NewSpan {
  SpanPtr span;
  ScopeSpan* scope = nullptr;
  FunctionSpan* function = nullptr;
  LambdaSpan* lambda = nullptr;
};

// The raw pointers are taken before the shared pointer is moved into the result. They point into
// the same object and last as long as the span does.
template <typename T>
NewSpan new_span(const LinesPtr& lines) {
  auto made = std::make_shared<T>(lines);
  NewSpan result;
  if constexpr (std::is_base_of_v<ScopeSpan, T>) result.scope = made.get();
  if constexpr (std::is_base_of_v<FunctionSpan, T>) result.function = made.get();
  if constexpr (std::is_base_of_v<LambdaSpan, T>) result.lambda = made.get();
  result.span = std::move(made);
  return result;
}

SpanPtr read_span(Reader& r, const LinesPtr& lines) {
  NewSpan made;
  // The byte may hold a number that is no known type; the default case refuses it.
  switch (static_cast<SpanType>(r.u8())) {
    case SpanType::Base:
      made = new_span<SourceSpanBase>(lines);
      break;
    case SpanType::Node:
      made = new_span<NodeSpan>(lines);
      break;
    case SpanType::Scope:
      made = new_span<ScopeSpan>(lines);
      break;
    case SpanType::Definition:
      made = new_span<DefinitionSpan>(lines);
      break;
    case SpanType::Function:
      made = new_span<FunctionSpan>(lines);
      break;
    case SpanType::Class:
      made = new_span<ClassSpan>(lines);
      break;
    case SpanType::Module:
      made = new_span<ModuleSpan>(lines);
      break;
    case SpanType::Lambda:
      made = new_span<LambdaSpan>(lines);
      break;
    default: throw BadFormat{};
  }
  made.span->first_line = r.opt_i64();
  if (auto* scope = made.scope) {
    scope->body_start = r.opt_i64();
    scope->header_line = r.opt_i64();
    if (r.flag()) {
      // A range consists of three numbers of at least one byte each.
      std::vector<ScopeSpan::LineRange> ranges(r.count(3));
      ScopeSpan::LineRange previous{0, 0, 0};
      for (auto& range : ranges) {
        // Reverses the differences of write_span. The end builds on the start just restored, so
        // the three reads cannot be reordered.
        range.start = wrapping_add(previous.end, r.i64());
        range.end = wrapping_add(range.start, r.i64());
        range.line = wrapping_add(wrapping_add(previous.line, 1), r.i64());
        previous = range;
      }
      scope->line_ranges = std::move(ranges);
    }
    scope->end_line = r.opt_i64();
    scope->header_indent = r.opt_str();
    scope->body_indent = r.opt_str();
    scope->one_line = r.flag();
  }
  if (auto* function = made.function) {
    function->args = read_strings(r);
    function->kwonly_args = read_strings(r);
    function->kwarg = r.opt_str();
  }
  if (auto* lambda = made.lambda) {
    lambda->source = r.opt_str();
    lambda->body_source = r.opt_str();
  }
  return std::move(made.span);
}

// The dotted path of names from `root` down to `symbol`; none when `symbol` is not below it.
std::optional<std::string> path_below(const SourceSymbol& root, const SymbolPtr& symbol) {
  std::vector<std::string> names;
  for (SymbolPtr current = symbol; current; current = current->parent()) {
    if (current.get() == &root) {
      std::reverse(names.begin(), names.end());
      if (names.empty()) return std::nullopt;
      return support::runtime_utils::join_dotted(names);
    }
    names.push_back(current->name);
  }
  return std::nullopt;
}

// How a symbol's full name and original full name are written.
enum NameForm : std::uint8_t {
  kFullNameGiven = 0,    // the full name follows
  kFullNameBelow = 1,    // the parent's full name, a dot and the name
  kOriginalDiffers = 2,  // the original full name follows (else it is the full name)
};

// Tells whether the reader can rebuild the full name from the parent's. Parent `pkg.m` and name
// `f` fit `pkg.m.f`, whose length is 5 + 1 + 1 = 7. The length is compared first, which makes the
// index of the dot valid and keeps the two parts from overlapping.
bool named_below(const SourceSymbol* parent, const SourceSymbol& symbol) {
  if (!parent) return false;
  const auto& full = symbol.full_name;
  const auto& head = parent->full_name;
  return full.size() == head.size() + 1 + symbol.name.size() && full.starts_with(head) &&
         full[head.size()] == '.' && full.ends_with(symbol.name);
}

// Writes a symbol and then its children, so that a parent's full name is known when the reader
// reaches them. The root has no parent and therefore has its full name written out.
void write_symbol(Writer& w, const SourceSymbol& symbol, const SourceSymbol* parent) {
  w.u8(static_cast<std::uint8_t>(symbol.type()));
  w.str(symbol.name);
  const bool below = named_below(parent, symbol);
  const bool differs = symbol.original_full_name != symbol.full_name;
  w.u8((below ? kFullNameBelow : kFullNameGiven) | (differs ? kOriginalDiffers : 0));
  if (!below) w.str(symbol.full_name);
  if (differs) w.str(symbol.original_full_name);
  w.str(symbol.owner);
  w.u8(symbol.in_main_guard ? 1 : 0);
  w.u8(symbol.span ? 1 : 0);
  if (symbol.span) write_span(w, *symbol.span);
  w.u32(static_cast<std::uint32_t>(symbol.children().size()));
  // The name under which the child is stored is not written; add_child files it again from the
  // child itself.
  for (const auto& [name, child] : symbol.children()) write_symbol(w, *child, &symbol);
}

// Creates the concrete class that the type byte names. A module key is accepted just at the root,
// since a tree describes one module.
SymbolPtr make_symbol(SymbolType type, std::string name, std::string full_name, SpanPtr span,
                      std::string owner, int depth) {
  switch (type) {
    case SymbolType::Symbol:
      return std::make_shared<SourceSymbol>(std::move(name), std::move(full_name), std::move(span),
                                            std::move(owner));
    case SymbolType::NodeKey:
      return std::make_shared<NodeKey>(std::move(name), std::move(full_name), std::move(span),
                                       std::move(owner));
    case SymbolType::ScopeKey:
      return std::make_shared<ScopeKey>(std::move(name), std::move(full_name), std::move(span),
                                        std::move(owner));
    case SymbolType::DefinitionKey:
      return std::make_shared<DefinitionKey>(std::move(name), std::move(full_name), std::move(span),
                                             std::move(owner));
    case SymbolType::FunctionKey:
      return std::make_shared<FunctionKey>(std::move(name), std::move(full_name), std::move(span),
                                           std::move(owner));
    case SymbolType::ClassKey:
      return std::make_shared<ClassKey>(std::move(name), std::move(full_name), std::move(span),
                                        std::move(owner));
    case SymbolType::ModuleKey:
      if (depth != 0) throw BadFormat{};
      return std::make_shared<ModuleKey>(std::move(name), std::move(full_name), std::move(span),
                                         std::move(owner));
    default: throw BadFormat{};
  }
}

// Reads one symbol with everything below it, taking the fields in the order of write_symbol.
SymbolPtr read_symbol(Reader& r, const LinesPtr& lines, const SourceSymbol* parent, int depth) {
  if (depth > kMaxDepth) throw BadFormat{};
  auto type = static_cast<SymbolType>(r.u8());
  auto name = r.str();
  auto form = r.u8();
  // A form above 3 has unknown bits, and a name derived from the parent needs a parent; the root
  // has none, so this check guards the dereference below.
  if (form > (kFullNameBelow | kOriginalDiffers) || ((form & kFullNameBelow) && !parent)) {
    throw BadFormat{};
  }
  std::string full_name;
  if (form & kFullNameBelow) {
    // Must run before the name is moved into the new symbol further down.
    full_name.reserve(parent->full_name.size() + 1 + name.size());
    full_name.append(parent->full_name).append(1, '.').append(name);
  } else {
    full_name = r.str();
  }
  std::optional<std::string> original;
  if (form & kOriginalDiffers) original = r.str();
  auto owner = r.str();
  bool guard = r.flag();
  SpanPtr span = r.flag() ? read_span(r, lines) : nullptr;
  SymbolPtr symbol = make_symbol(type, std::move(name), std::move(full_name), std::move(span),
                                 std::move(owner), depth);
  // Without the flag, the value from the constructor stays.
  if (original) symbol->original_full_name = std::move(*original);
  symbol->in_main_guard = guard;
  // A child takes at least seven bytes: type, name length, form, owner length, guard flag, span
  // flag and child count. Its full name may be left out, so it does not count.
  auto count = r.count(7);
  for (std::uint32_t i = 0; i < count; ++i) {
    // The child is read with its whole subtree before it is added; its full name comes from the
    // pointer to this symbol, not from a parent link.
    auto child = read_symbol(r, lines, symbol.get(), depth + 1);
    // A child of a name or full name already there is not added: damage.
    const auto before = symbol->children().size();
    symbol->add_child(child);
    if (symbol->children().size() != before + 1) throw BadFormat{};
  }
  return symbol;
}

}  // namespace

// Compares the encoded bytes, so equality covers the type and the fields that write_span stores,
// but not the line lists. A field added to write_span is compared here as well.
bool same_fields(const SourceSpanBase& a, const SourceSpanBase& b) {
  Writer wa, wb;
  write_span(wa, a);
  write_span(wb, b);
  return wa.take() == wb.take();
}

std::string encode_key_tree(const ModuleKey& root) {
  Writer w;
  w.raw(kMagic);
  w.fixed32(kFormatVersion);
  // Path, file key and content hash must stay directly after the format number, because
  // peek_key_tree_identity reads them there.
  w.str(root.path);
  w.str(root.file_key);
  w.str(root.content_hash);
  w.i64(root.stamp.mtime_ns);
  w.i64(root.stamp.size);
  w.u8(root.racy ? 1 : 0);
  write_symbol(w, root, nullptr);
  // Collected first because the count is written before the entries. An exported symbol that is
  // not below this root has no path and is left out.
  std::vector<std::pair<std::string, std::string>> exports;
  for (const auto& [name, symbol] : root.exports) {
    if (auto path = path_below(root, symbol)) exports.emplace_back(name, *path);
  }
  w.u32(static_cast<std::uint32_t>(exports.size()));
  for (const auto& [name, path] : exports) {
    w.str(name);
    // The path stands for the symbol, so decoding can link the export to the object already in the
    // tree instead of a second copy.
    w.str(path);
  }
  write_strings(w, root.imports);
  write_strings(w, root.used_names);
  // The model's digest and what it read (SourceRegistry::still_current): the other modules it
  // looked up, the path of the key it found for each (empty for none) and that key's digest.
  w.str(root.model_digest);
  w.u32(static_cast<std::uint32_t>(root.reads.size()));
  for (const auto& read : root.reads) {
    w.str(read.module);
    w.str(read.path);
    w.str(read.model_digest);
  }
  return w.take();
}

// Reads the start of the bytes and stops there, so a result says nothing about whether the tree
// behind it can be decoded.
std::optional<KeyTreeIdentity> peek_key_tree_identity(std::string_view bytes) {
  try {
    Reader r(bytes);
    r.expect(kMagic);
    if (r.fixed32() != kFormatVersion) return std::nullopt;
    KeyTreeIdentity identity;
    identity.path = r.str();
    r.str();  // the file key
    identity.content_hash = r.str();
    return identity;
  } catch (const BadFormat&) {
    return std::nullopt;
  }
}

// Tells a tree in a different format from damage: it is true for the right opening text followed
// by another number, and false when the text differs or the bytes end too early.
bool of_another_format(std::string_view bytes) {
  try {
    Reader r(bytes);
    r.expect(kMagic);
    return r.fixed32() != kFormatVersion;
  } catch (const BadFormat&) {
    return false;
  }
}

// Gives null for damaged bytes, another format or a root that is not a module key. A tree filled
// in part is dropped and never returned.
ModuleKeyPtr decode_key_tree(std::string_view bytes) {
  try {
    Reader r(bytes);
    r.expect(kMagic);
    if (r.fixed32() != kFormatVersion) return nullptr;
    auto path = r.str();
    auto file_key = r.str();
    auto content_hash = r.str();
    auto mtime_ns = r.i64();
    auto size = r.i64();
    auto racy = r.u8();
    if (racy > 1) return nullptr;
    // The source lines are not stored, so the restored spans share one line list that holds
    // nothing.
    auto lines = std::make_shared<const Lines>();
    // Depth 0 also admits other symbol types; the cast turns those into null, which is refused
    // next.
    auto root = std::dynamic_pointer_cast<ModuleKey>(read_symbol(r, lines, nullptr, 0));
    if (!root) return nullptr;
    root->path = path;
    root->file_key = file_key;
    root->content_hash = content_hash;
    root->stamp = {mtime_ns, size};
    root->racy = racy != 0;
    auto export_count = r.count(2);
    for (std::uint32_t i = 0; i < export_count; ++i) {
      auto name = r.str();
      // Needs the complete tree. A path that leads to no symbol makes the whole entry unusable.
      auto symbol = root->lookup(r.str());
      if (!symbol) return nullptr;
      root->exports.emplace_back(name, symbol);
    }
    for (auto& name : read_strings(r)) root->add_import(name);
    for (auto& name : read_strings(r)) {
      // Names already listed are skipped, so the first occurrence sets the order.
      if (std::find(root->used_names.begin(), root->used_names.end(), name) ==
          root->used_names.end()) {
        root->used_names.push_back(name);
      }
    }
    root->model_digest = r.str();
    // A read is stored as three strings, each with at least a length byte.
    auto read_count = r.count(3);
    for (std::uint32_t i = 0; i < read_count; ++i) {
      auto module = r.str();
      auto found = r.str();
      // The third field is not part of the stored form and starts at 0.
      root->reads.push_back({std::move(module), std::move(found), 0, r.str()});
    }
    // Bytes left over mean that the content does not match the layout, even if every field could
    // be read.
    if (!r.at_end()) return nullptr;
    return root;
  } catch (const BadFormat&) {
    return nullptr;
  }
}

}  // namespace vessik::source_model
