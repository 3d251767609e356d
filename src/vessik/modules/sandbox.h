// tovarin.vessik.modules.sandbox: the throw-away module record in which a module update runs
// what an edit changed, apart from the running program.
//
// SandboxModule makes a fresh module from the file (the read that the module update prepared, or
// one of its own made with read_new_text; a main module's name becomes a ModuleName, so its main
// block does not run) and a fresh and complete source model of the file. Its namespace starts as
// a copy of the live module's, without the names the edit removed; then only the statements of
// the module update's plan (modules/statement_plan.h) run there, as user code without tracing,
// and its object tree is built with the module kind's child kinds. sys.modules holds the live
// module throughout: no other thread ever sees the fresh one. Afterwards, also when the run
// fails, everything the run changed outside the fresh module is put back entry by entry: the
// interpreter's builtins, the entries of sys.modules that were there (an entry for a module that
// the run imported stays), the namespaces of the tracked modules (the live module's included)
// and the dictionaries, lists and sets they hold (registries that the run filled). The stores
// into other tracked modules are kept in `writes` for the module update. New code that raises
// SystemExit or KeyboardInterrupt, or starts threads, fails the run as the user's error; new code
// still running after five seconds is named in a notice.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "vessik/modules/module_records.h"
#include "vessik/source_model/bindings.h"
#include "vessik/source_model/statement_split.h"
#include "vessik/support/disk_cache.h"

namespace vessik::modules::sandbox {

namespace py = pybind11;

// While one is alive on this thread, the next sandbox made on it builds its new text's model on
// this live version's where it can (source_model/quick_model.h).
class LiveVersion {
 public:
  // `path`: the normal form of the module's path.
  LiveVersion(std::string path, source_model::ModuleKeyPtr key,
              std::shared_ptr<const source_model::bindings::Bindings> bindings);
  ~LiveVersion();
  LiveVersion(const LiveVersion&) = delete;
  LiveVersion& operator=(const LiveVersion&) = delete;

  // The innermost one alive on this thread, if any.
  static const LiveVersion* current();

  std::string path;
  source_model::ModuleKeyPtr key;
  std::shared_ptr<const source_model::bindings::Bindings> bindings;
  // The sandbox makes its module only when it runs (a save whose plan runs nothing needs none).
  bool module_on_run = false;

 private:
  const LiveVersion* outer_;
};

class SandboxModule : public module_records::ModuleObject {
 public:
  // A store that the new code's run made into the namespace of another tracked module: undone
  // after the run; the module update makes it again where the edit asks for it.
  struct Write {
    py::object record;  // the record of the module written to
    py::object key;
    py::object before;  // null: the name was not there
    py::object after;   // null: the run removed it
  };

  void post_init() override;
  // Makes the module the new code runs in, when the sandbox was made without it.
  void make_module();

  // What the run does, set by the module update before it runs: the live module whose values
  // the namespace starts from, the names the edit removed, and the statements to run (indices of
  // the new text's statements; `undecorated`: defs that run without their decorators).
  py::object live_module;
  std::vector<std::string> removed_names;
  std::vector<std::size_t> statements;
  std::vector<std::size_t> undecorated;
  // Runs the whole text instead (a text without a syntax tree: its compilation shows why).
  bool whole_text = false;
  // After the run: the functions the undecorated defs made, by name (the namespace keeps the
  // live value under the name).
  std::vector<std::pair<std::string, py::object>> undecorated_functions;

  void do_set_symbol(py::handle symbol_table) override;
  py::object do_new_source() override;
  // The code of the statements to run (with the future imports they need), from the new text's
  // syntax tree.
  py::object do_get_code_of_statements();
  void do_run() override;
  void do_execute() override;
  py::object do_child_kinds() override;
  bool runs_for_import() const override { return false; }

  int traverse(visitproc visit, void* arg) const override;
  void fill_namespace();
  void clear_references() override;

  // The new text's syntax tree: the source model's, or parsed once from the text.
  py::object syntax_tree();
  // The syntax node of the new text's statement at `index`.
  py::object statement_node(std::size_t index);
  // Whether the new text's model was built on the live version's, parsing only what changed.
  bool quick() const { return quick_; }
  // Drops the syntax tree once the run has served (the module update's rollback needs none).
  void release_syntax_tree() {
    tree_ = py::object();
    quick_nodes_.clear();
  }

  // The stores into other tracked modules of the last run, in the order found.
  std::vector<Write> writes;

 private:
  py::object whole_source();
  // The normal form of the path.
  std::string normal_path() const;

  py::object tree_;
  bool quick_ = false;
  bool module_made_ = false;
  // The quick model's statements, and the syntax nodes of those parsed so far.
  std::vector<source_model::statement_split::Segment> quick_segments_;
  std::vector<py::object> quick_nodes_;
};

// The text of the file at `path` (normalised) for a reload, in one read. A file that had text at
// its last load (the source registry's key for the path) and is found empty, or that cannot be
// read, is caught in the middle of a save: it is read again, up to five reads 0.1 s apart (the
// GIL released meanwhile). A file that stays unreadable is the user's error, shown as one line
// (UserCodeFailure); one that stays empty is taken as it is.
support::disk_cache::FileSnapshot read_new_text(const std::string& path);

// The class, valid once the module is initialised.
py::handle sandbox_module_class();

void init(py::module_& m);

}  // namespace vessik::modules::sandbox
