// tovarin.vessik.support.core_accessor: the one way to reach the running reload core, and the
// contract between the engine and that core.
//
// The core publishes its Python object in the interpreter's builtins under CORE_BUILTINS_ATTR;
// `core_access.core` and `is_ready` answer from there (Python code and the exit step use them).
// Engine code reaches the core's parts through CoreContract, the C++ interface the core
// implements: typed references, no attribute lookups and no casts. A core ties its contract to
// its Python object with `attach` first thing in its construction (the parts it builds, such as
// the kind registry, reach it through `contract_of`) and makes itself the running one with
// `publish` last.
//
// A core may also be built in another extension module (the tests' stand-in core, in the test
// extension). The engine's symbols are hidden from other modules, so the module publishes its
// entry points for cores at run time, as the capsule `_core_interface` (a CoreInterface), and a
// contract detaches itself through the engine that attached it.
//
// Everything here runs with the GIL held.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <utility>
#include <vector>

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

// Ties `contract` to the core's Python object (which holds it) until the contract is destroyed.
void attach(py::handle core_object, CoreContract& contract);
// Makes an attached core the running one: builtins.__qm_core__ = core_object.
void publish(py::handle core_object);
// The contract attached to a core's Python object; TypeError for any other object.
CoreContract& contract_of(py::handle core_object);

// The running core's Python object; raises RuntimeError("Core not ready") while none is stored
// (or none is).
py::object core();
// True when a core is stored and its truth value is true.
bool is_ready();
// The running core's contract; RuntimeError("Core not ready") while none is stored, TypeError
// when what is stored is no attached core.
CoreContract& running();
// The running core's contract when is_ready(); null otherwise.
CoreContract* running_if_ready();
// The core's exit step when a core is ready; nothing otherwise. The one place where the engine
// calls into the core's exit step.
void run_core_exit_step();

// The entry points for a core built in another extension module: plain C calls, each false
// with the Python error set when it fails. The module's `_core_interface` holds one in a capsule
// named kCoreInterfaceCapsule; `size` lets a user check that it was built against this layout.
struct CoreInterface {
  std::size_t size;
  bool (*attach)(PyObject* core_object, CoreContract* contract);
  bool (*publish)(PyObject* core_object);
};
inline constexpr const char* kCoreInterfaceCapsule =
    "tovarin.vessik.support.core_accessor._core_interface";

// The module-level accessor object `core_access`, valid once the module is initialised.
py::handle core_access();

void init(py::module_& m);

namespace detail {

// The module's Python handles, resolved at init.
struct State {
  py::handle builtins_dict;  // builtins.__dict__
  py::handle attr_name;      // CORE_BUILTINS_ATTR, interned
  py::handle access_object;  // core_access
  // The cores attached to their Python objects (one in a run; tests may make more).
  std::vector<std::pair<PyObject*, CoreContract*>> attached;
};
State& state();

// The entry points held by the capsule `_core_interface`.
extern const CoreInterface core_interface;

}  // namespace detail

}  // namespace vessik::support::core_accessor
