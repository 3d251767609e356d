#include "vessik/module_map.h"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vessik/base/engine_modules.h"
#include "vessik/base/engine_state.h"
#include "vessik/command_line/commands.h"
#include "vessik/command_line/launcher.h"
#include "vessik/command_line/package.h"
#include "vessik/command_line/run_targets.h"
#include "vessik/config/config.h"
#include "vessik/core/event_queue.h"
#include "vessik/core/observer.h"
#include "vessik/core/reload_core.h"
#include "vessik/core/source_watcher.h"
#include "vessik/debugger/bridge.h"
#include "vessik/diagnostics/crash_reporter.h"
#include "vessik/diagnostics/debug_switches.h"
#include "vessik/diagnostics/errors.h"
#include "vessik/diagnostics/log.h"
#include "vessik/diagnostics/peekhold.h"
#include "vessik/diagnostics/test_hooks.h"
#include "vessik/diagnostics/test_switches.h"
#include "vessik/engine_settings/engine_settings.h"
#include "vessik/frames/frame_handlers.h"
#include "vessik/frames/frame_manager.h"
#include "vessik/frames/frame_metadata.h"
#include "vessik/frames/frame_records.h"
#include "vessik/frames/frame_restarter.h"
#include "vessik/frames/mementos.h"
#include "vessik/frames/package.h"
#include "vessik/frames/update_step.h"
#include "vessik/integrations/django_plugin.h"
#include "vessik/integrations/flask_plugin.h"
#include "vessik/integrations/page_refresher.h"
#include "vessik/integrations/page_reload.h"
#include "vessik/integrations/pandas_plugin.h"
#include "vessik/integrations/plugin.h"
#include "vessik/integrations/plugin_registry.h"
#include "vessik/integrations/sqlalchemy_plugin.h"
#include "vessik/modules/import_hooks.h"
#include "vessik/modules/module_records.h"
#include "vessik/modules/patcher.h"
#include "vessik/modules/sandbox.h"
#include "vessik/objects/kind_registry.h"
#include "vessik/objects/kind_support.h"
#include "vessik/objects/member_kinds.h"
#include "vessik/objects/object_tree.h"
#include "vessik/objects/package.h"
#include "vessik/objects/value_kinds.h"
#include "vessik/public_api.h"
#include "vessik/public_views/public_views.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/settings_library/ctx.h"
#include "vessik/settings_library/environ.h"
#include "vessik/settings_library/exceptions.h"
#include "vessik/settings_library/package.h"
#include "vessik/settings_library/secrets.h"
#include "vessik/settings_library/vars.h"
#include "vessik/source_model/assignments.h"
#include "vessik/source_model/expressions.h"
#include "vessik/source_model/imports.h"
#include "vessik/source_model/nodes.h"
#include "vessik/source_model/package.h"
#include "vessik/source_model/registry.h"
#include "vessik/source_model/source_file.h"
#include "vessik/source_model/statements.h"
#include "vessik/source_model/symbols.h"
#include "vessik/support/ast_helper.h"
#include "vessik/support/code_tree.h"
#include "vessik/support/colors.h"
#include "vessik/support/core_accessor.h"
#include "vessik/support/disk_cache.h"
#include "vessik/support/display_names.h"
#include "vessik/support/enums.h"
#include "vessik/support/platform_info.h"
#include "vessik/support/product_constants.h"
#include "vessik/support/runtime_utils.h"
#include "vessik/support/source_text.h"
#include "vessik/support/waiting/package.h"
#include "vessik/support/waiting/wait_until.h"
#include "vessik/support/word_lists.h"

namespace vessik {

namespace {

using Names = std::vector<std::string_view>;

struct EngineModule {
  std::string_view name;            // dotted name below the package tovarin
  void (*init)(py::module_&);       // fills the module; null for a package without code
  std::optional<Names> exports;     // __all__; none where the module declares no export list
  bool package = false;             // has __path__, so that sub-modules import below it
  std::string_view group = {};      // empty: initialised at the engine's import; else on first use
};

constexpr bool kPackage = true;
constexpr bool kModule = false;
const std::optional<Names> kNoExportList = std::nullopt;

// The groups initialised on first use. A start without the IDE's debugger uses none of them.
// Frame reloading: made only under the debugger (the core asks the bridge first).
constexpr std::string_view kFrameReloading = "frame reloading";
// The test servers.
constexpr std::string_view kTestSupport = "test support";
// The public views that the project's hooks receive: made at the first reload (or the first
// read of the configuration's Action).
constexpr std::string_view kPublicViews = "public views";
// The names re-exported for tests and tools.
constexpr std::string_view kPublicApi = "public api";
// The settings library's context variables and secrets, which the engine's own settings do not
// use, and the library's package, which re-exports them.
constexpr std::string_view kSettingsExtras = "settings extras";

// Initialisation order: a module may use the modules above it. The modules of no group
// initialise at the engine's import, in this order, and use no group's module meanwhile; a group's
// modules initialise together on first use, in this order.
const std::vector<EngineModule>& engine_modules() {
  static const std::vector<EngineModule> rows = {
      {"tovarin.vessik.support", nullptr, kNoExportList, kPackage},
      {"tovarin.vessik.support.enums", &support::enums::init, kNoExportList},
      {"tovarin.vessik.support.word_lists", &support::word_lists::init, kNoExportList},
      {"tovarin.vessik.support.platform_info", &support::platform_info::init, kNoExportList},
      {"tovarin.vessik.support.colors", &support::colors::init, Names{"colorize"}},
      {"tovarin.vessik.support.source_text", &support::source_text::init, kNoExportList},
      {"tovarin.vessik.support.display_names", &support::display_names::init,
       Names{"DisplayNames", "display_names"}},
      {"tovarin.vessik.support.ast_helper", &support::ast_helper::init, kNoExportList},
      {"tovarin.vessik.support.code_tree", &support::code_tree::init, Names{"CodeTreeNode"},
       kModule, kFrameReloading},
      {"tovarin.vessik.support.waiting.wait_until", &support::waiting::wait_until::init,
       Names{"wait_for"}},
      {"tovarin.vessik.support.waiting", &support::waiting::package::init, kNoExportList, kPackage},

      {"tovarin.vessik.settings_library.exceptions", &settings_library::exceptions::init,
       kNoExportList},
      {"tovarin.vessik.settings_library.vars", &settings_library::vars::init, Names{"VarGroup"}},
      {"tovarin.vessik.settings_library.environ", &settings_library::environ::init,
       Names{"env_var", "Environ", "computed_env_var", "EnvGroup"}},
      {"tovarin.vessik.settings_library.ctx", &settings_library::ctx::init,
       Names{"ctx_var", "Ctx", "computed_ctx_var", "CtxGroup"}, kModule, kSettingsExtras},
      {"tovarin.vessik.settings_library.secrets", &settings_library::secrets::init,
       Names{"secret", "Secrets", "computed_secret", "SecretsGroup"}, kModule, kSettingsExtras},
      {"tovarin.vessik.settings_library", &settings_library::package::init, kNoExportList, kPackage,
       kSettingsExtras},

      {"tovarin.vessik.environ", &engine_settings::init, Names{"PubEnv", "env"}},

      {"tovarin.vessik.support.product_constants", &support::product_constants::init,
       Names{"SUPPORTED_PYTHON_VERSIONS", "CRASH_REPORT_DSN", "INTERNAL_ERROR_NOTICE",
             "CRITICAL_ERROR_NOTICE", "FULL_RELOAD_NOTICE", "FRAME_CODE_ERROR_NOTICE",
             "USER_ERROR_NOTICE", "DESYNC_ROLLBACK_NOTICE", "CONFIG_FILE_NAME",
             "CORE_BUILTINS_ATTR", "HOME_DIR_NAME"}},
      {"tovarin.vessik.support.core_accessor", &support::core_accessor::init,
       Names{"CoreAccess", "core_access"}},
      {"tovarin.vessik.support.runtime_utils", &support::runtime_utils::init,
       Names{"exit_with_code"}},

      {"tovarin.vessik.diagnostics", nullptr, kNoExportList, kPackage},
      {"tovarin.vessik.diagnostics.debug_switches", &diagnostics::init_debug_switches,
       Names{"debug_switches"}},
      {"tovarin.vessik.diagnostics.log", &diagnostics::init_log, kNoExportList},
      {"tovarin.vessik.diagnostics.test_switches", &diagnostics::test_switches::init,
       kNoExportList},
      {"tovarin.vessik.diagnostics.crash_reporter", &diagnostics::crash_reporter::init,
       kNoExportList},
      {"tovarin.vessik.diagnostics.errors", &diagnostics::errors::init,
       Names{"UnpatchableChangeError", "LaunchError", "internal_error_guard", "UserCodeFailure",
             "user_code_guard", "clean_traceback"}},
      {"tovarin.vessik.diagnostics.peekhold", &diagnostics::peekhold::init, kNoExportList, kModule,
       kTestSupport},
      {"tovarin.vessik.diagnostics.test_hooks", &diagnostics::test_hooks::init,
       Names{"TestKind", "test_hooks"}},

      {"tovarin.vessik.support.disk_cache", &support::disk_cache::init, Names{"DiskCache"}},

      {"tovarin.vessik.source_model.symbols", &source_model::symbols::init, kNoExportList},
      {"tovarin.vessik.source_model.nodes", &source_model::nodes::init, kNoExportList},
      {"tovarin.vessik.source_model.statements", &source_model::statements::init, kNoExportList},
      {"tovarin.vessik.source_model.expressions", &source_model::expressions::init, kNoExportList},
      {"tovarin.vessik.source_model.imports", &source_model::imports::init, kNoExportList},
      {"tovarin.vessik.source_model.assignments", &source_model::assignments::init, kNoExportList},
      {"tovarin.vessik.source_model.source_file", &source_model::source_file::init, kNoExportList},
      {"tovarin.vessik.source_model.registry", &source_model::registry::init, kNoExportList},
      {"tovarin.vessik.source_model", &source_model::package::init,
       Names{"SourceModule", "SourceLambda", "SourceFunction", "SourceClass", "SourceRegistry"},
       kPackage},

      {"tovarin.vessik.public", &public_views::init,
       Names{"Object",         "Variable",     "All",         "Dictionary",  "Import",
             "Iterable",       "List",         "Tuple",       "Function",    "Lambda",
             "Container",      "Class",        "DataClass",   "Method",      "LambdaMethod",
             "PropertyMethod", "PropertyGet",  "PropertyDel", "PropertySet", "Property",
             "ClassMethod",    "StaticMethod", "Enum",        "EnumAttr",    "Foreigner",
             "Reference",      "Module",       "Action",      "Add",         "Update",
             "Delete",         "DeepUpdate",   "UpdateFrame"},
       kModule, kPublicViews},

      {"tovarin.vessik.objects.object_tree", &objects::object_tree::init,
       Names{"ActionBase", "WrappedObject", "ContainerObject", "ForeignerObject"}},
      {"tovarin.vessik.objects.kind_support", &objects::kind_support::init, kNoExportList},
      // The kinds' export lists come from their tables of kinds.
      {"tovarin.vessik.objects.value_kinds", &objects::value_kinds::init,
       objects::value_kinds::exports()},
      {"tovarin.vessik.objects.member_kinds", &objects::member_kinds::init,
       objects::member_kinds::exports()},
      {"tovarin.vessik.objects", &objects::package::init, kNoExportList, kPackage},
      {"tovarin.vessik.objects.kind_registry", &objects::kind_registry::init, kNoExportList},

      {"tovarin.vessik.modules", nullptr, kNoExportList, kPackage},
      // The module update reaches the sandbox only when it executes.
      {"tovarin.vessik.modules.module_records", &modules::module_records::init,
       Names{"ModuleObject", "ModuleRegistry", "ModuleUpdate"}},
      {"tovarin.vessik.modules.sandbox", &modules::sandbox::init, kNoExportList},
      {"tovarin.vessik.modules.patcher", &modules::patcher::init, kNoExportList},
      {"tovarin.vessik.modules.import_hooks", &modules::import_hooks::init, kNoExportList},

      {"tovarin.vessik.config", &config::init, Names{"BaseConfig"}},
      {"tovarin.vessik.core", nullptr, kNoExportList, kPackage},
      {"tovarin.vessik.core.event_queue", &core::event_queue::init,
       Names{"WatchEvent", "EventQueue", "describe_event"}},
      {"tovarin.vessik.core.observer", &core::observer::init, kNoExportList},
      {"tovarin.vessik.core.source_watcher", &core::source_watcher::init,
       Names{"EventQueue", "SourceWatcher"}},
      {"tovarin.vessik.core.reload_core", &core::reload_core::init, Names{"Core", "ReloadOptions"}},

      {"tovarin.vessik.debugger", nullptr, kNoExportList, kPackage},
      {"tovarin.vessik.debugger.bridge", &debugger::bridge::init,
       Names{"BreakpointRecord", "DebuggerBase"}, kModule, kFrameReloading},

      {"tovarin.vessik.frames.mementos", &frames::mementos::init, Names{"Memento"}},
      {"tovarin.vessik.frames.frame_metadata", &frames::frame_metadata::init,
       Names{"FrameMetadata", "InjectedCodeTree", "CachedBytecode", "BytecodeCache"}, kModule,
       kFrameReloading},
      {"tovarin.vessik.frames.frame_records", &frames::frame_records::init, Names{"FrameRecord"},
       kModule, kFrameReloading},
      {"tovarin.vessik.frames.frame_restarter", &frames::frame_restarter::init,
       Names{"FrameRestarter"}, kModule, kFrameReloading},
      {"tovarin.vessik.frames.update_step", &frames::update_step::init, Names{"UpdateFrameStep"},
       kModule, kFrameReloading},
      {"tovarin.vessik.frames.frame_handlers", &frames::frame_handlers::init,
       Names{"FrameReloadResult", "FrameHandlerBase", "find_calling_frame", "MethodFrameHandler",
             "FunctionFrameHandler", "ModuleFrameHandler", "ClassFrameHandler",
             "sleep_parked_frame"},
       kModule, kFrameReloading},
      {"tovarin.vessik.frames.frame_manager", &frames::frame_manager::init, Names{"FrameManager"},
       kModule, kFrameReloading},
      {"tovarin.vessik.frames", &frames::package::init,
       Names{"FrameManager", "UpdateFrameStep", "FrameRestarter", "InjectedCodeTree"}, kPackage,
       kFrameReloading},

      {"tovarin.vessik.integrations", nullptr, kNoExportList, kPackage},
      {"tovarin.vessik.integrations.plugin", &integrations::plugin::init,
       Names{"Plugin", "PluginMemento"}},
      {"tovarin.vessik.integrations.page_refresher", &integrations::page_refresher::init,
       Names{"PageRefresher"}},
      {"tovarin.vessik.integrations.page_reload", &integrations::page_reload::init,
       Names{"PageReloadMixin"}},
      {"tovarin.vessik.integrations.pandas_plugin", &integrations::pandas_plugin::init,
       Names{"DataFrameComparer", "SeriesComparer", "PandasPlugin"}},
      {"tovarin.vessik.integrations.flask_plugin", &integrations::flask_plugin::init,
       Names{"FlaskPlugin"}},
      {"tovarin.vessik.integrations.django_plugin", &integrations::django_plugin::init,
       Names{"DjangoPlugin", "DjangoTransactionGuard"}},
      {"tovarin.vessik.integrations.sqlalchemy_plugin", &integrations::sqlalchemy_plugin::init,
       Names{"SqlalchemyPlugin", "SessionSavepoints"}},
      {"tovarin.vessik.integrations.plugin_registry", &integrations::plugin_registry::init,
       Names{"PluginRegistry"}},

      // The command line, at the top: it reaches the import hooks and the core only when it
      // runs a program.
      {"tovarin.vessik.command_line.run_targets", &command_line::run_targets::init,
       Names{"RunTarget", "FileTarget", "ModuleTarget", "ScriptTarget"}},
      {"tovarin.vessik.command_line.launcher", &command_line::launcher::init,
       Names{"ChildProcess", "ProgramRunner", "LaunchSession"}},
      {"tovarin.vessik.command_line.commands", &command_line::commands::init,
       Names{"shell_start", "CommandLine", "CommandBase", "RunCommand", "HelpCommand",
             "PydevProxyCommand"}},
      {"tovarin.vessik.command_line", &command_line::package::init,
       Names{"shell_start", "CommandLine", "CommandBase", "RunCommand", "HelpCommand",
             "PydevProxyCommand"},
       kPackage},

      // Binds names of the modules above; no engine module reads it.
      {"tovarin.vessik.public_api", &public_api::init, kNoExportList, kModule, kPublicApi},
  };
  return rows;
}

std::string_view parent_of(std::string_view name) {
  return name.substr(0, name.rfind('.'));
}

std::string_view last_part(std::string_view name) {
  return name.substr(name.rfind('.') + 1);
}

py::module_ new_module(std::string_view name, const py::module_& top, bool package) {
  py::str py_name(name.data(), name.size());
  auto module = py::reinterpret_steal<py::module_>(PyModule_NewObject(py_name.ptr()));
  if (!module) throw py::error_already_set();
  py::object origin = attr_or_none(top, "__file__");
  py::object spec = py::module_::import("importlib.machinery")
                        .attr("ModuleSpec")(py_name, py::none(), py::arg("origin") = origin,
                                            py::arg("is_package") = package);
  module.attr("__spec__") = spec;
  module.attr("__loader__") = py::none();
  if (!origin.is_none()) module.attr("__file__") = origin;
  if (package) {
    module.attr("__package__") = py_name;
    module.attr("__path__") = py::list();
    spec.attr("submodule_search_locations") = py::list();
  } else {
    module.attr("__package__") = py::str(parent_of(name).data(), parent_of(name).size());
  }
  return module;
}

void set_exports(py::module_& module, const Names& names) {
  py::list all;
  for (auto name : names) {
    py::str text(name.data(), name.size());
    if (!optional_attr(module, text)) {
      raise_error(PyExc_AttributeError,
                  "module " + py::str(module.attr("__name__")).cast<std::string>() + " exports " +
                      std::string(name) + ", which it does not define");
    }
    all.append(text);
  }
  module.attr("__all__") = all;
}

// Where each module of the map stands. Read and written under the interpreter lock; a group's
// initialisation also holds `Progress::mutex` (taken with the interpreter lock released), so that
// another thread waits for it instead of seeing its modules half made.
enum class Stage { kWaiting, kRunning, kReady };

struct Registered {
  py::handle module;  // kept: the modules live as long as the process
  Stage stage = Stage::kWaiting;
};

std::vector<Registered>& registered() {
  static std::vector<Registered> table;
  return table;
}

struct Progress {
  std::recursive_mutex mutex;
  std::thread::id owner;  // the thread that initialises a group; none between groups
  int depth = 0;          // groups under way on that thread (an init may reach another group)
};

Progress& progress() {
  static Progress value;
  return value;
}

void initialise_row(std::size_t index) {
  const EngineModule& row = engine_modules()[index];
  Registered& entry = registered()[index];
  auto module = py::reinterpret_borrow<py::module_>(entry.module);
  entry.stage = Stage::kRunning;
  try {
    if (row.init) row.init(module);
    if (row.exports) set_exports(module, *row.exports);
  } catch (...) {
    // Tried again at the next use, as a failed import of the engine is at the next import.
    entry.stage = Stage::kWaiting;
    throw;
  }
  // From now on a module that waited is a plain module again.
  if (Py_TYPE(entry.module.ptr()) != &PyModule_Type &&
      PyObject_SetAttrString(entry.module.ptr(), "__class__",
                             reinterpret_cast<PyObject*>(&PyModule_Type)) < 0) {
    throw py::error_already_set();
  }
  entry.stage = Stage::kReady;
}

// Initialises the waiting modules of `group` in the map's order.
void initialise_group(std::string_view group) {
  Progress& state = progress();
  std::unique_lock<std::recursive_mutex> hold(state.mutex, std::defer_lock);
  {
    py::gil_scoped_release released;
    hold.lock();
  }
  state.owner = std::this_thread::get_id();
  ++state.depth;
  struct Leave {
    Progress& state;
    ~Leave() {
      if (--state.depth == 0) state.owner = std::thread::id();
    }
  } leave{state};
  const auto& rows = engine_modules();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].group != group) continue;
    if (registered()[i].stage == Stage::kWaiting) initialise_row(i);
  }
}

void initialise_for_use(std::size_t index) {
  const EngineModule& row = engine_modules()[index];
  switch (registered()[index].stage) {
    case Stage::kReady:
      return;
    case Stage::kRunning:
      // Its own init reads one of its names: it answers as a module that is still importing.
      if (progress().owner == std::this_thread::get_id()) return;
      // Another thread initialises it: wait for that.
      initialise_group(row.group);
      return;
    case Stage::kWaiting:
      initialise_group(row.group);
      return;
  }
}

std::optional<std::size_t> index_of(std::string_view name) {
  const auto& rows = engine_modules();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].name == name) return i;
  }
  return std::nullopt;
}

// A module that waits for its group is of this subclass of the module type: reading any of its
// attributes, __dict__ included (vars(), dir(), a star import), first initialises its group. The
// names that the import system reads of a module in sys.modules do not: an import statement
// finds the module as it is. Once initialised, the module's class is the module type again.
std::unordered_map<PyObject*, std::size_t>& waiting_index() {
  static std::unordered_map<PyObject*, std::size_t> table;
  return table;
}

bool read_by_imports(PyObject* name) {
  for (const char* kept : {"__spec__", "__name__", "__path__", "__loader__", "__package__",
                           "__file__", "__class__"}) {
    if (PyUnicode_CompareWithASCIIString(name, kept) == 0) return true;
  }
  return false;
}

PyObject* waiting_getattro(PyObject* self, PyObject* name) {
  // A module has no __module__ of its own (pybind11 asks, to name a class's module): the type's
  // is not the module's.
  if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__module__") == 0) {
    PyObject* names = PyModule_GetDict(self);
    if (PyObject* value = names ? PyDict_GetItemWithError(names, name) : nullptr) {
      return Py_NewRef(value);
    }
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_AttributeError, "__module__");
    return nullptr;
  }
  auto found = waiting_index().find(self);
  if (found != waiting_index().end() && PyUnicode_Check(name) && !read_by_imports(name)) {
    try {
      initialise_for_use(found->second);
    } catch (py::error_already_set& error) {
      error.restore();
      return nullptr;
    } catch (const std::exception& error) {
      PyErr_SetString(PyExc_ImportError, error.what());
      return nullptr;
    }
  }
  return PyModule_Type.tp_getattro(self, name);
}

PyObject* waiting_module_type() {
  static PyObject* type = [] {
    static PyType_Slot slots[] = {{Py_tp_getattro, reinterpret_cast<void*>(&waiting_getattro)},
                                  {0, nullptr}};
    static PyType_Spec spec = {"tovarin.vessik._WaitingModule", 0, 0,
                               Py_TPFLAGS_DEFAULT, slots};
    PyObject* bases = PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyModule_Type));
    if (!bases) throw py::error_already_set();
    PyObject* made = PyType_FromSpecWithBases(&spec, bases);
    Py_DECREF(bases);
    if (!made) throw py::error_already_set();
    return made;
  }();
  return type;
}

void make_waiting(py::module_& module, std::size_t index) {
  waiting_index()[module.ptr()] = index;
  if (PyObject_SetAttrString(module.ptr(), "__class__", waiting_module_type()) < 0) {
    throw py::error_already_set();
  }
}

// The name of the top module's capsule of the engine state.
constexpr const char* kEngineStateName = "tovarin.vessik._engine_state";

}  // namespace

namespace base {

void initialise_engine_module(std::string_view dotted_name) {
  auto index = index_of(dotted_name);
  if (!index || *index >= registered().size()) {
    raise_error(PyExc_SystemError, "no engine module " + std::string(dotted_name));
  }
  initialise_for_use(*index);
}

bool engine_module_ready(std::string_view dotted_name) {
  auto index = index_of(dotted_name);
  return index && *index < registered().size() && registered()[*index].stage == Stage::kReady;
}

}  // namespace base

void register_modules(py::module_& top) {
  // The one engine state, which holds every module's State; a second initialisation (after a
  // failure) finds the one the first made. The capsule frees nothing: the state lives to the
  // end of the process (base/engine_state.h).
  base::EngineState& engine = base::EngineState::get();
  top.attr("_engine_state") = py::capsule(&engine, kEngineStateName);
  init_pyclass(top);
  py::dict sys_modules = py::module_::import("sys").attr("modules");
  const auto& rows = engine_modules();
  std::vector<py::module_> modules;
  modules.reserve(rows.size());
  try {
    for (const auto& row : rows) {
      modules.push_back(new_module(row.name, top, row.package));
      sys_modules[py::str(row.name.data(), row.name.size())] = modules.back();
    }
    // The top module enters sys.modules only once its initialiser returns.
    py::dict by_name;
    by_name["tovarin.vessik"] = top;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      by_name[py::str(rows[i].name.data(), rows[i].name.size())] = modules[i];
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto parent_name = parent_of(rows[i].name);
      py::object parent = by_name[py::str(parent_name.data(), parent_name.size())];
      auto attr = last_part(rows[i].name);
      parent.attr(py::str(attr.data(), attr.size())) = modules[i];
    }
    auto& table = registered();
    table.clear();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      table.push_back({keep(modules[i]), Stage::kWaiting});
      if (!rows[i].group.empty()) make_waiting(modules[i], i);
    }
    // Where the class of waiting modules says it lives.
    top.attr("_WaitingModule") = py::handle(waiting_module_type());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].group.empty()) initialise_row(i);
    }
  } catch (...) {
    for (const auto& row : rows) {
      py::str name(row.name.data(), row.name.size());
      if (sys_modules.contains(name)) PyDict_DelItem(sys_modules.ptr(), name.ptr());
    }
    throw;
  }
}

}  // namespace vessik
