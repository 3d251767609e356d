/*
 * Models an edited file by reusing the live key, the model of its previous text, for statements
 * whose text is unchanged. `build` pairs equal statements of both texts, parses the others alone,
 * joins keys, imports, bindings and reads into a new module key and registers it; a failed check
 * gives an empty result. Keys of statements that kept their lines are lent: both module keys hold
 * them, with the new one as parent, until `reclaim` takes them back. `refill` restores a hollow
 * key's children from its text, and `describe_model` writes a model out as text. `init` must run
 * before `build`.
 */
#include "vessik/source_model/quick_model.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "vessik/pyutil.h"
#include "vessik/source_model/registry.h"
#include "vessik/support/ast_helper.h"

namespace vessik::source_model::quick_model {

namespace {

using statement_split::Segment;

// A span like `span`, `delta` lines further, on `lines` when it lay on `from` (a key copied from
// another file keeps that file's lines).
SpanPtr shifted_span(const SpanPtr& span, long delta, const LinesPtr& from, const LinesPtr& lines) {
  // Works on a clone, because the live symbol still holds `span`. With delta 3 a first line of 10
  // becomes 13; in the line ranges only `line` moves, while start and end stay as they are.
  if (!span) return span;
  SpanPtr made = span->clone();
  if (made->lines == from) made->lines = lines;
  if (made->first_line) *made->first_line += delta;
  if (auto* scope = dynamic_cast<ScopeSpan*>(made.get())) {
    for (auto* line : {&scope->body_start, &scope->header_line, &scope->end_line}) {
      if (*line) **line += delta;
    }
    if (scope->line_ranges) {
      for (auto& range : *scope->line_ranges) range.line += delta;
    }
  }
  return made;
}

// Makes the same key type without children or parent, which `copied` adds. A module key gives
// null, and `copied` passes that null up until `build` gives up.
SymbolPtr new_symbol(const SourceSymbol& of, SpanPtr span) {
  switch (of.type()) {
    case SymbolType::NodeKey:
      return std::make_shared<NodeKey>(of.name, of.full_name, std::move(span), of.owner);
    case SymbolType::ScopeKey:
      return std::make_shared<ScopeKey>(of.name, of.full_name, std::move(span), of.owner);
    case SymbolType::DefinitionKey:
      return std::make_shared<DefinitionKey>(of.name, of.full_name, std::move(span), of.owner);
    case SymbolType::FunctionKey:
      return std::make_shared<FunctionKey>(of.name, of.full_name, std::move(span), of.owner);
    case SymbolType::ClassKey:
      return std::make_shared<ClassKey>(of.name, of.full_name, std::move(span), of.owner);
    case SymbolType::Symbol:
      return std::make_shared<SourceSymbol>(of.name, of.full_name, std::move(span), of.owner);
    case SymbolType::ModuleKey:
      break;
  }
  return nullptr;
}

// A copy of `symbol`'s subtree under `parent`, `delta` lines further.
SymbolPtr copied(const SourceSymbol& symbol, const SymbolPtr& parent, long delta,
                 const LinesPtr& from, const LinesPtr& lines) {
  SymbolPtr made = new_symbol(symbol, shifted_span(symbol.span, delta, from, lines));
  if (!made) return nullptr;
  // The constructors called in `new_symbol` do not take these two values, so they are carried over
  // by hand.
  made->original_full_name = symbol.original_full_name;
  made->in_main_guard = symbol.in_main_guard;
  made->set_parent(parent);
  if (!symbol.children().empty()) made->reserve_children(symbol.children().size());
  for (const auto& [name, child] : symbol.children()) {
    (void)name;
    SymbolPtr inner = copied(*child, made, delta, from, lines);
    if (!inner) return nullptr;
    made->add_child(inner);
  }
  return made;
}

// Puts every span of `symbol`'s subtree that lies on `from` on `lines`.
void retarget(SourceSymbol& symbol, const LinesPtr& from, const LinesPtr& lines) {
  // Changes the spans in place and leaves the line numbers alone, so it suits only symbols whose
  // statement did not move. Spans on other lines than `from` are left untouched.
  if (symbol.span && symbol.span->lines == from) symbol.span->lines = lines;
  for (const auto& [name, child] : symbol.children()) {
    (void)name;
    retarget(*child, from, lines);
  }
}

// The statement of `segments` that holds `line`, or -1.
long segment_of(const std::vector<Segment>& segments, long line) {
  auto after = std::upper_bound(segments.begin(), segments.end(), line,
                                [](long at, const Segment& s) { return at < s.first_line; });
  if (after == segments.begin()) return -1;
  const Segment& found = *std::prev(after);
  if (line > found.last_line) return -1;
  return static_cast<long>(std::prev(after) - segments.begin());
}

// Works on UTF-8 bytes: every byte from 0x80 up counts as part of a word, so a name with non-ASCII
// letters is not cut in the middle.
bool identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Whether `word` stands in `text` as a whole word.
bool has_word(const std::string& text, const std::string& word) {
  // A hit inside a longer word moves the search on by one byte: "import" is not found in
  // "important". Strings and comments are searched like code, so a match there counts too.
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const bool starts = at == 0 || !identifier_char(text[at - 1]);
    const std::size_t end = at + word.size();
    if (starts && (end == text.size() || !identifier_char(text[end]))) return true;
  }
  return false;
}

// Depends on the text and the number of lines but not on the position, so a moved statement keeps
// its hash. Line numbers start at 1, hence the -1 for the index. Equal hashes are only candidates;
// `same_text` decides.
std::size_t text_hash(const Lines& lines, const Segment& segment) {
  std::size_t hash = static_cast<std::size_t>(segment.last_line - segment.first_line);
  for (long line = segment.first_line; line <= segment.last_line; ++line) {
    hash = hash * 1000003u ^ std::hash<std::string>()(lines[static_cast<std::size_t>(line - 1)]);
  }
  return hash;
}

// Compares line by line relative to each segment's start, after the line counts are known to be
// equal, so the loop stays inside both segments.
bool same_text(const Lines& a, const Segment& in_a, const Lines& b, const Segment& in_b) {
  if (in_a.last_line - in_a.first_line != in_b.last_line - in_b.first_line) return false;
  for (long offset = 0; offset <= in_a.last_line - in_a.first_line; ++offset) {
    if (a[static_cast<std::size_t>(in_a.first_line + offset - 1)] !=
        b[static_cast<std::size_t>(in_b.first_line + offset - 1)]) {
      return false;
    }
  }
  return true;
}

// The statement types whose model is their own keys alone.
bool plain_kind(py::handle node) {
  // Compares the class name itself, so other statements, such as an `if` block, a bare call or an
  // annotated assignment, are refused and make `build` give up when they change.
  const std::string type = utf8_text(py::type::of(node).attr("__name__"));
  return type == "FunctionDef" || type == "AsyncFunctionDef" || type == "ClassDef" ||
         type == "Assign";
}

py::handle ast_module_class;  // ast.Module, resolved when the source model initialises

// Wraps loose statements in a module node so that modelling and binding analysis can run on them
// as on a file. The statements keep their own line numbers.
py::object module_of(const std::vector<py::object>& nodes) {
  py::list body;
  for (const auto& node : nodes) body.append(node);
  return py::reinterpret_borrow<py::object>(ast_module_class)(py::arg("body") = body,
                                                              py::arg("type_ignores") = py::list());
}

// `node` may be set while `ok` is false, so callers must test `ok` before they use the node.
struct Parsed {
  py::object node;
  bool ok = false;
};

// The statement parsed alone, checked to be one plain statement on exactly its lines.
Parsed parse_plain(const Lines& lines, const Segment& segment, const std::string& path,
                   const std::string& text) {
  Parsed parsed;
  // A textual test made before parsing: the word anywhere in the statement, even in a function
  // body or a string, is enough to refuse it.
  if (has_word(text, "import")) return parsed;
  try {
    parsed.node = parse_statement(lines, segment, path);
  } catch (py::error_already_set& error) {
    // A syntax error and other ordinary exceptions only refuse the statement. KeyboardInterrupt
    // and SystemExit do not derive from Exception and are passed on.
    if (!error.matches(PyExc_Exception)) throw;
    return parsed;
  }
  if (!parsed.node || !plain_kind(parsed.node)) return parsed;
  long first = parsed.node.attr("lineno").cast<long>();
  py::object decorators = optional_attr(parsed.node, "decorator_list");
  if (decorators) {
    for (py::handle decorator : decorators) {
      first = std::min(first, decorator.attr("lineno").cast<long>());
    }
  }
  parsed.ok = first == segment.first_line &&
              parsed.node.attr("end_lineno").cast<long>() == segment.last_line;
  return parsed;
}

}  // namespace

void init() { ast_module_class = keep_import("ast", "Module"); }

py::object parse_statement(const Lines& lines, const Segment& segment, const std::string& path) {
  // Blank lines before it keep its line numbers those of the text.
  std::string text(static_cast<std::size_t>(segment.first_line - 1), '\n');
  text += statement_split::text_of(lines, segment);
  py::object tree =
      support::ast_helper::parse_source(text_of_utf8(text), text_of_utf8(path), py::str("exec"));
  py::list body = tree.attr("body");
  // An empty object tells the caller that the segment is not exactly one statement, as with two
  // statements joined by a semicolon.
  if (py::len(body) != 1) return py::object();
  return body[0];
}

// An empty result means that this path cannot model the edit, not that the file is wrong. `retry`
// is set once the file has been read and cleared again on success, so after a later refusal it
// still holds the snapshot of that read.
std::optional<Result> build(const ModuleKeyPtr& live,
                            const std::shared_ptr<const bindings::Bindings>& live_made,
                            const std::string& path, const std::string& module_name,
                            const std::shared_ptr<SourceRegistry>& registry,
                            std::optional<support::disk_cache::FileSnapshot>& retry) {
  if (!live_made) return std::nullopt;
  const bindings::Bindings& live_bindings = *live_made;
  // The live key must still be the registry's current one and have its text, since its statements
  // are compared and parsed again from those lines.
  if (!live || !registry->still_current(*live) || !live->span || !live->span->lines) {
    return std::nullopt;
  }
  const LinesPtr live_lines = live->span->lines;
  // The live text's statements: kept with its key when a quick path made it.
  std::optional<std::vector<Segment>> live_split;
  std::vector<std::size_t> live_hashes;
  if (!live->statement_lines.empty()) {
    live_split.emplace();
    for (const auto& statement : live->statement_lines) {
      live_split->push_back({statement.first_line, statement.last_line});
      // The stored digests were made by `text_hash` when an earlier `build` filled
      // `statement_lines`, so they compare directly with the hashes of the new text.
      live_hashes.push_back(statement.digest);
    }
  } else {
    live_split = statement_split::split(*live_lines);
    if (live_split) {
      for (const auto& segment : *live_split) live_hashes.push_back(text_hash(*live_lines, segment));
    }
  }
  // One index is used below for the live statements, their hashes and their bindings, so count and
  // line numbers must agree exactly.
  if (!live_split || live_split->size() != live_bindings.statements.size()) return std::nullopt;
  long last_future = -1;
  for (std::size_t i = 0; i < live_split->size(); ++i) {
    const auto& made = live_bindings.statements[i];
    if ((*live_split)[i].first_line != made.first_line ||
        (*live_split)[i].last_line != made.last_line) {
      return std::nullopt;
    }
    if (made.shape->future) last_future = static_cast<long>(i);
  }
  if (live_bindings.find("", "__all__")) return std::nullopt;

  Result result;
  // Made without a tree: the text is needed first to find out which statements changed, and the
  // tree of just those is set further down.
  result.file = SourceModule::create_partial(path, module_name, registry, SourceModule::Partial{});
  auto& file = *result.file;
  // Taken before the readability check, so the caller gets the snapshot for an unreadable file
  // too.
  retry = file.snapshot();
  if (!file.readable()) return std::nullopt;
  const LinesPtr lines = file.span->lines;
  auto split = statement_split::split(*lines);
  if (!split) return std::nullopt;
  result.segments = *split;
  const auto& segments = result.segments;

  // Each new statement takes the first unused live statement of the same text.
  std::unordered_map<std::size_t, std::vector<std::size_t>> live_by_hash;
  // Filled from the last statement to the first, so the lowest index stands at the back of each
  // bucket. If statements 0 and 2 are equal, the bucket is [2, 0]; the first equal new statement
  // takes 0 and the next takes 2.
  for (std::size_t i = live_split->size(); i-- > 0;) live_by_hash[live_hashes[i]].push_back(i);
  std::vector<long> kept(segments.size(), -1);
  std::vector<bool> live_kept(live_split->size(), false);
  std::vector<std::size_t> hashes(segments.size());
  for (std::size_t j = 0; j < segments.size(); ++j) {
    hashes[j] = text_hash(*lines, segments[j]);
    auto found = live_by_hash.find(hashes[j]);
    if (found == live_by_hash.end()) continue;
    auto& candidates = found->second;
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
      if (!same_text(*live_lines, (*live_split)[*it], *lines, segments[j])) continue;
      kept[j] = static_cast<long>(*it);
      live_kept[*it] = true;
      // A reverse iterator's base lies one element further on, so the next iterator's base is the
      // matched element itself. Erasing it keeps one live statement from serving two new ones.
      candidates.erase(std::next(it).base());
      break;
    }
  }
  // The future imports and everything before them stay as they are.
  for (long i = 0; i <= last_future; ++i) {
    // With the last future import at index 1, new statements 0 and 1 must be paired with live 0
    // and 1. Without a future import `last_future` is -1 and the loop does not run.
    if (static_cast<std::size_t>(i) >= segments.size() || kept[static_cast<std::size_t>(i)] != i) {
      return std::nullopt;
    }
  }

  // The changed statements, parsed alone: the new ones and the live ones they replace.
  result.nodes.assign(segments.size(), py::object());
  std::vector<py::object> fresh;
  for (std::size_t j = 0; j < segments.size(); ++j) {
    // Kept statements are not parsed, and their slot in `result.nodes` stays an empty object.
    if (kept[j] >= 0) continue;
    Parsed parsed =
        parse_plain(*lines, segments[j], path, statement_split::text_of(*lines, segments[j]));
    if (!parsed.ok) return std::nullopt;
    result.nodes[j] = parsed.node;
    fresh.push_back(parsed.node);
  }
  std::vector<py::object> gone;
  std::vector<std::size_t> gone_index;
  for (std::size_t i = 0; i < live_split->size(); ++i) {
    // Deleted statements come here as well as edited ones, so removing something that is not plain
    // also ends in an empty result.
    if (live_kept[i]) continue;
    const Segment& segment = (*live_split)[i];
    Parsed parsed = parse_plain(*live_lines, segment, path,
                                statement_split::text_of(*live_lines, segment));
    if (!parsed.ok) return std::nullopt;
    gone.push_back(parsed.node);
    gone_index.push_back(i);
  }

  // The live keys by the statement that made them.
  std::vector<std::vector<SymbolPtr>> live_keys(live_split->size());
  for (const auto& [name, child] : live->children()) {
    (void)name;
    // Each top-level key must be traced to one statement by its first line; otherwise it could not
    // be decided whether the key is kept or goes away.
    if (!child->span || !child->span->first_line) return std::nullopt;
    long at = segment_of(*live_split, *child->span->first_line);
    if (at < 0) return std::nullopt;
    live_keys[static_cast<std::size_t>(at)].push_back(child);
  }

  // The changed statements' own keys.
  file.partial->tree = module_of(fresh);
  // At this point the new module key holds only the keys of the changed statements, which is what
  // the name comparison below relies on. The kept keys are added after it and before `process`.
  file.preprocess();
  auto key = file.module_key();
  if (!key || file.refusal) return std::nullopt;

  // A name that the edit adds, removes or gives another meaning must not be read by a kept
  // statement, whose dotted names resolved against the live keys.
  std::unordered_set<std::string> before;
  // Each entry is a name, a space and the original full name. If `before` holds "f m.f" and
  // `after` holds "g m.g", both f and g differ; if only the body of f changed, the entries are
  // equal and no name differs. Names contain no space, so cutting at the first one gives the name
  // back.
  std::unordered_set<std::string> after;
  for (std::size_t i : gone_index) {
    for (const auto& symbol : live_keys[i]) before.insert(symbol->name + " " + symbol->original_full_name);
  }
  for (const auto& [name, child] : key->children()) {
    after.insert(name + " " + child->original_full_name);
  }
  std::vector<std::string> differing;
  for (const auto& entry : before) {
    if (!after.count(entry)) differing.push_back(entry.substr(0, entry.find(' ')));
  }
  for (const auto& entry : after) {
    if (!before.count(entry)) differing.push_back(entry.substr(0, entry.find(' ')));
  }
  if (!differing.empty()) {
    for (std::size_t j = 0; j < segments.size(); ++j) {
      if (kept[j] < 0) continue;
      const std::string text = statement_split::text_of(*lines, segments[j]);
      for (const auto& name : differing) {
        // A plain word search, so a mention in a comment or as an attribute also counts. That
        // costs only the fast path.
        if (has_word(text, name)) return std::nullopt;
      }
    }
  }

  // The kept statements' keys, on their new lines: a statement at the same lines shares the
  // live version's keys (they take the new key as their parent, and the new lines once the
  // model is made), a statement that moved gets copies.
  struct Lent {
    // Guards the lent keys: on every early return or exception before `done` is set, the
    // destructor makes the live key their parent again. Their lines need no undoing, because they
    // are changed only after the last check.
    const ModuleKeyPtr& live;
    std::vector<SymbolPtr> keys;
    bool done = false;
    ~Lent() {
      if (done) return;
      for (const auto& symbol : keys) symbol->set_parent(live);
    }
  } lent{live, {}};
  key->reserve_children(key->children().size() + live->children().size());
  for (std::size_t j = 0; j < segments.size(); ++j) {
    if (kept[j] < 0) continue;
    const auto i = static_cast<std::size_t>(kept[j]);
    const long delta = segments[j].first_line - (*live_split)[i].first_line;
    for (const auto& symbol : live_keys[i]) {
      // A changed statement or another kept one already made this name, and which of them should
      // win is not worked out here.
      if (key->child(symbol->name)) return std::nullopt;
      SymbolPtr made = symbol;
      if (delta != 0) {
        made = copied(*symbol, key, delta, live_lines, lines);
        if (!made) return std::nullopt;
      } else {
        // Recorded before the parent is changed, so that the guard covers this symbol from then
        // on.
        lent.keys.push_back(symbol);
      }
      made->set_parent(key);
      key->add_child(made);
    }
  }
  const std::size_t keys = key->children().size();
  // A copy taken before `process`, so that the imports `process` adds can be told from those that
  // were there already.
  std::vector<std::string> fresh_imports = key->imports;
  file.process();
  // The keys were matched to statements before this step, so a child that appears or goes away
  // during it, or any used name, cannot be placed.
  if (key->children().size() != keys || !key->used_names.empty()) return std::nullopt;
  // What the changed statements' dotted names add to the imports, against what the replaced
  // ones added: those may stay only where the new ones add them too.
  std::vector<std::string> added;
  for (const auto& name : key->imports) {
    if (std::find(fresh_imports.begin(), fresh_imports.end(), name) == fresh_imports.end()) {
      added.push_back(name);
    }
  }
  if (!gone.empty()) {
    // The live import list does not say which statement caused an entry, so the replaced
    // statements are modelled again on the live lines. If they added b and the new ones add only
    // c, b might have to go from the list, and `build` gives up.
    auto old_file = SourceModule::create_partial(
        path, module_name, registry, SourceModule::Partial{module_of(gone), live, live_lines});
    old_file->preprocess();
    old_file->process();
    auto old_key = old_file->module_key();
    if (!old_key || old_file->refusal || !old_key->used_names.empty()) return std::nullopt;
    for (const auto& name : old_key->imports) {
      if (std::find(added.begin(), added.end(), name) == added.end()) return std::nullopt;
    }
  }
  // The list and its set are emptied together and filled again through `add_import`, the live
  // names first and then the added ones.
  key->imports.clear();
  key->import_set.clear();
  for (const auto& name : live->imports) key->add_import(name);
  for (const auto& name : added) key->add_import(name);
  key->used_names = live->used_names;

  // The bindings: the kept statements' on their new lines, the changed ones analysed. When
  // every statement kept its text and its lines (a comment changed within a line), they are
  // the live text's, which no one changes.
  bool same_lines = fresh.empty() && segments.size() == live_split->size();
  for (std::size_t j = 0; same_lines && j < segments.size(); ++j) {
    // Comparing first lines is enough, since paired statements have equal text and so equally many
    // lines. One statement moved by a blank line above it already makes this false.
    same_lines = kept[j] == static_cast<long>(j) &&
                 segments[j].first_line == (*live_split)[j].first_line;
  }
  if (same_lines) {
    key->bindings = live_made;
  } else {
    std::vector<bindings::Statement> statements;
    statements.reserve(segments.size());
    std::shared_ptr<const bindings::Bindings> analysed;
    // Without changed statements `analysed` stays null; the loop below then meets no unpaired
    // statement and does not read it.
    if (!fresh.empty()) {
      analysed =
          bindings::analyse(module_of(fresh), key->full_name, path.ends_with("/__init__.py"));
    }
    std::size_t next_fresh = 0;
    for (std::size_t j = 0; j < segments.size(); ++j) {
      if (kept[j] < 0) {
        // The analysed statements are in the order of `fresh`, which was filled by rising j, so a
        // running counter pairs them. If statements 1 and 4 changed, they take entries 0 and 1.
        statements.push_back(analysed->statements[next_fresh++]);
        continue;
      }
      // The live statement's shape, shared, on its new lines.
      bindings::Statement moved = live_bindings.statements[static_cast<std::size_t>(kept[j])];
      const long delta = segments[j].first_line - moved.first_line;
      moved.first_line += delta;
      moved.last_line += delta;
      statements.push_back(std::move(moved));
    }
    key->bindings = bindings::compose(std::move(statements), &live_bindings);
  }

  key->built_on_live = true;
  // No refusal follows from here on, so the lent keys can take the new lines. `lent_lines` tells
  // `reclaim` which lines to look for later, and `done` then stops the guard from giving the keys
  // back.
  for (const auto& symbol : lent.keys) retarget(*symbol, live_lines, lines);
  if (!lent.keys.empty()) live->lent_lines = lines;
  lent.done = true;
  for (std::size_t j = 0; j < segments.size(); ++j) {
    key->statement_lines.push_back({segments[j].first_line, segments[j].last_line, hashes[j]});
  }
  // The kept statements read what the live ones read, which is as it was (checked above): at
  // the change counts of now.
  for (const auto& read : live->reads) {
    // A read that the changed statements made themselves is kept as it is; a live one is added
    // only for a module not yet listed.
    if (std::none_of(key->reads.begin(), key->reads.end(),
                     [&](const ModuleKey::Read& own) { return own.module == read.module; })) {
      key->reads.push_back(read);
      key->reads.back().changed_at = registry->observe(read.module).second;
    }
  }
  // Comes after imports, bindings, statement lines and reads are all in place, and before other
  // code can get the key from the registry.
  key->finish_model_digest();
  registry->register_key(key);
  file.partial.reset();
  file.link_into_package();
  // Read after the key has been registered and linked, so it is the registry's state for this path
  // after those steps.
  key->made_at = registry->last_change(path);
  retry.reset();
  return result;
}

// Makes a key whose symbols were lent whole again. Children that were copied or replaced instead
// still have this parent and these lines, so the loop changes nothing for them. Line numbers need
// no change, as only unmoved statements are lent. Without `lent_lines` it does nothing.
void reclaim(ModuleKey& key) {
  if (!key.lent_lines || !key.span) return;
  for (const auto& [name, child] : key.children()) {
    (void)name;
    child->set_parent(key.shared_from_this());
    retarget(*child, key.lent_lines, key.span->lines);
  }
  // Cleared last, so that a second call returns at once.
  key.lent_lines.reset();
}

void refill(ModuleKey& key, const std::string& module_name,
            const std::shared_ptr<SourceRegistry>& registry) {
  // A key that is not hollow is left alone, so calling this again is harmless.
  if (!key.hollow) return;
  if (!key.span || !key.span->lines) check_failed("a hollow key without its text");
  const LinesPtr lines = key.span->lines;
  std::string text;
  // The lines are joined with nothing between them, so each must carry its own line end. The text
  // comes from the key and not from the disk, where the file may have changed since.
  for (const auto& line : *lines) text += line;
  py::object tree = support::ast_helper::parse_source(text_of_utf8(text), text_of_utf8(key.path),
                                                      py::str("exec"));
  auto file = SourceModule::create_partial(key.path, module_name, registry,
                                           SourceModule::Partial{tree, nullptr, lines});
  file->preprocess();
  file->process();
  auto made = file->module_key();
  // Treated as an internal error and not as a refusal: the key stands for a text that is expected
  // to model.
  if (!made || file->refusal) check_failed("the text of a hollow key no longer models");
  key.reserve_children(made->children().size());
  for (const auto& [name, child] : made->children()) {
    (void)name;
    key.add_child(child);
  }
  key.exports = made->exports;
  // Cleared only once children and exports are in place; after an exception the key still counts
  // as hollow.
  key.hollow = false;
}

namespace {

void describe_span(const SourceSpanBase* span, std::string& out) {
  if (!span) {
    out += " nospan";
    return;
  }
  out += " span" + std::to_string(static_cast<int>(span->type()));
  out += " first=" + (span->first_line ? std::to_string(*span->first_line) : "-");
  if (const auto* scope = dynamic_cast<const ScopeSpan*>(span)) {
    auto number = [](const std::optional<std::int64_t>& value) {
      return value ? std::to_string(*value) : std::string("-");
    };
    out += " body=" + number(scope->body_start) + " header=" + number(scope->header_line) +
           " end=" + number(scope->end_line) + " indent=[" + scope->header_indent.value_or("-") +
           "|" + scope->body_indent.value_or("-") + "] one=" + std::to_string(scope->one_line);
    if (scope->line_ranges) {
      out += " ranges=";
      for (const auto& range : *scope->line_ranges) {
        out += std::to_string(range.start) + ":" + std::to_string(range.end) + "@" +
               std::to_string(range.line) + ",";
      }
    }
  }
  if (const auto* function = dynamic_cast<const FunctionSpan*>(span)) {
    out += " args=";
    for (const auto& arg : function->args) out += arg + ",";
    out += " kwonly=";
    for (const auto& arg : function->kwonly_args) out += arg + ",";
    out += " kwarg=" + function->kwarg.value_or("-");
  }
  if (const auto* lambda = dynamic_cast<const LambdaSpan*>(span)) {
    out += " source=" + lambda->source.value_or("-") + " body=" + lambda->body_source.value_or("-");
  }
}

// Indents by two spaces a level. The "as" line gives the name under which the parent holds the
// child, which is looked up separately from the child's own name; at depth 0 it is indented by one
// space and the child below it by two.
void describe_symbol(const SourceSymbol& symbol, int depth, std::string& out) {
  out += std::string(static_cast<std::size_t>(depth) * 2, ' ') + symbol.name + " " +
         symbol.full_name + " type=" + std::to_string(static_cast<int>(symbol.type())) +
         " owner=" + symbol.owner + " original=" + symbol.original_full_name +
         " guard=" + std::to_string(symbol.in_main_guard);
  describe_span(symbol.span.get(), out);
  out += "\n";
  for (const auto& [name, child] : symbol.children()) {
    out += std::string(static_cast<std::size_t>(depth) * 2 + 1, ' ') + "as " + name + "\n";
    describe_symbol(*child, depth + 1, out);
  }
}

void describe_texts(const char* label, std::vector<std::string> texts, bool sort,
                    std::string& out) {
  // Sorts its own copy, so the caller's list keeps its order. Imports are written sorted, so their
  // order does not show in the text; used names and reads are written as they stand.
  if (sort) std::sort(texts.begin(), texts.end());
  out += label;
  for (const auto& text : texts) out += " " + text;
  out += "\n";
}

void describe_binding(const bindings::Binding& binding, std::string& out) {
  out += " text=" + binding.text() + " definition=" + std::to_string(binding.definition) +
         " imported=" + binding.imported;
  describe_texts(" reads", binding.reads(), false, out);
}

}  // namespace

std::string describe_model(const ModuleKey& key) {
  std::string out;
  describe_symbol(key, 0, out);
  out += "content " + key.content_hash + " path " + key.path + "\n";
  out += "exports";
  for (const auto& [name, symbol] : key.exports) out += " " + name + "=" + symbol->full_name;
  out += "\n";
  describe_texts("imports", key.imports, true, out);
  describe_texts("used", key.used_names, false, out);
  auto made = bindings::of(key);
  // Without bindings the text ends here with a line that says so, after the symbols, exports and
  // names.
  if (!made) return out + "no bindings\n";
  for (const auto& placed : made->statements) {
    const bindings::StatementShape& statement = *placed.shape;
    out += "statement " + std::to_string(placed.first_line) + "-" +
           std::to_string(placed.last_line) + " " + statement.definition +
           " future=" + std::to_string(statement.future) + " form=" + statement.form +
           " decorators=" + statement.decorators + "\n";
    describe_texts(" names", statement.names, false, out);
    describe_texts(" imported", statement.imported, false, out);
    describe_texts(" star", statement.star_imports, false, out);
    describe_texts(" reads", statement.reads, false, out);
    describe_texts(" decorator_reads", statement.decorator_reads, false, out);
  }
  // Each scope is first written to its own string, and entries and scopes are sorted before they
  // are joined, so the iteration order of the containers does not affect the text.
  std::vector<std::string> scopes;
  for (const auto& [path, scope] : made->scopes->by_path) {
    std::string text = "scope " + path + "\n";
    std::vector<std::string> entries;
    for (const auto& [name, binding] : scope.names) {
      std::string entry = " name " + name;
      describe_binding(binding, entry);
      entries.push_back(entry);
    }
    // The prefixes " name", " write" and " own" keep the three tables apart after sorting, even
    // where the same name stands in more than one.
    for (const auto& [name, binding] : scope.attribute_writes) {
      std::string entry = " write " + name;
      describe_binding(binding, entry);
      entries.push_back(entry);
    }
    for (const auto& [name, binding] : scope.own_attribute_writes) {
      std::string entry = " own " + name;
      describe_binding(binding, entry);
      entries.push_back(entry);
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) text += entry;
    describe_texts(" star", scope.star_imports, false, text);
    scopes.push_back(text);
  }
  std::sort(scopes.begin(), scopes.end());
  for (const auto& text : scopes) out += text;
  return out;
}

}  // namespace vessik::source_model::quick_model
