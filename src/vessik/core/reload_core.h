// tovarin.vessik.core.reload_core: the core, the one object that ties the engine together in the
// process that runs the user's program.
//
// The launcher builds one core from the working directory and the run target, then calls
// `run_on_start` and `start` on the main thread. Construction completes the watched patterns,
// prints the banner, announces a first build of the cache, registers the interrupt handler and
// creates every long-lived part (plug-in registry, kind registry, patcher, the debugger group,
// source registry, module registry, watcher); last, the core publishes itself in
// builtins.__qm_core__. `start` starts the services and runs the program; its end is the end of
// the process (0 after a normal end, 1 after a failure), and every way out runs the exit step
// `on_exit` once, through exit_with_code (sys.exit() of the program gives its own code).
//
// The watcher's verdicts arrive on the event queue's worker thread, one at a time: a changed
// module file is reloaded with the project configuration's and the plug-ins' hooks around the
// patch; a failed reload is rolled back; several files edited at once, a deleted module file or a
// change that cannot be patched is a desync, answered by a rollback or, with the option
// full_reload_on_desync, by ending the program with code 3 for a full reload.
//
// The project configuration (`Core.config`) and the reload options (`Core.options`) belong to the
// class: they are computed on their first use, before any core exists, and never again.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

#include <memory>

#include "vessik/core/source_watcher.h"
#include "vessik/modules/patcher.h"
#include "vessik/objects/record_base.h"
#include "vessik/support/core_contract.h"

namespace vessik::core::reload_core {

namespace py = pybind11;

// The effective reload options: the configuration's value where it is not none, else the setting.
class ReloadOptions : public objects::PyRecord {
 public:
  py::object config = py::none();
  py::object full_reload_on_desync = py::none();
  py::object verbose = py::none();

  static py::object pick(py::handle env_value, py::handle config_value);
  void post_init();

  int traverse(visitproc visit, void* arg) const override;
  void clear_references() override;
};

class Core : public objects::PyRecord,
             public support::core_accessor::CoreContract,
             public source_watcher::SaveReceiver {
 public:
  // Fields, in order (the Python objects of the parts; the contract gives the typed parts).
  py::object root = py::none();
  py::object target = py::none();
  py::object patcher_object = py::none();
  py::object frame_manager_object = py::none();
  py::object frame_restarter_object = py::none();
  py::object watcher_object = py::none();
  py::list actions;
  py::object kind_registry_object = py::none();
  py::object source_registry_object = py::none();
  py::object module_registry_object = py::none();
  py::object plugin_registry_object = py::none();
  py::object debugger_object = py::none();

  // The contract with the rest of the engine.
  source_model::SourceRegistry& source_registry() override;
  modules::module_records::ModuleRegistry& module_registry() override;
  objects::kind_registry::KindRegistry& kind_registry() override;
  modules::patcher::ModulePatcher& patcher() override;
  support::core_accessor::PluginHooks& plugin_registry() override;
  bool should_track(py::handle path) override;
  bool should_track_normal(const std::string& normal_path) override;
  void add_watched(py::handle glob) override;
  support::core_accessor::FrameRestarter* frame_restarter() override;
  support::core_accessor::Debugger* debugger() override;
  py::object frame_manager() override;
  void on_exit() override;

  // Puts another plug-in registry in place (the command line's, a test's).
  void set_plugin_registry(py::object registry);

  // The class-level values, computed on first use.
  static py::object config();
  static py::object options();
  // The record of `options()`.
  static ReloadOptions& reload_options();
  static py::object lookup();

  // Construction (the record's post-initialisation).
  void construct();
  // Ctrl-C: before the program runs, the process ends with 0; while it runs, the program gets
  // KeyboardInterrupt as under plain Python (its finally blocks run) and then ends with 0.
  void on_sigint(py::handle signum, py::handle frame);

  // The watcher's hooks.
  void on_module_file_modified(py::handle path);
  // Module files saved together (within the grace period): one reload of the loaded ones, in
  // import order, undone as a whole when one fails.
  void on_module_files_modified(py::handle paths);
  void on_other_file_modified(py::handle path);
  void on_file_created(py::handle path);
  void on_file_deleted(py::handle path);
  void on_many_files_modified(py::handle paths);
  void on_file_moved(py::handle source, py::handle destination);
  void on_file_event(py::handle path);

  // The watcher's saves, by C++ calls: the same as the two hooks above, on the read the event
  // queue judged each file by.
  void on_saved(const modules::patcher::SavedFile& saved) override;
  void on_saved_together(std::vector<modules::patcher::SavedFile>& files) override;

  void reload_module_file(py::handle path);
  void reload_saved(const modules::patcher::SavedFile& saved);
  void handle_desync(py::handle paths, py::handle details);
  void full_reload(py::handle paths, py::handle details);
  void notify_other_file_modified(py::handle path);

  // Start, main loop and exit.
  void run_on_start();
  void start();
  void start_services();
  void run_main();

  int traverse(visitproc visit, void* arg) const override;
  void clear_references() override;

 private:
  template <typename T>
  T& part(T* pointer) const;
  void complete_watched_patterns(py::handle config);
  void roll_back(py::handle path);
  void roll_back_all(py::handle paths);
  void reload_module_files(const std::vector<modules::patcher::SavedFile>& files);
  // The loaded modules among `files`, each after the files it imports.
  std::vector<modules::patcher::SavedFile> in_import_order(
      std::vector<modules::patcher::SavedFile>& files);
  // One line, and true, when the file holds a NUL byte: no reload then.
  bool refuse_null_bytes(const modules::patcher::SavedFile& saved);
  // Prints the reload's action lines when `verbose`.
  void print_actions();
  // One line when the program's own file is not watched (outside the working directory, or
  // ignored): its saves are not reloaded.
  void warn_if_unwatched();
  // The traceback and one line for a reload that the user's new code stopped with a
  // BaseException that is no Exception (KeyboardInterrupt, SystemExit).
  void show_stopped_reload(py::handle exc, py::handle paths);
  // The program has ended: its threads and exit handlers run as under plain Python, then the
  // process ends with the code.
  [[noreturn]] void end_program(int code);

  source_model::SourceRegistry* source_registry_ = nullptr;
  modules::module_records::ModuleRegistry* module_registry_ = nullptr;
  objects::kind_registry::KindRegistry* kind_registry_ = nullptr;
  modules::patcher::ModulePatcher* patcher_ = nullptr;
  source_watcher::SourceWatcher* watcher_ = nullptr;
  support::core_accessor::PluginHooks* plugins_ = nullptr;
  std::unique_ptr<support::core_accessor::PluginHooks> plugin_adapter_;
  support::core_accessor::FrameRestarter* frame_restarter_ = nullptr;
  support::core_accessor::Debugger* debugger_ = nullptr;
  // Main thread only: the program runs (Ctrl-C then unwinds it), and Ctrl-C was pressed.
  bool program_running_ = false;
  bool interrupted_ = false;
  bool exiting_ = false;
};

// The classes, valid once the module is initialised.
py::handle core_class();

// The descriptor on which a full reload first writes `request` (the supervisor's channel, in a
// supervised child); without one a full reload only ends the process with code 3.
void set_full_reload_channel(int fd, std::string_view request);

void init(py::module_& m);

namespace detail {

// The module's Python objects and class-level values, set when it initialises
// (reload_core_bind.cpp).
struct State {
  py::handle core_class;
  py::handle options_class;
  py::handle path_type;
  py::handle builtins;
  py::handle sys;
  py::handle os;
  py::handle threading;
  py::handle atexit;
  py::handle product_constants;  // its BANNER and HOME_DIR
  // The class-level values; null until first used.
  py::handle config;
  py::handle options;
  bool loading = false;
};
State& state();

}  // namespace detail

}  // namespace vessik::core::reload_core
