// tovarin.vessik.source_model.source_file: one Python source file of the user's program, read
// from disk the way the interpreter reads it and turned into the node model. The file node is the
// top of its node tree and owns the file's symbol table, the module key, which is also the entry
// that the source cache keeps for the file.
//
// Two passes: preprocess() before the module's code runs (the cached key, or a parse and a build
// of the top-level definitions and plain assignments), process() after it (the rest of the tree,
// imports linked across files, exports, uses of imported modules, sorting, the cache store).
// Both passes of all files are serialised by the registry's processing lock.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>

#include "vessik/source_model/nodes.h"
#include "vessik/support/disk_cache.h"

namespace vessik::source_model {

class SourceRegistry;

// Hands one read of a file to the next SourceModule made for that path on this thread, for the
// life of the object: a reload reads its file once and decides, parses and compiles from that
// read.
class PreparedRead {
 public:
  PreparedRead(std::string path, support::disk_cache::FileSnapshot snapshot);
  ~PreparedRead();
  PreparedRead(const PreparedRead&) = delete;
  PreparedRead& operator=(const PreparedRead&) = delete;

  // Takes the innermost read waiting for `path` on this thread, if there is one.
  static std::optional<support::disk_cache::FileSnapshot> take(const std::string& path);
};

// While one is alive on this thread, a file's own failure in SourceModule::preprocess (it cannot
// be read or decoded, or does not parse) is neither logged nor shown: the file keeps it as its
// `refusal` and preprocess returns, so that an import can raise what the interpreter raises.
class RefusalsToImporter {
 public:
  RefusalsToImporter();
  ~RefusalsToImporter();
  RefusalsToImporter(const RefusalsToImporter&) = delete;
  RefusalsToImporter& operator=(const RefusalsToImporter&) = delete;
};

// The user's error for a source file that cannot be read (`os_error`): one line that names the
// file and the reason, then UserCodeFailure.
[[noreturn]] void raise_unreadable(py::handle os_error, const std::string& path);

// What the interpreter's own compilation of a file's bytes raises (as an import would), or a
// null object when they compile.
py::object interpreter_error(const std::string& bytes, const std::string& path);

class SourceModule : public ScopeNode {
 public:
  // A model of chosen statements of a text only (a reload's quick path,
  // source_model/quick_model.h): `tree`, an ast.Module of those statements at their lines in the
  // text, is modelled instead of a parse of the whole text; nothing is loaded from or stored in
  // the source cache, and neither the key nor the package link is registered. `lookup_key`, when
  // set, is the key that dotted names in the statements resolve against; `lines`, when set, are
  // the text's lines (no file is read).
  struct Partial {
    py::object tree;
    ModuleKeyPtr lookup_key;
    LinesPtr lines;
  };

  // Reads the file at `path` (already normalised) for `registry`. A file that cannot be read or
  // decoded as source text fails later, in preprocess.
  static std::shared_ptr<SourceModule> create(std::string path, std::string module_name,
                                              const std::shared_ptr<SourceRegistry>& registry);
  SourceModule(std::string path, std::string module_name,
               const std::shared_ptr<SourceRegistry>& registry);
  static std::shared_ptr<SourceModule> create_partial(
      std::string path, std::string module_name, const std::shared_ptr<SourceRegistry>& registry,
      Partial partial);
  SourceModule(std::string path, std::string module_name,
               const std::shared_ptr<SourceRegistry>& registry, Partial partial);

  const char* kind_name() const override { return "Module"; }
  const char* keyword() const override { return ""; }
  bool is_scope_stop() const override { return true; }

  void post_init() override;
  SpanPtr new_span() override;
  void init_span() override;
  std::string name_contribution() const override { return module_name; }
  SymbolPtr key_of_kind(std::string name, std::string full_name, SpanPtr span,
                        std::string owner) override;
  void make_key() override {}
  void register_key() override {}

  void add_import(const std::string& full_name);
  // The base package of a relative import of `level`.
  std::string resolve_relative(std::int64_t level) const;
  void preprocess();
  void process();
  void link_into_package();
  void scan_all();
  void register_module_key();
  void store();
  ModuleKeyPtr load();

  ModuleKeyPtr module_key() const { return std::static_pointer_cast<ModuleKey>(key); }
  std::shared_ptr<SourceRegistry> registry() const;
  // The registry's key or parsed file of another module, noted among what this model read.
  ModuleKeyPtr read_key_for_module(const std::string& full_name) const;
  std::shared_ptr<SourceModule> read_module_for_name(const std::string& full_name) const;
  // The file's lines as UTF-8 bytes objects, for the tokenizer.
  // Drops the syntax trees of the file and of every node (the symbol table keeps what later
  // steps need), once the file is processed; see keep_syntax_tree.
  void release_syntax_tree();
  // Whether this file is in a pass on the calling thread (an import that reaches it is a cycle).
  bool on_this_threads_chain() const;

  // Whether the file could be read and decoded (else preprocess fails with the reason).
  bool readable() const { return !read_error_; }
  // The file's bytes as read (the one read this version was made from).
  const std::string& bytes() const { return bytes_; }
  // The read again, for a model of the same read made another way.
  support::disk_cache::FileSnapshot snapshot() const;
  // The key that dotted names of the text resolve against.
  SymbolPtr lookup_key() const;

  std::optional<Partial> partial;

  std::string path;
  std::string module_name;
  bool processing = false;
  // Keeps the syntax tree after process (a reload's trial, whose tree is compiled and read for
  // its bindings after process; the reload releases it).
  bool keep_syntax_tree = false;
  // The file's own failure (an OSError, or what its decoding or parse raised) that preprocess
  // kept under RefusalsToImporter; null otherwise.
  py::object refusal;

 private:
  // Takes the file's snapshot (the prepared one, or a read of its own), decodes the bytes as
  // tokenize.open does and splits the text after each "\n". A failure is kept in read_error_.
  void read_file();
  // A failure of the file itself: kept as the refusal under RefusalsToImporter, else shown as
  // the user's error (UserCodeFailure).
  void refuse(py::handle exc);
  // The parsed text, or a null object when the file refused to parse.
  py::object parse();

  std::weak_ptr<SourceRegistry> registry_;
  std::string bytes_;
  std::string digest_;
  support::disk_cache::FileSnapshot stamp_;  // the read's fingerprint (its data moved out)
  py::object read_error_;
  LinesPtr lines_;
  bool syntax_released_ = false;
};

namespace source_file {
void init(py::module_& m);
}

}  // namespace vessik::source_model
