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
#include <string>

#include "vessik/source_model/nodes.h"

namespace vessik::source_model {

class SourceRegistry;

class SourceModule : public ScopeNode {
 public:
  // Reads the file at `path` (already normalised) for `registry`; fails with the interpreter's
  // error when it cannot be read as source text.
  static std::shared_ptr<SourceModule> create(std::string path, std::string module_name,
                                              const std::shared_ptr<SourceRegistry>& registry);
  SourceModule(std::string path, std::string module_name,
               const std::shared_ptr<SourceRegistry>& registry);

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
  // The file's lines as UTF-8 bytes objects, for the tokenizer.
  py::handle encoded_lines();
  // Whether this file is in a pass on the calling thread (an import that reaches it is a cycle).
  bool on_this_threads_chain() const;

  std::string path;
  std::string module_name;
  bool processing = false;

 private:
  // Reads the bytes, decodes them as tokenize.open does and splits the text after each "\n".
  void read_file();

  std::weak_ptr<SourceRegistry> registry_;
  std::string bytes_;
  double mtime_ = 0;
  LinesPtr lines_;
  py::object encoded_lines_;
};

namespace source_file {
void init(py::module_& m);
}

}  // namespace vessik::source_model
