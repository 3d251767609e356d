// tovarin.vessik.modules.module_records: the record of every loaded user module, the registry
// that keeps them, and the action that brings a loaded module to the current text of its file.
//
// ModuleObject is the root of a module's object tree: it holds the live module, its file's
// absolute path, its dotted name, the parsed source of its import and the symbol table of the
// version whose objects are live. The import hooks have the registry make it, then it parses,
// compiles and executes the module. At a reload, ModuleUpdate rebuilds the record's tree from the
// live module, runs the file's current text in a sandbox copy (tovarin.vessik.modules.sandbox),
// compares the two trees and executes the resulting actions at once, nested module updates of the
// files that use a changed name included; its rollback gives the record its old symbol table.
//
// ModuleRegistry holds one record per user module that the import hooks executed, by the
// absolute path of the module's file and, within a file, by the module's dotted name (a file
// imported under two names has two records). Records stay for the rest of the process.
//
// ModuleName is the __name__ of the fresh module in which a main module's new text is tried: a
// text that never equals "__main__", so the program's main block does not run again there.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "vessik/objects/deep_update.h"
#include "vessik/objects/object_tree.h"
#include "vessik/source_model/bindings.h"
#include "vessik/source_model/source_file.h"
#include "vessik/support/disk_cache.h"

namespace vessik::modules::sandbox {
class SandboxModule;
}  // namespace vessik::modules::sandbox

namespace vessik::modules::module_records {

namespace py = pybind11;

class ModuleObject : public objects::object_tree::SymbolicContainer {
 public:
  static constexpr const char* kKindName = "Module";

  // Fields besides the tree's. `source` and `code` stay none until preprocess and run set them.
  py::object path = py::none();
  py::object source = py::none();
  py::object module_name = py::none();
  py::object source_registry = py::none();
  py::object code = py::none();
  py::object lock = py::none();
  // The symbol table of the text whose module code the import executed: a body that a thread
  // still runs (a script's loop) runs that text, whatever reloads came since. The first reload
  // keeps only what that text binds (`body_bindings`) while a thread runs the body, and nothing
  // once none does: a module body never runs again.
  py::object body_symbol = py::none();
  std::shared_ptr<const source_model::bindings::Bindings> body_bindings;
  // The text of `path` when whoever made the record had normalised it already (the import
  // hooks): its source is registered under it without resolving the path again. Not a field.
  std::string normal_path;
  // While a reload compares: the only members its tree holds (the names whose value the run
  // of the new code bound anew); unset, all of them.
  std::optional<std::unordered_set<std::string>> only_members;

  void post_init() override;

  // The parsed source behind `source`; null while there is none.
  std::shared_ptr<source_model::SourceModule> source_file() const;

  // The operations as engine code calls them; each honours a Python override.
  void set_symbol(py::handle symbol_table);
  py::object new_source();
  void preprocess();
  void run();
  py::object get_code();
  void execute();

  // The member filter: dunder names but __all__, debugger names, names of the main block, and
  // names whose value is the builtin of that name; names outside `only_members` when it is set.
  bool do_ignores(py::handle key, py::handle obj) override;
  // Whether `obj` is a function defined in the module's file.
  bool own_function(py::handle obj) const;
  void do_process() override;
  // The members in source order; with `only_members` set, only those (in the order they have
  // among all members).
  py::object do_members() override;
  py::object do_full_name() override;
  py::object do_public_view() override;

  void do_preprocess();
  py::object do_get_code();
  virtual void do_set_symbol(py::handle symbol_table);
  virtual py::object do_new_source();
  virtual void do_run();
  virtual void do_execute();
  // Whether run executes an imported module (not a reload's trial of a new text).
  virtual bool runs_for_import() const { return true; }

  int traverse(visitproc visit, void* arg) const override;
  void clear_references() override;

 protected:
  // The steps of the post-initialisation after the tree's own: the dotted name from the live
  // module, the record as its own module, no parent, the running core's source registry.
  void init_record();
};

class ModuleUpdate : public objects::object_tree::ActionBase {
 public:
  static constexpr int kOrder = 50;
  static constexpr const char* kActionName = "UpdateModule";

  // Fields besides the action's: the registry's live entry of the record's file, the record's
  // key in it, and the record's symbol table before the update (null until execute saves it).
  py::object records = py::none();
  py::object full_name = py::none();
  py::object old_symbol;
  // Set for the updates of the reload's own file: when the file's text is the one whose objects
  // are live, the update does nothing (and records nothing). Not a field.
  bool skip_unchanged = false;
  // The read of the file that the watcher judged the save by, and its digest: the update runs
  // on it instead of reading the file again. Not a field.
  std::optional<support::disk_cache::FileSnapshot> saved;
  std::string saved_digest;

  // The record registered under `full_name` now.
  py::object module() const;

  void do_execute(py::handle executed) override;
  void do_rollback() override;
  py::object do_public_view() override;
  py::object describe_update();

  // The names of the values that this update changed (value_rule::published_name), for the
  // updates of other files that follow in the same reload.
  std::vector<std::string> changed_values;
  // The update ended in a failure (its own, or one of an update nested in it).
  bool failed = false;

  // The parsed source that the record and the source registry held before the update gave them
  // the new text's (null until then; the rollback puts it back), and the path it is under.
  py::object replaced_source;
  std::string source_path;

  // The update modelled the new text whole, or let go of the node tree of the version before:
  // the patcher then gives the memory that became free back to the system. Not a field.
  bool freed_model = false;

  // The live functions that took new line numbers because the edit only moved their statement,
  // with the code they had (the rollback puts it back).
  std::vector<std::pair<py::object, py::object>> shifted;

  int traverse(visitproc visit, void* arg) const override;
  void clear_references() override;

 private:
  void run_update(py::handle executed, py::handle record, const std::string& path,
                  support::disk_cache::FileSnapshot snapshot);
  // What the version of the record's file behind its symbol table binds; null when unknown.
  static std::shared_ptr<const source_model::bindings::Bindings> bindings_of(ModuleObject& record);
  // What the new text that `trial` runs binds, read from its syntax tree; null when it does not
  // parse.
  static std::shared_ptr<const source_model::bindings::Bindings> new_text_bindings(
      sandbox::SandboxModule& trial);
  void note_changed_value(py::handle node);
  // Drops the record's hold on the text that the import ran, keeping what a thread that still
  // runs that module body needs.
  void forget_body_text(ModuleObject& live, bool body_running);
  // Lets the key tree and bindings of the version before go once the update succeeded (the
  // rollback builds them again from its text).
  void hollow_old_version(ModuleObject& live, const std::string& path);
  // `since`: a mark taken before the new text ran.
  static void adopt_sandbox_functions(py::handle sandbox, py::handle module,
                                      const objects::object_tree::HeapMark& since);
  std::vector<std::string> changed_elsewhere(py::handle executed) const;
  // Gives the live functions of the statements that the edit only moved their new line numbers.
  void shift_moved(ModuleObject& live, const source_model::bindings::Bindings& before,
                   const source_model::bindings::Bindings& after,
                   const std::vector<std::pair<std::size_t, std::size_t>>& moved);
  // Puts into the new tree, for each function that an undecorated def made, a node of the live
  // node's kind over it: the comparison then swaps its code into the live function that the
  // decorators wrapped.
  void stand_in_undecorated(py::handle record, py::handle trial);
};

// Makes again in the running program a store that a module's new text makes into another
// tracked module (`a.LIMIT = 10` at module level), where the edit asks for it: the value, moved
// onto the live classes, goes under the name; the rollback puts back what was there.
class AttributeWrite : public objects::object_tree::ActionBase {
 public:
  static constexpr const char* kActionName = "UpdateAttribute";

  // Fields besides the action's (`obj`: the record of the module written to): the name and the
  // value to store (null: the name goes).
  py::object name = py::none();
  py::object value;

  void do_execute(py::handle executed) override;
  void do_rollback() override;
  py::object do_public_view() override;
  py::object describe_write();

  int traverse(visitproc visit, void* arg) const override;
  void clear_references() override;

 private:
  bool stored_ = false;
  py::object saved_;  // what the name held before (null: nothing)
};

// One update per record that the running core's module registry holds for the file, in the
// order of their registration; none for a file without records. With `skip_unchanged` the
// updates do nothing while the file's text is that of the live version.
py::list create_updates(py::handle path, bool skip_unchanged = false,
                        const support::disk_cache::FileSnapshot* saved = nullptr,
                        const std::string& saved_digest = {});

// True when one of the items is a module update of a record whose file is at `path`.
bool find_by_path(py::handle path, py::handle items);

class ModuleRegistry {
 public:
  explicit ModuleRegistry(py::object root);

  // The records of the file at `path` by full name: the registry's own live mapping, made empty
  // and kept when the file has none.
  py::dict entry(py::handle path);
  // Stores the record under its path and its full name, replacing one stored there before.
  void add(py::handle record);
  // The record of a module about to run from the file at `path` (absolute): made, added and
  // returned. `normal_path`, when given, is the path's normal form (SourceRegistry::normalise).
  py::object create(py::handle py_obj, py::handle path, const std::string& normal_path = {});
  // Takes the record out again while it is the one stored under its path and full name (a
  // module whose file the import refused).
  void remove(py::handle record);

  // The per-user store of compiled module code (~/.tovarin/code), made at first use; none when
  // there is no home directory to keep it in.
  support::disk_cache::CodeStore* code_cache();

  py::object root;
  // path -> {full name -> record}; reading a missing path makes its empty entry.
  py::object records_by_path;

 private:
  std::unique_ptr<support::disk_cache::CodeStore> code_cache_;  // made at first use
};

// The equality of the tree's nodes (the same full name), as the class attribute to bind.
py::object node_equality();

// The classes, valid once the module is initialised.
py::handle module_object_class();
py::handle module_update_class();
py::handle attribute_write_class();
py::handle module_name_class();

// Fills the module (module_records_bind.cpp).
void init(py::module_& m);

namespace detail {

// The module's Python objects, resolved when it initialises (module_records_bind.cpp); kept for
// the life of the process.
struct State {
  py::handle module_name_class;
  py::handle module_object_class;
  py::handle module_update_class;
  py::handle attribute_write_class;
  py::handle builtins_dict;
  py::handle compile;
  py::handle exec;
  py::handle call_with_frames_removed;
  py::handle allocate_lock;
};
State& state();

}  // namespace detail

}  // namespace vessik::modules::module_records
