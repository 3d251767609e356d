/*
 * Reads a Python source file into decoded lines, models it in two passes and keeps its symbol
 * table in step with the registry and the source cache. post_init settles the lines and the span
 * first, and a failed read is held there until preprocess reports it. preprocess then adopts a
 * cached key or registers a new one, parses and builds; process needs that key, completes the
 * tree, resolves it, sets the exports and stores the result. Thread-local state carries the
 * prepared reads, the refusal count and the files now in a pass, and both passes hold the
 * registry's processing lock.
 */
#include "vessik/source_model/source_file.h"

#include <pybind11/stl.h>

#include <algorithm>

#include "vessik/base/engine_state.h"
#include "vessik/diagnostics/errors.h"
#include "vessik/diagnostics/log.h"
#include "vessik/pyutil.h"
#include "vessik/source_model/assignments.h"
#include "vessik/source_model/expressions.h"
#include "vessik/source_model/quick_model.h"
#include "vessik/source_model/registry.h"
#include "vessik/source_model/statements.h"
#include "vessik/support/ast_helper.h"
#include "vessik/support/display_names.h"
#include "vessik/support/names_and_paths.h"
#include "vessik/support/stderr_filter.h"

namespace vessik::source_model {

namespace {

// The module's Python objects, resolved when it initialises.
struct State {
  py::handle compile;          // builtins.compile
  py::handle os_error;         // OSError
  py::handle bytes_io;         // io.BytesIO
  py::handle text_wrapper;     // io.TextIOWrapper
  py::handle detect_encoding;  // tokenize.detect_encoding
  py::handle assign;           // ast.Assign
  py::handle name_type;        // ast.Name
  py::handle list_type;        // ast.List
};
State& state() { return base::engine_state<State>(); }

namespace dc = support::disk_cache;

// The reads handed to the next SourceModule of their path, innermost last (taken ones empty).
thread_local std::vector<std::pair<std::string, std::optional<dc::FileSnapshot>>> t_prepared;
// How many RefusalsToImporter are alive on this thread.
thread_local int t_refusals_to_importer = 0;

// The text of the bytes as tokenize.open reads them: the encoding from a BOM or a coding cookie,
// universal newlines, strict decoding unless `errors` says otherwise.
std::string decoded(const std::string& bytes, const char* errors) {
  // Most files name no encoding: no BOM, no "coding" in the two lines that may hold a cookie.
  // tokenize's answer for them is UTF-8, and the text is the bytes with universal newlines.
  if (errors == std::string("strict") && bytes.compare(0, 3, "\xEF\xBB\xBF") != 0) {
    // The head ends at the second newline, or at the end of the bytes when there are fewer. For
    // "a\nb\nc" the first search gives 1 and the second 3, so the head is "a\nb".
    std::size_t end = bytes.find('\n');
    if (end != std::string::npos) end = bytes.find('\n', end + 1);
    std::string_view head(bytes.data(), end == std::string::npos ? bytes.size() : end);
    // The test is deliberately loose: a name such as "encoding" in those lines also matches, which
    // only sends the file down the slower path through tokenize.
    if (head.find("coding") == std::string_view::npos) {
      // The decoded object serves only as a strict validity test. The result is already UTF-8, so
      // the bytes themselves can be returned.
      PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                            "strict");
      if (text) {
        Py_DECREF(text);
        if (bytes.find('\r') == std::string::npos) return bytes;
        std::string out;
        out.reserve(bytes.size());
        // Both "\r\n" and a lone "\r" become one "\n": "a\r\nb\rc" gives "a\nb\nc". Skipping the
        // "\n" after a "\r" keeps line numbers from doubling.
        for (std::size_t i = 0; i < bytes.size(); ++i) {
          if (bytes[i] != '\r') {
            out += bytes[i];
          } else {
            out += '\n';
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
          }
        }
        return out;
      }
      PyErr_Clear();  // not UTF-8: tokenize gives its own error below
    }
  }
  py::bytes data(bytes);
  // The detection consumes a stream of its own, so the wrapper below gets a fresh one that starts
  // at the first byte. With any other `errors` value there is no detection and the bytes are read
  // as UTF-8.
  py::object encoding =
      errors == std::string("strict")
          ? state().detect_encoding(state().bytes_io(data).attr("readline"))[py::int_(0)]
          : py::object(py::str("utf-8"));
  return utf8_text(state()
                       .text_wrapper(state().bytes_io(data), encoding, py::arg("errors") = errors,
                                     py::arg("line_buffering") = true)
                       .attr("read")());
}

// The files that the calling thread is preprocessing or processing, innermost last.
thread_local std::vector<const SourceModule*> t_chain;

// Marks a file as being in a pass on this thread for the life of the object; on_this_threads_chain
// searches these marks.
class OnChain {
 public:
  explicit OnChain(const SourceModule* file) : file_(file) { t_chain.push_back(file); }
  ~OnChain() {
    // The search runs from the innermost entry, so a file entered twice loses only its latest
    // mark. std::next(it).base() turns the reverse iterator into a forward one to the same
    // element, which erase needs.
    auto it = std::find(t_chain.rbegin(), t_chain.rend(), file_);
    if (it != t_chain.rend()) t_chain.erase(std::next(it).base());
  }
  OnChain(const OnChain&) = delete;
  OnChain& operator=(const OnChain&) = delete;

 private:
  const SourceModule* file_;
};

// Clears a flag on every way out of a scope.
class ResetOnExit {
 public:
  explicit ResetOnExit(bool& flag) : flag_(flag) { flag_ = true; }
  ~ResetOnExit() { flag_ = false; }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  bool& flag_;
};

std::string quoted_display(const std::string& path) {
  return "\"" + support::display_names::registry().shorten_name(path) + "\"";
}

// Parses the user's source text as user code: a syntax error is logged as "User Error", its
// cleaned traceback is printed, and it leaves as UserCodeFailure.
py::object parse_user_source(const std::string& source, const std::string& filename) {
  return diagnostics::errors::user_code_guard([&] {
    return support::ast_helper::parse_source(text_of_utf8(source), text_of_utf8(filename),
                                             py::str("exec"));
  });
}

}  // namespace

PreparedRead::PreparedRead(std::string path, dc::FileSnapshot snapshot) {
  t_prepared.emplace_back(std::move(path), std::move(snapshot));
}

// Pops the last entry, whichever it is, so these objects must be destroyed in reverse order of
// creation and on the thread that made them, as nested locals are.
PreparedRead::~PreparedRead() { t_prepared.pop_back(); }

// A taken entry stays in the list, emptied, because the destructor of its PreparedRead still pops
// one entry. A second take for the same path therefore goes on to an outer read, or finds none.
std::optional<dc::FileSnapshot> PreparedRead::take(const std::string& path) {
  for (auto it = t_prepared.rbegin(); it != t_prepared.rend(); ++it) {
    if (it->first != path || !it->second) continue;
    std::optional<dc::FileSnapshot> taken = std::move(it->second);
    // Moving from an optional leaves it engaged, so without the reset a later take would hand out
    // the emptied snapshot.
    it->second.reset();
    return taken;
  }
  return std::nullopt;
}

// A count rather than a flag, so that the end of an inner object leaves an outer one in force.
RefusalsToImporter::RefusalsToImporter() { ++t_refusals_to_importer; }
RefusalsToImporter::~RefusalsToImporter() { --t_refusals_to_importer; }

void raise_unreadable(py::handle os_error, const std::string& path) {
  // An OSError made from a bare message has None as its strerror; its own text is then the reason
  // shown.
  py::object reason = probe_attr_or_none(os_error, "strerror");
  diagnostics::errors::raise_user_failure(
      os_error, "tovarin: " + support::runtime_utils::console_path(path) + " cannot be read (" +
                    (reason.is_none() ? text_of(os_error) : text_of(reason)) +
                    "); the program keeps its code.");
}

py::object interpreter_error(const std::string& bytes, const std::string& path) {
  try {
    // dont_inherit keeps the future statements of the code that is calling from changing how these
    // bytes compile. The code object is dropped, since only success or failure matters.
    state().compile(py::bytes(bytes), text_of_utf8(path), "exec", py::arg("dont_inherit") = true);
    return py::object();
  } catch (py::error_already_set& error) {
    // KeyboardInterrupt and SystemExit do not derive from Exception; they pass through instead of
    // being taken for a fault of the file.
    if (!error.matches(PyExc_Exception)) throw;
    return diagnostics::errors::exception_of(error);
  }
}

std::shared_ptr<SourceModule> SourceModule::create(
    std::string path, std::string module_name, const std::shared_ptr<SourceRegistry>& registry) {
  return make_node<SourceModule>(std::move(path), std::move(module_name), registry);
}

SourceModule::SourceModule(std::string path, std::string module_name,
                           const std::shared_ptr<SourceRegistry>& registry)
    : ScopeNode(nullptr, py::none(), nullptr),
      path(std::move(path)),
      module_name(std::move(module_name)),
      registry_(registry) {}

std::shared_ptr<SourceModule> SourceModule::create_partial(
    std::string path, std::string module_name, const std::shared_ptr<SourceRegistry>& registry,
    Partial partial) {
  return make_node<SourceModule>(std::move(path), std::move(module_name), registry,
                                 std::move(partial));
}

SourceModule::SourceModule(std::string path, std::string module_name,
                           const std::shared_ptr<SourceRegistry>& registry, Partial partial)
    : SourceModule(std::move(path), std::move(module_name), registry) {
  // Must be set before post_init runs, which looks here to choose between given lines and a read
  // of the file.
  this->partial = std::move(partial);
}

// The bytes come from bytes_, because read_file moved them out of stamp_, and the digest goes
// along, so a model made from this snapshot does not hash the bytes again.
dc::FileSnapshot SourceModule::snapshot() const {
  dc::FileSnapshot again;
  again.data = bytes_;
  again.stamp = stamp_.stamp;
  again.taken_ns = stamp_.taken_ns;
  again.digest = digest_;
  return again;
}

SymbolPtr SourceModule::lookup_key() const {
  if (partial && partial->lookup_key) return partial->lookup_key;
  return key;
}

// The file refers to its registry weakly and does not keep it alive. A call after the registry has
// gone ends in check_failed, so callers need no null test.
std::shared_ptr<SourceRegistry> SourceModule::registry() const {
  auto registry = registry_.lock();
  if (!registry) check_failed("the file's registry is gone");
  return registry;
}

void SourceModule::read_file() {
  dc::FileSnapshot snapshot;
  if (auto prepared = PreparedRead::take(path)) {
    snapshot = std::move(*prepared);
  } else {
    try {
      snapshot = dc::read_snapshot(path);
    } catch (const dc::FileError& error) {
      read_error_ = dc::os_error_of(error);
      // An empty list instead of a null pointer lets post_init build a span for an unreadable
      // file; preprocess reports the error later.
      lines_ = std::make_shared<Lines>();
      return;
    }
  }
  // The data and the digest are moved out first, so that stamp_ keeps the fingerprint without a
  // second copy of the file's bytes.
  bytes_ = std::move(snapshot.data);
  std::string known = std::move(snapshot.digest);
  stamp_ = std::move(snapshot);
  // A digest that came with the snapshot is reused. load() later asks the cache by this value
  // together with the path.
  digest_ = known.empty() ? md5_hex(bytes_) : std::move(known);
  std::string text;
  try {
    text = decoded(bytes_, "strict");
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    // The interpreter decides: what it refuses is the file's error; what it accepts (an
    // undecodable byte in a comment) is read with the bytes it never decodes replaced.
    if (py::object refused = interpreter_error(bytes_, path)) {
      read_error_ = refused;
      lines_ = std::make_shared<Lines>();
      return;
    }
    text = decoded(bytes_, "replace");
  }
  auto lines = std::make_shared<Lines>();
  std::size_t start = 0;
  // Each line keeps its "\n", and only the last can lack one: "a\nb" gives "a\n" and "b". Text
  // that ends in a newline adds no empty line, and empty text gives no lines at all.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    lines->push_back(text.substr(start, end - start));
    start = end;
  }
  lines_ = lines;
}

// Returns only while a RefusalsToImporter is alive. Otherwise an OSError leaves through
// raise_unreadable, and any other exception is raised inside the guard so that it is reported like
// a syntax error.
void SourceModule::refuse(py::handle exc) {
  if (t_refusals_to_importer > 0) {
    refusal = py::reinterpret_borrow<py::object>(exc);
    return;
  }
  if (is_instance(exc, state().os_error)) raise_unreadable(exc, path);
  diagnostics::errors::user_code_guard([&] { raise(exc); });
}

py::object SourceModule::parse() {
  if (partial) return partial->tree;
  std::string text = span->line_list().empty() ? "" : scope_span().source();
  if (t_refusals_to_importer == 0) return parse_user_source(text, path);
  try {
    return support::ast_helper::parse_source(text_of_utf8(text), text_of_utf8(path),
                                             py::str("exec"));
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    // The count is above zero on this path, so refuse only records the exception and returns. The
    // null object then makes preprocess stop.
    refuse(diagnostics::errors::exception_of(error));
    return py::object();
  }
}

// The order matters: the lines must be settled before new_span hands them to the span, and
// init_span then measures that span. shared_from_this needs the node to be owned by a shared_ptr
// already.
void SourceModule::post_init() {
  module_ = std::static_pointer_cast<SourceModule>(shared_from_this());
  if (partial && partial->lines) {
    lines_ = partial->lines;
  } else {
    read_file();
  }
  span = new_span();
  init_span();
  // The node's own name is the last part of the dotted one: "a.b.c" gives "c".
  name = support::runtime_utils::split_dotted(module_name).back();
}

SpanPtr SourceModule::new_span() { return std::make_shared<ModuleSpan>(lines_); }

// Line numbers count from 1 and end_line is inclusive, so three lines span 1 to 3, while an empty
// file has first_line 1 and end_line 0.
void SourceModule::init_span() {
  auto& s = scope_span();
  s.first_line = 1;
  s.header_line = 1;
  s.body_start = 1;
  s.header_indent = "";
  s.body_indent = "";
  s.end_line = static_cast<std::int64_t>(s.line_list().size());
  s.build_line_ranges();
}

SymbolPtr SourceModule::key_of_kind(std::string key_name, std::string full, SpanPtr key_span,
                                    std::string owner) {
  return std::make_shared<NodeKey>(std::move(key_name), std::move(full), std::move(key_span),
                                   std::move(owner));
}

void SourceModule::release_syntax_tree() {
  // Set for good: process returns early once it is true, because a second build would have no
  // syntax tree to work from.
  syntax_released_ = true;
  // An explicit stack instead of recursion, so a deeply nested tree cannot exhaust the call stack.
  std::vector<BaseAstNode*> stack{this};
  while (!stack.empty()) {
    BaseAstNode* node = stack.back();
    stack.pop_back();
    if (auto* syntax = dynamic_cast<SyntaxNode*>(node)) {
      syntax->ast_node = py::none();
      syntax->child_ast_nodes.clear();
    }
    for (const auto& child : node->children) stack.push_back(child.get());
  }
}

bool SourceModule::on_this_threads_chain() const {
  return std::find(t_chain.begin(), t_chain.end(), this) != t_chain.end();
}

// Before preprocess has set a key there is no table, and the name is dropped.
void SourceModule::add_import(const std::string& full) {
  if (auto table = module_key()) table->add_import(full);
}

std::string SourceModule::resolve_relative(std::int64_t level) const {
  if (level == 0) return module_name;
  auto parts = support::runtime_utils::split_dotted(module_name);
  const bool initialiser = path.ends_with("/__init__.py") || path == "__init__.py";
  // A package's initialiser already stands for its package, so it drops one part fewer. In module
  // a.b.c, level 1 gives a.b from an ordinary file and a.b.c from an __init__.py.
  std::int64_t drop = initialiser ? level - 1 : level;
  // A level that would use up every part gives an empty name: level 3 in an ordinary file a.b.c
  // drops 3 of 3.
  if (drop >= static_cast<std::int64_t>(parts.size())) return "";
  parts.resize(parts.size() - static_cast<std::size_t>(drop));
  return support::runtime_utils::join_dotted(parts);
}

void SourceModule::register_module_key() {
  if (partial) return;
  registry()->register_key(module_key());
}

ModuleKeyPtr SourceModule::load() {
  if (partial) return nullptr;
  return registry()->cache.load(path, digest_);
}

void SourceModule::store() {
  auto table = module_key();
  // A key read from the cache is there already; a file that did not parse keeps no entry, so
  // that the next run reports its error again.
  if (!table || table->from_cache || ast_node.is_none() || partial) return;
  registry()->cache.store(*table);
}

// Adds a copy of this file's key to the parent package's children, so a.b.c is linked into a.b. A
// name without a dot has no parent and is left alone.
void SourceModule::link_into_package() {
  auto parts = support::runtime_utils::split_dotted(module_name);
  if (parts.size() < 2 || partial) return;
  parts.pop_back();
  auto reg = registry();
  auto package = reg->key_for_module(support::runtime_utils::join_dotted(parts));
  // No key for the package means there is nothing to link into, and the file goes on without the
  // link.
  if (!package) return;
  package->add_child(key->copy_into(package, -1, std::string(kForeigner)));
  package->sort_children();
  package->model_digest.clear();
  // The package has gained a child, so its digest was cleared above as out of date, and the
  // registry is told that the package changed.
  reg->note_changed(package->path);
}

void SourceModule::preprocess() {
  if (diagnostics::log_enabled(diagnostics::Level::Debug)) {
    diagnostics::log(diagnostics::Level::Debug, "Preprocessing source " + quoted_display(path));
  }
  // Nothing has been registered at this point. When the refusal is kept, preprocess returns
  // normally but key stays as it was, so a caller has to look at `refusal` before it calls
  // process.
  if (read_error_) {
    refuse(read_error_);
    return;
  }
  auto reg = registry();
  SourceRegistry::ProcessingLock lock(*reg);
  OnChain on_chain(this);
  if (auto cached = load()) {
    // The cached key takes the fingerprint of this read in place of the one it was stored with.
    cached->set_stamp(stamp_);
    key = cached;
    register_module_key();
    // A cached model with a digest knows what it read (SourceRegistry::still_current).
    if (!cached->model_digest.empty()) cached->made_at = reg->last_change(path);
    // With the lines attached and built set, no parse is needed, and process later returns at once
    // because the key is from_cache.
    cached->set_lines(lines_);
    built = true;
    return;
  }
  auto table = std::make_shared<ModuleKey>(*name, module_name, span, kind_name());
  table->path = path;
  table->file_key = md5_hex(path);
  table->content_hash = digest_;
  table->set_stamp(stamp_);
  key = table;
  // Registration comes before the parse, so the key can already be found while the tree is built.
  // It also stays registered when the parse is refused, with ast_node unset.
  register_module_key();
  link_into_package();
  py::object tree = parse();
  if (!tree) return;
  ast_node = tree;
  child_ast_nodes.clear();
  for (py::handle statement : ast_node.attr("body")) {
    child_ast_nodes.push_back(py::reinterpret_borrow<py::object>(statement));
  }
  // The first pass is limited to these three kinds; process calls build() without a filter for the
  // rest.
  const Kinds kinds{typeid(SourceFunction), typeid(SourceClass), typeid(SourceAssign)};
  build(&kinds);
}

void SourceModule::process() {
  if (!key) check_failed("a file processed before it was preprocessed");
  // A file processed once is done: its syntax tree may be gone since.
  if (module_key()->from_cache || syntax_released_) return;
  // Raises `processing` for the whole pass; the destructor lowers it even when an exception
  // leaves.
  ResetOnExit reset(processing);
  auto reg = registry();
  SourceRegistry::ProcessingLock lock(*reg);
  OnChain on_chain(this);
  if (diagnostics::log_enabled(diagnostics::Level::Debug)) {
    diagnostics::log(diagnostics::Level::Debug, "Processing source " + quoted_display(path));
  }
  try {
    build();
  } catch (py::error_already_set& error) {
    // An exception of this class ends the build but not the pass: what was built so far is still
    // resolved, sorted and stored. Anything else leaves process.
    if (!error.matches(source_model_error())) throw;
  }
  resolve();
  module_key()->sort_children();
  // The exports in source order, whatever order the passes made the keys in.
  scan_all();
  // Comes after the sorting and the exports, so that the digest is taken from the table in its
  // final order.
  if (!partial) module_key()->finish_model_digest();
  // Must precede release_syntax_tree, which sets ast_node to None: store() takes a file without a
  // tree for one that failed to parse and keeps no entry.
  store();
  if (!keep_syntax_tree) release_syntax_tree();
  if (!partial) {
    reg->note_changed(path);
    // Read back after note_changed, so that made_at includes the change this pass has just
    // reported.
    module_key()->made_at = reg->last_change(path);
  }
}

namespace {

void note_read(const SourceModule& file, const std::string& full_name) {
  auto table = file.module_key();
  if (!table) return;
  auto reg = file.registry();
  auto found = reg->observe(full_name);
  std::string digest;
  // An empty first half means the registry found nothing to look up. The digest then stays empty,
  // but the failed search is still noted.
  if (!found.first.empty()) digest = reg->lookup(found.first)->model_digest;
  table->note_read(full_name, std::move(found), std::move(digest));
}

}  // namespace

ModuleKeyPtr SourceModule::read_key_for_module(const std::string& full_name) const {
  note_read(*this, full_name);
  return registry()->key_for_module(full_name);
}

// The note is made before the request, so it records what the registry answered at that moment and
// not what the request itself may bring about.
std::shared_ptr<SourceModule> SourceModule::read_module_for_name(
    const std::string& full_name) const {
  note_read(*this, full_name);
  return registry()->module_for_name(full_name);
}

// Without an `__all__` the exports are all children of the table. A top-level `__all__ = [...]`
// replaces them with the listed names that the table can resolve, in list order.
void SourceModule::scan_all() {
  auto table = module_key();
  // A copy, so clearing it below leaves the table's own children untouched.
  auto exports = table->children();
  if (!ast_node.is_none()) {
    auto self = shared_from_this();
    for (py::handle statement : ast_node.attr("body")) {
      if (Py_TYPE(statement.ptr()) != reinterpret_cast<PyTypeObject*>(state().assign.ptr()))
        continue;
      py::object targets = statement.attr("targets");
      // Only a single plain name assigned a list literal counts. `a = __all__ = [...]` has two
      // targets and is passed over, as are a tuple value and `__all__ += [...]`, which is not an
      // ast.Assign.
      if (py::len(targets) != 1) continue;
      py::object target = targets[py::int_(0)];
      if (Py_TYPE(target.ptr()) != reinterpret_cast<PyTypeObject*>(state().name_type.ptr()) ||
          utf8_text(target.attr("id")) != "__all__") {
        continue;
      }
      py::object value = statement.attr("value");
      if (Py_TYPE(value.ptr()) != reinterpret_cast<PyTypeObject*>(state().list_type.ptr()))
        continue;
      // Cleared for each matching assignment, so the last one in the file decides.
      exports.clear();
      for (py::handle element : value.attr("elts")) {
        NodePtr node = make_child(element, self);
        auto* constant = dynamic_cast<SourceConstant*>(node.get());
        if (!constant || !node->present() || !PyUnicode_Check(constant->value.ptr())) continue;
        if (auto symbol = table->lookup(utf8_text(constant->value))) {
          // A repeated name updates its entry in place: ["f", "g", "f"] exports f and then g.
          auto it = std::find_if(exports.begin(), exports.end(),
                                 [&](const auto& entry) { return entry.first == symbol->name; });
          if (it != exports.end()) {
            it->second = symbol;
          } else {
            exports.emplace_back(symbol->name, symbol);
          }
        }
      }
    }
  }
  table->exports = std::move(exports);
}

// The Python objects are looked up before the early return below, so they are set on a repeated
// initialisation too.
void source_file::init(py::module_& m) {
  state().compile = keep_import("builtins", "compile");
  state().os_error = keep_import("builtins", "OSError");
  state().bytes_io = keep_import("io", "BytesIO");
  state().text_wrapper = keep_import("io", "TextIOWrapper");
  state().detect_encoding = keep_import("tokenize", "detect_encoding");
  state().assign = keep_import("ast", "Assign");
  state().name_type = keep_import("ast", "Name");
  state().list_type = keep_import("ast", "List");
  quick_model::init();
  // A second initialisation puts the classes bound the first time into the new module.
  if (restore_bound_classes(m)) return;
  auto cls = bind_kind<SourceModule, ScopeNode>(m, "SourceModule", "Module", {"Module"});
  cls.def(py::init([](py::handle path, const std::string& module_name) {
            return SourceModule::create(SourceRegistry::normalise(path), module_name,
                                        running_registry());
          }),
          py::kw_only(), py::arg("path"), py::arg("module_name"))
      .def_property_readonly("path", [](const SourceModule& f) { return path_object(f.path); })
      .def_readonly("module_name", &SourceModule::module_name)
      .def_readonly("processing", &SourceModule::processing)
      .def_property_readonly("registry", &SourceModule::registry)
      .def("read_lines",
           [](const SourceModule& f) {
             py::list result;
             for (const auto& line : f.span->line_list()) result.append(text_of_utf8(line));
             return result;
           })
      .def("add_import", &SourceModule::add_import, py::arg("full_name"))
      .def("resolve_relative", &SourceModule::resolve_relative, py::arg("level"))
      .def("preprocess", &SourceModule::preprocess)
      .def("process", &SourceModule::process)
      .def("link_into_package", &SourceModule::link_into_package)
      .def("scan_all", &SourceModule::scan_all)
      .def("register", &SourceModule::register_module_key)
      .def("store", &SourceModule::store)
      .def("load", &SourceModule::load)
      .def("__eq__",
           [](const SourceModule& a, py::handle b) {
             // Equality rests on the module name alone, whatever the paths, and __hash__ uses the
             // same name so that equal files share a hash.
             return py::isinstance<SourceModule>(b) && a.module_name == b.cast<const SourceModule&>().module_name;
           })
      .def("__hash__", [](const SourceModule& f) { return py::hash(py::str(f.module_name)); })
      .def("__repr__", [](const SourceModule& f) { return f.module_name; })
      .def("__str__", [](const SourceModule& f) { return f.module_name; });
  cls.attr("SourceSpan") = span_class(SpanType::Module);
  cls.attr("NodeKey") = symbol_class(SymbolType::ModuleKey);
}

}  // namespace vessik::source_model
