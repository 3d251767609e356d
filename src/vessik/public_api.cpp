/*
 * Fills a Python module with names taken from other modules, as a fixed table of steps directs.
 * init() walks the table from top to bottom, imports the module of each step and lets the step's
 * Take choose between the module object, listed attributes and a star import. Since later
 * assignments replace earlier ones, the position of a row decides both when its module is first
 * imported and which binding of a shared name survives.
 */
#include "vessik/public_api.h"

#include <initializer_list>
#include <string_view>
#include <vector>

#include "vessik/pyutil.h"

namespace vessik::public_api {

namespace {

enum class Take {
  kModule,  // the module object, under `names[0]`
  kNames,   // the named attributes, under their own names
  kStar,    // what a star import of the module binds
};

// What `names` must hold depends on `take`: kModule reads the first element without a check, so it
// needs one; kNames binds each element; kStar ignores the list.
struct Step {
  Take take;
  const char* module;
  std::vector<const char*> names;
};

// In binding order. The run command keeps its other name, ModuleRunCommand, next to the command
// line's export list.
const std::vector<Step>& steps() {
  // Moving a row can change what a name means. `logger` is first taken from reload_core and then
  // replaced by the one from diagnostics.log. The closing `tovarin` row makes that name the top
  // package again, whatever the star steps before it bound.
  static const std::vector<Step> table = {
      {Take::kNames, "pathlib", {"Path"}},
      {Take::kModule, "tovarin", {"tovarin"}},
      {Take::kModule, "tovarin.vessik", {"vessik"}},
      {Take::kModule, "tovarin.vessik.public", {"public"}},
      {Take::kModule, "tovarin.vessik.diagnostics.crash_reporter", {"crash_reporter"}},
      {Take::kModule, "tovarin.vessik.source_model", {"source_model"}},
      {Take::kStar, "tovarin.vessik.diagnostics.test_hooks", {}},
      {Take::kStar, "tovarin.vessik.debugger.bridge", {}},
      {Take::kNames, "tovarin.vessik.config", {"BaseConfig"}},
      {Take::kStar, "tovarin.vessik.support.product_constants", {}},
      {Take::kStar, "tovarin.vessik.core.source_watcher", {}},
      {Take::kModule, "watchdog", {"watchdog"}},
      {Take::kModule, "watchdog.events", {"events"}},
      {Take::kNames,
       "tovarin.vessik.core.reload_core",
       {"Core", "UnpatchableChangeError", "import_hooks", "logger", "runtime_utils"}},
      {Take::kStar, "tovarin.vessik.support.enums", {}},
      {Take::kNames,
       "tovarin.vessik.command_line",
       {"LaunchSession", "RunCommand", "ScriptTarget", "FileTarget", "RunTarget",
        "ModuleTarget"}},
      {Take::kNames, "tovarin.vessik.environ", {"env"}},
      {Take::kStar, "tovarin.vessik.diagnostics.errors", {}},
      {Take::kStar, "tovarin.vessik.frames", {}},
      {Take::kNames, "tovarin.vessik.diagnostics.log", {"LogFacade", "logger"}},
      {Take::kNames,
       "tovarin.vessik.objects",
       {"ActionBase", "WrappedObject", "FunctionNode", "DecoratedFunctionNode", "VariableNode",
        "ClassNode", "MethodNode"}},
      {Take::kNames, "tovarin.vessik.modules.module_records", {"ModuleObject"}},
      {Take::kModule, "tovarin.vessik.modules.module_records", {"module_records"}},
      {Take::kNames, "tovarin.vessik.objects.kind_registry", {"KindRegistry"}},
      {Take::kStar, "tovarin.vessik.modules.module_records", {}},
      {Take::kNames, "tovarin.vessik.modules.patcher", {"ModulePatcher"}},
      {Take::kStar, "tovarin.vessik.support.display_names", {}},
      {Take::kModule, "tovarin.vessik.source_model", {"source_model"}},
      {Take::kNames,
       "tovarin.vessik.source_model",
       {"BaseAstNode", "SourceSymbol", "SourceRegistry", "SourceModule", "SourceKeyCache"}},
      {Take::kNames, "tovarin.vessik.integrations.plugin_registry", {"PluginRegistry"}},
      {Take::kNames, "tovarin.vessik.integrations.pandas_plugin", {"PandasPlugin"}},
      {Take::kModule, "tovarin.vessik.support.source_text", {"source_text"}},
      {Take::kStar, "tovarin.vessik.support.code_tree", {}},
      {Take::kStar, "tovarin.vessik.command_line", {}},
      {Take::kNames, "tovarin.vessik.command_line", {"ModuleRunCommand"}},
      {Take::kStar, "tovarin.vessik.support.colors", {}},
      {Take::kStar, "tovarin.vessik.support.runtime_utils", {}},
      {Take::kStar, "tovarin.vessik.support.waiting", {}},
      {Take::kStar, "tovarin.vessik.integrations.page_refresher", {}},
      {Take::kNames, "tovarin.__version__", {"version"}},
      {Take::kModule, "tovarin", {"tovarin"}},
  };
  return table;
}

}  // namespace

void init(py::module_& m) {
  // Nothing is caught: a module that does not import, or a name it lacks, fails the engine's
  // import with that error.
  for (const Step& step : steps()) {
    // For a dotted name this returns the submodule itself, not the top package as Python's `import
    // a.b` statement binds, so "tovarin.vessik" can be bound directly as `vessik`. A module named
    // by several rows runs its code once and then comes from sys.modules.
    py::module_ module = py::module_::import(step.module);
    switch (step.take) {
      case Take::kModule:
        m.attr(step.names.front()) = module;
        break;
      case Take::kNames:
        // Each attribute is read once, here. If the source module later rebinds the name, this
        // namespace keeps the earlier object.
        for (const char* name : step.names) m.attr(name) = module.attr(name);
        break;
      case Take::kStar:
        // A star step can also replace names that earlier rows bound, so a name that must win
        // belongs in a row after it.
        star_import(m, module);
        break;
    }
  }
}

}  // namespace vessik::public_api
