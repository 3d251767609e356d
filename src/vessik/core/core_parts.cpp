/*
 * Builds the core's plug-in registry and debugger group, pairing the Python objects with raw C++
 * pointers through which the core calls their hooks. The pointers own nothing, so the Python
 * object beside them, or the adapter that the caller holds, has to outlive their use. A registry
 * that is not the engine's own class is reached through an adapter that forwards each hook to the
 * Python method of the same name.
 */
#include "vessik/core/core_parts.h"

#include "vessik/debugger/bridge.h"
#include "vessik/frames/frame_manager.h"
#include "vessik/frames/frame_restarter.h"
#include "vessik/integrations/plugin_registry.h"
#include "vessik/pyutil.h"

namespace vessik::core::core_parts {

namespace {

// The hooks of a registry written in Python: each is a call of its method of that name.
class PythonPlugins : public core_accessor::PluginHooks {
 public:
  // Takes a strong reference, so the registry lives at least as long as the adapter.
  explicit PythonPlugins(py::handle registry)
      : registry_(borrow(registry)) {}

  void on_module_loaded(py::handle module) override {
    registry_.attr("on_module_loaded")(module);
  }
  py::list all_value_comparers() override {
    return py::list(registry_.attr("all_value_comparers")());
  }
  void before_module_reload(py::handle path) override {
    registry_.attr("before_module_reload")(path);
  }
  void after_reload_actions(py::handle path, py::handle actions) override {
    registry_.attr("after_reload_actions")(path, actions);
  }
  void on_other_file_modified(py::handle path) override {
    registry_.attr("on_other_file_modified")(path);
  }
  void start() override { registry_.attr("start")(); }
  // Reads an attribute afresh each time, where the hooks above call a method.
  py::object plugins() override { return registry_.attr("active_plugins"); }

 private:
  py::object registry_;
};

}  // namespace

PluginRegistry make_plugin_registry(py::handle core) {
  py::object registry = integrations::plugin_registry::make_registry(core);
  return {registry, &integrations::plugin_registry::registry_of(registry)};
}

core_accessor::PluginHooks* plugin_hooks_of(py::handle registry,
                                            std::unique_ptr<core_accessor::PluginHooks>& adapter) {
  if (auto* own = dynamic_cast<integrations::plugin_registry::PluginRegistry*>(
          objects::PyRecord::of(registry.ptr()))) {
    // Destroys an adapter left from an earlier registry, so a pointer returned for that one must
    // not be used again.
    adapter.reset();
    return own;
  }
  adapter = std::make_unique<PythonPlugins>(registry);
  return adapter.get();
}

DebuggerGroup make_debugger_group(py::handle core) {
  DebuggerGroup group;
  group.debugger = debugger::bridge::make_bridge();
  // Without a bridge the other members keep their defaults, None and null, so callers must test
  // the hook pointers before use.
  if (group.debugger.is_none()) return group;
  group.debugger_hooks = &debugger::bridge::contract_of(group.debugger);
  group.frame_restarter = frames::frame_restarter::make_frame_restarter(core, group.debugger);
  group.restarter_hooks = frames::frame_restarter::restarter_of(group.frame_restarter);
  // Built after the bridge and the restarter because it takes both.
  group.frame_manager =
      frames::frame_manager::make_frame_manager(core, group.debugger, group.frame_restarter);
  debugger::bridge::record_initial_breakpoints(group.debugger);
  return group;
}

void bind(py::module_&) {}

}  // namespace vessik::core::core_parts
