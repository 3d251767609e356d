"""The engine's main names in one namespace, `tovarin.vessik.public_api`, taken from their home
modules in a fixed order."""

import json

import tovarin.vessik.public_api as public_api
from conftest import run_python

V = "tovarin.vessik."

# The binding steps in order: (home module, what is bound). A text names a module object bound
# under that name; a list names attributes of the home module bound under their own names, or,
# for a star step, exactly what a star import of the home module takes.
STAR, MODULE = "star", "module"
STEPS = [
    ("pathlib", ["Path"]),
    ("tovarin", MODULE, "tovarin"),
    ("tovarin.vessik", MODULE, "vessik"),
    (V + "public", MODULE, "public"),
    (V + "diagnostics.crash_reporter", MODULE, "crash_reporter"),
    (V + "source_model", MODULE, "source_model"),
    (V + "diagnostics.test_hooks", STAR, ["TestKind", "test_hooks"]),
    (V + "debugger.bridge", STAR, ["BreakpointRecord", "DebuggerBase"]),
    (V + "config", ["BaseConfig"]),
    (V + "support.product_constants", STAR,
     ["SUPPORTED_PYTHON_VERSIONS", "CRASH_REPORT_DSN", "INTERNAL_ERROR_NOTICE",
      "CRITICAL_ERROR_NOTICE", "FULL_RELOAD_NOTICE", "FRAME_CODE_ERROR_NOTICE",
      "USER_ERROR_NOTICE", "DESYNC_ROLLBACK_NOTICE", "CONFIG_FILE_NAME", "CORE_BUILTINS_ATTR",
      "HOME_DIR_NAME"]),
    (V + "core.source_watcher", STAR, ["EventQueue", "SourceWatcher"]),
    ("watchdog", MODULE, "watchdog"),
    ("watchdog.events", MODULE, "events"),
    (V + "core.reload_core",
     ["Core", "UnpatchableChangeError", "import_hooks", "logger", "runtime_utils"]),
    (V + "support.enums", STAR, ["OsKind", "LogLevel", "PRODUCT_NAME", "Enum", "logging"]),
    (V + "command_line",
     ["LaunchSession", "RunCommand", "ScriptTarget", "FileTarget", "RunTarget", "ModuleTarget"]),
    (V + "environ", ["env"]),
    (V + "diagnostics.errors", STAR,
     ["UnpatchableChangeError", "LaunchError", "internal_error_guard", "UserCodeFailure",
      "user_code_guard", "clean_traceback"]),
    (V + "frames", STAR, ["FrameManager", "UpdateFrameStep", "FrameRestarter", "InjectedCodeTree"]),
    (V + "diagnostics.log", ["LogFacade", "logger"]),
    (V + "objects", ["ActionBase", "WrappedObject", "FunctionNode", "DecoratedFunctionNode",
                     "VariableNode", "ClassNode", "MethodNode"]),
    (V + "modules.module_records", ["ModuleObject"]),
    (V + "modules.module_records", MODULE, "module_records"),
    (V + "objects.kind_registry", ["KindRegistry"]),
    (V + "modules.module_records", STAR, ["ModuleObject", "ModuleRegistry", "ModuleUpdate"]),
    (V + "modules.patcher", ["ModulePatcher"]),
    (V + "support.display_names", STAR, ["DisplayNames", "display_names"]),
    (V + "source_model", MODULE, "source_model"),
    (V + "source_model",
     ["BaseAstNode", "SourceSymbol", "SourceRegistry", "SourceModule", "SourceKeyCache"]),
    (V + "integrations.plugin_registry", ["PluginRegistry"]),
    (V + "integrations.pandas_plugin", ["PandasPlugin"]),
    (V + "support.source_text", MODULE, "source_text"),
    (V + "support.code_tree", STAR, ["CodeTreeNode"]),
    (V + "command_line", STAR,
     ["shell_start", "CommandLine", "CommandBase", "RunCommand", "HelpCommand",
      "PydevProxyCommand"]),
    (V + "command_line", ["ModuleRunCommand"]),
    (V + "support.colors", STAR, ["colorize"]),
    (V + "support.runtime_utils", STAR, ["exit_with_code"]),
    (V + "support.waiting", STAR, ["wait_for", "wait_until"]),
    (V + "integrations.page_refresher", STAR, ["PageRefresher"]),
    ("tovarin.__version__", ["version"]),
    ("tovarin", MODULE, "tovarin"),
]


def bound_names():
    names = set()
    for home, *what in STEPS:
        names.update([what[1]] if what[0] == MODULE else what[-1])
    return names


def public_names(namespace):
    return {name for name in namespace if not name.startswith("_")}


def test_it_binds_exactly_the_names_of_its_steps_and_declares_nothing_of_its_own():
    assert public_names(vars(public_api)) == bound_names()
    assert not hasattr(public_api, "__all__")
    assert public_api.__doc__ is None
    namespace = {}
    exec("from tovarin.vessik.public_api import *", namespace)
    assert public_names(namespace) == bound_names()
    assert {"Core", "BaseConfig", "env", "colorize", "version", "tovarin"} <= set(namespace)


# Imports the engine in a fresh interpreter, then every engine module of the map in the map's
# order (the order in which sys.modules received them; this module comes last), then the homes of
# the names in the order of the steps, and checks every bound name against the object its home
# module holds.
SMOKE = """
import importlib, json, sys
import tovarin.vessik
engine = [n for n in sys.modules if n.startswith("tovarin.vessik.")]
for name in engine:
    assert importlib.import_module(name) is sys.modules[name], name
api = importlib.import_module("tovarin.vessik.public_api")
assert engine[-1] == "tovarin.vessik.public_api", engine[-1]
problems = []
for home, *what in json.loads(STEPS_JSON):
    module = importlib.import_module(home)
    if what[0] == "module":
        if getattr(api, what[1]) is not module:
            problems.append(f"{what[1]} is not the module {home}")
        continue
    names = what[-1]
    if what[0] == "star":
        taken = {}
        exec(f"from {home} import *", taken)
        taken.pop("__builtins__")
        if sorted(taken) != sorted(names):
            problems.append(f"a star import of {home} takes {sorted(taken)}")
    for name in names:
        if getattr(api, name) is not getattr(module, name):
            problems.append(f"{name} is not {home}.{name}")
again = importlib.import_module("tovarin.vessik.public_api")
print(json.dumps({"problems": problems, "same": again is api,
                  "singletons": [api.logger is sys.modules["tovarin.vessik.diagnostics.log"].logger,
                                 api.env is sys.modules["tovarin.vessik.environ"].env,
                                 api.display_names is
                                 sys.modules["tovarin.vessik.support.display_names"].display_names,
                                 api.test_hooks is
                                 sys.modules["tovarin.vessik.diagnostics.test_hooks"].test_hooks]}))
"""


def test_every_name_is_the_object_its_home_module_holds_in_a_fresh_interpreter():
    result = run_python(SMOKE.replace("STEPS_JSON", repr(json.dumps(STEPS))))
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report == {"problems": [], "same": True, "singletons": [True] * 4}

