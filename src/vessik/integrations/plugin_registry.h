// tovarin.vessik.integrations.plugin_registry: `PluginRegistry`, the core's one point of contact
// with the framework plug-ins (the core contract's PluginHooks).
//
// It keeps the plug-in classes not created yet (`pending_plugins`: Flask, Pandas, Django,
// Sqlalchemy) and creates each the first time the program loads a module of its framework's
// top-level package (names compared in lower case); from then on it passes every newly loaded
// module and every reload event to the plug-ins it created (`active_plugins`), in the order of
// their creation. A plug-in that contributes node kinds has the running core's kind registry
// filled again when it becomes active. Reports may come from any thread and again from inside a
// plug-in's hook: each class is created once and each module object passed once. The classes are
// bound in plugin_registry_bind.cpp.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "vessik/objects/record_base.h"
#include "vessik/support/core_contract.h"

namespace vessik::integrations::plugin_registry {

namespace py = pybind11;

class PluginRegistry : public objects::PyRecord, public support::core_accessor::PluginHooks {
 public:
  // Fields: the owning core (the constructor's one argument), the plug-ins in creation order,
  // every module object passed on, the classes not created yet.
  py::object core = py::none();
  py::list active_plugins;
  py::list seen_modules;
  py::list pending_plugins;

  void post_init();

  void on_module_loaded(py::handle module) override;
  bool knows_module(py::handle module) override;
  py::list all_value_comparers() override;
  void before_module_reload(py::handle path) override;
  void after_reload_actions(py::handle path, py::handle actions) override;
  void on_other_file_modified(py::handle path) override;
  void start() override {}
  py::object plugins() override { return active_plugins; }
  // The reload guards of the active plug-ins as one context manager.
  py::object reload_guard(py::handle a, py::handle b);
  // Forgets the active plug-ins; their classes stay created.
  void clear();

  int traverse(visitproc visit, void* arg) const override;
  void clear_references() override;

 private:
  void create_plugin(py::handle cls);
  bool claim_module(py::handle module);
  void release_module(py::handle module);
  void mark_checked(py::handle module);

  // The lower-case name of a pending class, and the version of the class it was read from.
  struct PendingName {
    py::object cls;
    unsigned int version;  // the type's version tag; 0 when it has none (read at every use)
    std::string name;
  };
  // The names of pending_plugins, in its order. When the list gained a class or a class's name
  // changed, the checked modules are forgotten.
  const std::vector<PendingName>& pending_names();

  py::object seen_ = py::set();  // the seen modules, for a quick membership test
  // The seen modules whose names were matched against the pending classes since the list last
  // gained one: an import of one of them has nothing to do.
  py::object checked_ = py::set();
  std::vector<PendingName> pending_names_;
};

// The registry of a core, made in the core's construction with the core as its one argument.
py::object make_registry(py::handle core);
// The registry held by an object made by make_registry; TypeError for any other object.
PluginRegistry& registry_of(py::handle registry_object);

namespace detail {
// The module's classes and the objects they use, set by its initialisation.
struct State {
  std::vector<py::handle> plugin_classes;  // in the pending order
  py::handle exit_stack;                   // contextlib.ExitStack
  py::handle registry_class;               // PluginRegistry
};
State& state();

// The reload guards of the active plug-ins as one context manager (`CombinedGuard`): entered one
// after the other and left in reverse order, also when the block raises.
struct CombinedGuard {
  py::list guards;
  py::object pair;
  py::object stack = py::none();

  // Enters each guard in turn, each given the pair the one before gave back; the last pair.
  py::object enter();
  py::object exit(py::object type, py::object value, py::object traceback);
};
}  // namespace detail

void init(py::module_& m);

}  // namespace vessik::integrations::plugin_registry
