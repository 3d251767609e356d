// The logic of spans and symbols; their Python classes are in symbols_bind.cpp.
#include "vessik/source_model/symbols.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "vessik/base/md5.h"
#include "vessik/base/sha256.h"
#include "vessik/pyutil.h"
#include "vessik/support/disk_cache.h"
#include "vessik/support/display_names.h"
#include "vessik/support/source_text.h"

namespace vessik::source_model {

// ---------------------------------------------------------------------------------------------
// Spans

namespace {

// The list is allocated once and never deleted, so a reference to it stays valid even while static
// objects are destroyed at exit.
const Lines& empty_lines() {
  static const Lines* const lines = new Lines();
  return *lines;
}

Lines slice(const Lines& lines, std::int64_t first, std::int64_t last) {
  Lines result;
  const auto count = static_cast<std::int64_t>(lines.size());
  for (std::int64_t n = std::max<std::int64_t>(first, 1); n <= last && n <= count; ++n) {
    result.push_back(lines[static_cast<std::size_t>(n - 1)]);
  }
  return result;
}

// Unwraps a field that a node must have set before; the exception names the field, where reading
// an empty optional would be undefined behaviour.
std::int64_t need(const std::optional<std::int64_t>& value, const char* field) {
  if (!value) throw std::logic_error(std::string("span field ") + field + " is not set");
  return *value;
}

}  // namespace

std::int64_t SourceSpanBase::first() const { return need(first_line, "first_line"); }

const Lines& SourceSpanBase::line_list() const { return lines ? *lines : empty_lines(); }

Lines ScopeSpan::body_lines() const {
  return slice(line_list(), need(body_start, "body_start"), need(end_line, "end_line"));
}

std::string ScopeSpan::body_source() const {
  return std::string(support::source_text::rstrip(support::source_text::join_lines(line_list(), need(body_start, "body_start"),
                                                   need(end_line, "end_line"))));
}

Lines ScopeSpan::header_lines() const {
  auto header = need(header_line, "header_line");
  if (one_line) return slice(line_list(), header, header);
  return slice(line_list(), header, need(body_start, "body_start") - 1);
}

std::string ScopeSpan::header_source() const {
  std::string joined;
  for (const auto& line : header_lines()) joined += line;
  return std::string(support::source_text::rstrip(joined));
}

std::string ScopeSpan::source() const {
  return std::string(support::source_text::rstrip(support::source_text::join_lines(line_list(), first(), need(end_line, "end_line"))));
}

// Splits the text that source() returns instead of slicing the file's lines, so whatever was
// stripped from its end is missing here too. Each piece keeps its newline, and a last piece
// without one runs to the end of the text: "a\nb" gives "a\n" and "b". An empty source gives no
// lines.
Lines ScopeSpan::source_lines() const {
  std::string whole = source();
  Lines result;
  std::size_t start = 0;
  while (start < whole.size()) {
    std::size_t end = whole.find('\n', start);
    end = end == std::string::npos ? whole.size() : end + 1;
    result.push_back(whole.substr(start, end - start));
    start = end;
  }
  return result;
}

// Needs build_line_ranges() to have run; until then nothing is selected. The interval is open at
// its start and closed at its end, so two selections that meet at an offset never both return the
// same line.
std::vector<std::int64_t> ScopeSpan::select_lines(std::int64_t start_offset,
                                                  std::int64_t end_offset) const {
  std::vector<std::int64_t> result;
  if (!line_ranges) return result;
  for (const auto& range : *line_ranges) {
    // A range from 0 to 7 has its midpoint at 3 after rounding down. It is selected by offsets 2
    // to 3 but not by 3 to 7.
    auto middle = static_cast<std::int64_t>(std::floor((range.start + range.end) / 2.0));
    if (start_offset < middle && middle <= end_offset) result.push_back(range.line);
  }
  return result;
}

void ScopeSpan::build_line_ranges() {
  // The body's lines as body_lines() gives them, read in place.
  const Lines& all = line_list();
  const auto count = static_cast<std::int64_t>(all.size());
  const std::int64_t start = need(body_start, "body_start");
  const std::int64_t last = std::min(need(end_line, "end_line"), count);
  std::vector<LineRange> ranges;
  // Without this check an empty body could give a negative count, which the cast would turn into a
  // huge reservation.
  if (last >= std::max<std::int64_t>(start, 1)) {
    ranges.reserve(static_cast<std::size_t>(last - std::max<std::int64_t>(start, 1) + 1));
  }
  std::int64_t offset = 0;
  std::int64_t line = start;
  for (std::int64_t n = std::max<std::int64_t>(start, 1); n <= last; ++n) {
    const auto& text_line = all[static_cast<std::size_t>(n - 1)];
    auto length = static_cast<std::int64_t>(support::source_text::code_points(text_line));
    ranges.push_back({offset, offset + length, line++});
    offset += length;
  }
  line_ranges = std::move(ranges);
}

Lines DefinitionSpan::decorator_lines() const {
  // Returns before the line fields are read, so a span without lines gives an empty list here even
  // when those fields are unset.
  if (line_list().empty()) return {};
  // Without decorators the first line is the header line, so the slice ends before it starts and
  // is empty.
  return slice(line_list(), first(), need(header_line, "header_line") - 1);
}

std::string DefinitionSpan::decorators() const {
  std::string joined;
  for (const auto& line : decorator_lines()) joined += line;
  return std::string(support::source_text::rstrip(joined));
}

// Joins the whole list and reads no line field, so it works on a module span whose body and end
// lines were never set.
std::string ModuleSpan::source() const {
  std::string joined;
  for (const auto& line : line_list()) joined += line;
  return support::source_text::dedent(joined);
}

Lines ModuleSpan::source_lines() const { return line_list(); }

// ---------------------------------------------------------------------------------------------
// Symbols

SourceSymbol::SourceSymbol(std::string name, std::string full_name, SpanPtr span,
                           std::string owner)
    : name(std::move(name)),
      full_name(std::move(full_name)),
      span(std::move(span)),
      original_full_name(this->full_name),
      owner(std::move(owner)) {}

// Past kUnindexed children the answer comes from index_, which stores positions in children_.
// Whatever moves entries within children_ must therefore call reindex() before the next lookup.
SymbolPtr SourceSymbol::child(std::string_view child_name) const {
  if (!indexed()) {
    for (const auto& [name, symbol] : children_) {
      if (name == child_name) return symbol;
    }
    return nullptr;
  }
  auto it = index_.find(child_name);
  return it == index_.end() ? nullptr : children_[it->second].second;
}

std::optional<std::size_t> SourceSymbol::position_of(std::string_view child_name) const {
  if (!indexed()) {
    for (std::size_t i = 0; i < children_.size(); ++i) {
      if (children_[i].first == child_name) return i;
    }
    return std::nullopt;
  }
  auto it = index_.find(child_name);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

bool SourceSymbol::has_full_name(const std::string& child_full_name) const {
  if (!indexed()) {
    return std::any_of(children_.begin(), children_.end(), [&](const auto& entry) {
      return entry.second->full_name == child_full_name;
    });
  }
  // The set holds the full names as they were when entered, while the scan above reads the
  // children's present ones. Changing a child's full_name afterwards leaves the set behind until
  // the next reindex().
  return full_names_.count(child_full_name) > 0;
}

// Rebuilds both tables from children_. At eight children or fewer they are left empty, which is
// correct because the lookups then scan and do not consult them.
void SourceSymbol::reindex() {
  index_.clear();
  full_names_.clear();
  if (children_.size() <= kUnindexed) return;
  index_.reserve(children_.size());
  full_names_.reserve(children_.size());
  for (std::size_t i = 0; i < children_.size(); ++i) {
    index_[children_[i].first] = i;
    full_names_.insert(children_[i].second->full_name);
  }
}

void SourceSymbol::add_child(const SymbolPtr& new_child, bool at_start) {
  // A child whose full name is already present changes nothing, and the symbol passed in keeps the
  // parent it had.
  if (has_full_name(new_child->full_name)) return;
  std::optional<std::size_t> at = position_of(new_child->name);
  if (at_start) {
    if (at) {
      // The existing child keeps its place in front of the others.
      auto existing = children_[*at];
      children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(*at));
      children_.insert(children_.begin(), existing);
    } else {
      children_.insert(children_.begin(), {new_child->name, new_child});
    }
    reindex();
  } else if (at) {
    // The old full name has to leave the set before the slot is overwritten, since it is read from
    // the child being replaced. The name and position stay the same, so index_ needs no change.
    if (indexed()) full_names_.erase(children_[*at].second->full_name);
    children_[*at].second = new_child;
    if (indexed()) full_names_.insert(new_child->full_name);
  } else {
    children_.emplace_back(new_child->name, new_child);
    // The ninth child is the one that makes indexed() true, and the tables are still empty then,
    // so all nine are entered at once. From the tenth on, only the new child is added.
    if (children_.size() == kUnindexed + 1) {
      reindex();
    } else if (indexed()) {
      index_[new_child->name] = children_.size() - 1;
      full_names_.insert(new_child->full_name);
    }
  }
  // The link upwards is weak, so parent and child do not keep each other alive.
  new_child->parent_ = weak_from_this();
}

void SourceSymbol::reserve_children(std::size_t count) {
  children_.reserve(count);
  if (count > kUnindexed) {
    index_.reserve(count);
    full_names_.reserve(count);
  }
}

// Clearing alone would keep the vector's memory, hence the shrink. Children held elsewhere live
// on, with their parent link untouched.
void SourceSymbol::clear_children() {
  children_.clear();
  children_.shrink_to_fit();
  reindex();
}

// Wherever there are two or more siblings, each needs a span with its first line set, or the
// comparison fails. Siblings on the same line keep their order.
void SourceSymbol::sort_children() {
  if (children_.empty()) return;
  auto earlier = [](const auto& a, const auto& b) {
    return a.second->span->first() < b.second->span->first();
  };
  // Children made in source order are in it already.
  if (!std::is_sorted(children_.begin(), children_.end(), earlier)) {
    std::stable_sort(children_.begin(), children_.end(), earlier);
    reindex();
  }
  // Runs also when this level was in order already, since deeper levels may not be.
  for (auto& [child_name, child] : children_) child->sort_children();
}

// For "A.f" the first round finds A among this symbol's children and the second finds f among
// those of A. A part that is missing ends the walk with null.
SymbolPtr SourceSymbol::lookup(std::string_view path) const {
  SymbolPtr current;
  const SourceSymbol* at = this;
  // Each dotted part in turn (an empty part names no child).
  while (true) {
    std::size_t dot = path.find('.');
    current = at->child(path.substr(0, dot));
    if (!current || dot == std::string_view::npos) return current;
    at = current.get();
    path.remove_prefix(dot + 1);
  }
}

// Passing null lets go of the text: line_list() then gives the shared empty list.
void SourceSymbol::set_lines(const LinesPtr& lines) {
  if (span) span->lines = lines;
  for (auto& [child_name, child] : children_) child->set_lines(lines);
}

// This symbol must be owned by a shared pointer, or shared_from_this() throws. The walk ends at a
// symbol whose parent is unset or has been destroyed, so a detached subtree has its own top as
// root.
SymbolPtr SourceSymbol::root() {
  SymbolPtr current = shared_from_this();
  while (auto up = current->parent()) current = up;
  return current;
}

std::string SourceSymbol::relative_name() {
  auto top = root();
  // Drops the root's name and the dot behind it: under root "pkg.mod", "pkg.mod.A.f" loses 8
  // characters and leaves "A.f". The root's own name is shorter than that and gives an empty
  // string. Only lengths are used; the prefix is not compared.
  std::size_t drop = top->full_name.size() + 1;
  return drop >= full_name.size() ? std::string() : full_name.substr(drop);
}

std::vector<std::pair<std::string, SymbolPtr>> SourceSymbol::collect_all(
    const std::string& path) const {
  const std::string& prefix = path.empty() ? full_name : path;
  std::vector<std::pair<std::string, SymbolPtr>> result;
  for (const auto& [child_name, child] : children_) {
    // The path is built from names on the way down, not from the child's full_name, so a caller
    // can list the subtree under another prefix.
    std::string child_path = prefix + "." + child->name;
    result.emplace_back(child_path, child);
    auto below = child->collect_all(child_path);
    result.insert(result.end(), below.begin(), below.end());
  }
  return result;
}

std::vector<std::pair<std::string, SymbolPtr>> SourceSymbol::relative_symbols() const {
  auto all = collect_all();
  std::size_t drop = full_name.size() + 1;
  for (auto& [path, symbol] : all) path = drop >= path.size() ? std::string() : path.substr(drop);
  return all;
}

// The result is a plain SourceSymbol whatever the type of this one, and its span knows only the
// lines and the given first line.
SymbolPtr SourceSymbol::copy_into(const SymbolPtr& new_parent, std::int64_t line,
                                  std::string new_owner) const {
  auto new_span = std::make_shared<SourceSpanBase>(span ? span->lines : nullptr);
  new_span->first_line = line;
  auto copy = std::make_shared<SourceSymbol>(name, new_parent->full_name + "." + name, new_span,
                                             std::move(new_owner));
  copy->set_parent(new_parent);
  // The constructor set this to the new full name, so it is overwritten to keep the origin.
  // Copying "a.f", itself no copy, into "b" gives full name "b.f" and original "a.f".
  copy->original_full_name = original_full_name;
  return copy;
}

py::dict FunctionKey::describe() {
  auto& names = support::display_names::registry();
  py::dict result;
  result["fullname"] = text_of_utf8(names.dotted_name(full_name));
  // The cast gives null when the topmost symbol is not a module key, and "file" is then None.
  auto top = std::dynamic_pointer_cast<ModuleKey>(root());
  result["file"] = top ? py::object(text_of_utf8(names.shorten_name(top->path))) : py::none();
  return result;
}

std::string md5_hex(std::string_view bytes) { return base::md5_hex(bytes); }

bool ModuleKey::file_changed() const {
  namespace dc = support::disk_cache;
  // A file that can no longer be examined has changed.
  std::optional<dc::FileStamp> current = dc::current_stamp(path);
  if (!current) return true;
  switch (dc::compare_stamps(stamp, racy, *current)) {
    case dc::Freshness::kUnchanged:
      return false;
    case dc::Freshness::kChanged:
      return true;
    case dc::Freshness::kHashNeeded:
      break;
  }
  // The stamps alone could not decide, so the bytes are read and hashed. A file that vanishes or
  // becomes unreadable after its stamp was taken counts as changed.
  try {
    return md5_hex(dc::read_snapshot(path).data) != content_hash;
  } catch (const dc::FileError&) {
    return true;
  }
}

// Both values must come from the same snapshot, because file_changed() weighs the stamp together
// with the racy flag.
void ModuleKey::set_stamp(const support::disk_cache::FileSnapshot& snapshot) {
  stamp = snapshot.stamp;
  racy = support::disk_cache::is_racy(snapshot.stamp.mtime_ns, snapshot.taken_ns);
}

// Frees the key tree and the bindings but leaves the path, content hash, imports and reads in
// place.
void ModuleKey::make_hollow() {
  clear_children();
  exports.clear();
  exports.shrink_to_fit();
  bindings.reset();
  lent_lines.reset();
  hollow = true;
}

void ModuleKey::add_import(const std::string& name) {
  // The set decides whether the name is new and the vector keeps the order of first sight, so the
  // two must be filled together.
  if (import_set.insert(name).second) imports.push_back(name);
}

void ModuleKey::note_read(std::string module, std::pair<std::string, std::uint64_t> found,
                          std::string digest) {
  // A module reading its own name reads what it is building.
  if (found.first == path) return;
  // What the model found last is what it used (an import processes the file it finds first).
  for (auto& read : reads) {
    if (read.module != module) continue;
    read.path = std::move(found.first);
    read.changed_at = found.second;
    read.model_digest = std::move(digest);
    return;
  }
  reads.push_back({std::move(module), std::move(found.first), found.second, std::move(digest)});
}

void ModuleKey::finish_model_digest() {
  // Cleared first, so that each early return below leaves the digest empty, which stands for
  // unknown.
  model_digest.clear();
  if (content_hash.empty() || path.ends_with("/__init__.py")) return;
  base::Sha256 digest;
  // The length in front of each text keeps the field borders distinct: "ab" and "c" are hashed as
  // "2:ab1:c", "a" and "bc" as "1:a2:bc".
  auto field = [&digest](std::string_view text) {
    digest.update(std::to_string(text.size()));
    digest.update(":");
    digest.update(text);
  };
  field(content_hash);
  field(full_name);
  // In the order of the names, whichever order the model read them in.
  std::vector<const Read*> ordered;
  for (const auto& read : reads) ordered.push_back(&read);
  std::sort(ordered.begin(), ordered.end(),
            [](const Read* a, const Read* b) { return a->module < b->module; });
  for (const Read* each : ordered) {
    const Read& read = *each;
    // A key that was found but has no digest makes this one unknown as well. A module that was not
    // found has an empty path, passes this test and is hashed with its empty fields, so finding it
    // later changes the digest.
    if (!read.path.empty() && read.model_digest.empty()) return;
    field(read.module);
    field(read.path);
    field(read.model_digest);
  }
  model_digest = base::hex_text(digest.finish());
}

}  // namespace vessik::source_model
