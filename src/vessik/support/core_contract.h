// The contract between the engine and the running reload core (support/core_accessor.h): the
// interfaces that the core and its parts implement. Headers of the classes that implement or
// hold them need only this file.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "vessik/pyutil.h"

namespace vessik {
namespace source_model {
class SourceRegistry;
}
namespace objects::kind_registry {
class KindRegistry;
}
namespace modules::module_records {
class ModuleRegistry;
}
namespace modules::patcher {
class ModulePatcher;
}
}  // namespace vessik

namespace vessik::support::core_accessor {

namespace py = pybind11;

// What the engine and the core ask of the framework plug-ins.
class PluginHooks {
 public:
  virtual ~PluginHooks() = default;
  // Every module that an import yields, except the engine's own.
  virtual void on_module_loaded(py::handle module) = 0;
  // Whether a report of this module would do nothing now (it was passed on already and no
  // pending plug-in can match it): the import hook's quick test before on_module_loaded.
  virtual bool knows_module(py::handle) { return false; }
  // The node kinds of the active plug-ins, in order; the kind registry files them last.
  virtual py::list all_value_comparers() = 0;
  // Before a module file is patched.
  virtual void before_module_reload(py::handle path) = 0;
  // After a module file was patched, with the reload's actions.
  virtual void after_reload_actions(py::handle path, py::handle actions) = 0;
  // A watched file that is no loaded module changed.
  virtual void on_other_file_modified(py::handle path) = 0;
  // When the core starts its services.
  virtual void start() = 0;
  // The plug-ins the registry made, in order (a list): frame reloading asks each for its
  // mementos at the start of every restartable frame.
  virtual py::object plugins() = 0;
};

// Frame reloading, present only when the IDE's debugger backend is.
class FrameRestarter {
 public:
  virtual ~FrameRestarter() = default;
  // The code of the module whose symbol table (a module key) is given, compiled from the
  // table's text with the frame-reload headers injected.
  virtual py::object compile_injected_module(py::handle symbol_table) = 0;
  // The code of some statements of that module's text (`tree`: an ast.Module holding them, with
  // their positions; the call may change it), compiled with the headers injected; not cached.
  virtual py::object compile_injected_statements(py::handle symbol_table, py::handle tree) = 0;
};

// The link to the IDE's debugger, present only when its backend is.
class Debugger {
 public:
  virtual ~Debugger() = default;
  // Whether the file at `path` had breakpoints when the bridge was made: its module then runs
  // under the saved trace function.
  virtual bool had_breakpoints(py::handle path) = 0;
  // A copy of the attached IDE debugger's line breakpoints: file name as the backend keeps it to
  // {line: breakpoint}; empty when no IDE debugger is attached.
  virtual py::dict breakpoints_by_file() = 0;
};

// What the engine needs of the running core. Every part lives as long as the core.
class CoreContract {
 public:
  CoreContract() = default;
  CoreContract(const CoreContract&) = delete;
  CoreContract& operator=(const CoreContract&) = delete;
  // Detaches the core from its Python object, through the engine that attached it. Defined here,
  // so that a core built in another extension module needs none of the engine's symbols.
  virtual ~CoreContract() {
    if (detach_) detach_(*this);
  }

  virtual source_model::SourceRegistry& source_registry() = 0;
  virtual modules::module_records::ModuleRegistry& module_registry() = 0;
  virtual objects::kind_registry::KindRegistry& kind_registry() = 0;
  virtual modules::patcher::ModulePatcher& patcher() = 0;
  virtual PluginHooks& plugin_registry() = 0;
  // The watcher's verdict on a module file about to load (an absolute path object).
  virtual bool should_track(py::handle path) = 0;
  // The same verdict on a path already normalised (absolute, links resolved: what
  // SourceRegistry::normalise gives), which a core may take without resolving it again.
  virtual bool should_track_normal(const std::string& normal_path) {
    return should_track(path_object(normal_path));
  }
  // The watcher also tracks the files that match the glob pattern (a plug-in's templates).
  virtual void add_watched(py::handle glob) = 0;
  // Null without the IDE's debugger backend.
  virtual FrameRestarter* frame_restarter() = 0;
  virtual Debugger* debugger() = 0;
  // The frame manager's Python object (frame reloading's handlers ask it for the frame that
  // called them); none without the IDE's debugger backend.
  virtual py::object frame_manager() = 0;
  // The core's exit step: stops the watcher and flushes the log.
  virtual void on_exit() = 0;

 private:
  friend void attach(py::handle core_object, CoreContract& contract);
  void (*detach_)(CoreContract& contract) = nullptr;  // set by attach
};

}  // namespace vessik::support::core_accessor
