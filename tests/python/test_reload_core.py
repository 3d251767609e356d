"""The reload core: what its construction builds and announces, and how it answers a changed
module file (reload, rollback, desync, full reload). Each case builds a core in a fresh
interpreter in a project directory and calls the core's handlers as the watcher would."""

import json
import pathlib
import textwrap

import pytest

CORE = """
import builtins, json, pathlib, sys
from tovarin.vessik.diagnostics import test_switches
test_switches._set(log_to_console=True, plain_names=True)
from tovarin.vessik.core.reload_core import Core
from tovarin.vessik.modules.import_hooks import install_import_hooks

class Target:
    def log_data(self):
        return {"file": "app.py"}

before = Core.lookup()
core = Core(root=pathlib.Path.cwd(), target=Target())
sys.path.insert(0, ".")
install_import_hooks()
root = pathlib.Path.cwd().resolve()
"""


@pytest.fixture
def in_core(run_python, tmp_path):
    """Runs code after CORE in a fresh interpreter in a project directory with the files."""
    project = tmp_path / "project"
    project.mkdir()

    def run(code, files=None, env=None, before=""):
        for name, text in (files or {}).items():
            path = project / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(textwrap.dedent(text))
        return run_python(textwrap.dedent(before) + CORE + textwrap.dedent(code), env=env,
                          cwd=str(project))

    run.project = project
    return run


def last_json(result):
    assert result.returncode == 0, result.stdout + result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


# An IDE's debugger connected to this interpreter before the core is made.
UNDER_DEBUGGER = f"""
import sys
sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
from fake_ide import attach
ide = attach("ID", auto_resume=True)
"""


@pytest.mark.parametrize("debugged", [False, True], ids=["plain", "under the debugger"])
def test_construction_builds_every_part_and_publishes_the_core_last(in_core, debugged):
    (in_core.project.parent / "lib").mkdir()
    result = in_core("""
        from tovarin.vessik.core.source_watcher import SourceWatcher
        from tovarin.vessik.integrations.plugin_registry import PluginRegistry
        print(json.dumps({
            "before": before is None,
            "published": builtins.__qm_core__ is core and Core.lookup() is core,
            "watched": core.config.watched_paths,
            "watcher": type(core.watcher) is SourceWatcher,
            "watched globs": core.watcher.watched_globs,
            "kind registry": core.kind_registry.core is core,
            "plug-in registry": type(core.plugin_registry) is PluginRegistry
                                and core.plugin_registry.core is core,
            "no plug-in kinds": core.plugin_registry.all_value_comparers() == [],
            "patcher": core.patcher.core is core,
            # Under the debugger the bridge, the frame restarter and the frame manager are made;
            # without one, none of them, and pydevd is never imported.
            "debugger group": [type(core.debugger).__name__, type(core.frame_restarter).__name__,
                               type(core.frame_manager).__name__,
                               core.frame_restarter.core is core
                               and core.frame_restarter.debugger is core.debugger
                               and core.frame_manager.core is core
                               and core.frame_manager.debugger is core.debugger
                               and core.frame_manager.frame_restarter is core.frame_restarter,
                               core.frame_manager.records] if core.debugger is not None else
                              [core.debugger, core.frame_restarter, core.frame_manager,
                               "pydevd" in sys.modules],
            "actions": core.actions,
            "root": str(core.root) == str(pathlib.Path.cwd()),
        }))
    """, files={"tovarin_config.py": """
        from tovarin.vessik.config import BaseConfig
        class Config(BaseConfig):
            watched_paths = ["templates/*.html"]
    """}, env={"TOVARIN_PATH": "../lib:missing:"}, before=UNDER_DEBUGGER if debugged else "")
    group = (["DebuggerBridge", "FrameRestarter", "FrameManager", True, {}] if debugged
             else [None, None, None, False])
    assert last_json(result) == {
        "before": True, "published": True,
        "watched": ["**/*.py", "templates/*.html", "../lib/**/*.py"], "watcher": True,
        "watched globs": ["**/*.py", "templates/*.html", "../lib/**/*.py"],
        "kind registry": True, "plug-in registry": True, "no plug-in kinds": True, "patcher": True,
        "debugger group": group,
        "actions": [],
        "root": True}
    assert "Created Core" in result.stderr and "'target': {'file': 'app.py'}" in result.stderr


@pytest.mark.parametrize("cache_exists, test_kind, shown", [
    (False, None, True), (True, None, False), (False, "integr", False)])
def test_the_cache_notice_is_shown_only_on_a_first_ordinary_run(
        run_python, tmp_path, cache_exists, test_kind, shown):
    if cache_exists:
        (tmp_path / ".tovarin").mkdir()
    code = CORE.replace("log_to_console=True", f"log_to_console=True, test_kind={test_kind!r}")
    result = run_python(code, cwd=str(tmp_path), env={"QM_PRINTLOGO": "False"})
    assert result.returncode == 0, result.stderr
    assert ("Building cache. It might take a while..." in result.stderr) is shown
    assert result.stdout == ""


MOD = """
def greet():
    return "old"

def helper():
    return 1
"""

HOOKS = """
from tovarin.vessik.config import BaseConfig

class Config(BaseConfig):
    def before_reload(self, path):
        print("hook before_reload", path.name)
    def after_reload(self, path, actions):
        print("hook after_reload", [type(a).__name__ for a in actions])
    def before_rollback(self, path, actions):
        print("hook before_rollback", len(actions))
    def after_rollback(self, path, actions):
        print("hook after_rollback", len(actions))
    def before_full_reload(self, path):
        print("hook before_full_reload", [p.name for p in path])
"""

RELOAD = """
import mod
path = root / "mod.py"
(root / "mod.py").write_text({new!r})
core.on_module_file_modified(path)
print("greet", mod.greet(), flush=True)
"""


def reload_case(in_core, new, setup="", env=None):
    return in_core(setup + RELOAD.format(new=new), files={"mod.py": MOD, "tovarin_config.py": HOOKS},
                   env=env)


def printed(result):
    return [line for line in result.stdout.splitlines() if line.startswith(("hook", "greet"))]


def test_a_reload_runs_the_hooks_around_the_patch_and_prints_the_actions(in_core):
    result = reload_case(in_core, MOD.replace('"old"', '"new"'))
    assert result.returncode == 0, result.stderr
    assert printed(result) == ["hook before_reload mod.py",
                               "hook after_reload ['Update', 'Update']", "greet new"]
    assert "Update Function: mod.greet" in result.stderr.splitlines()
    assert "Update Function" not in result.stdout
    assert 'Hot reloaded file "' in result.stderr


def test_files_saved_together_print_their_actions_on_standard_error_only(in_core):
    result = in_core("""
        import mod, other
        (root / "mod.py").write_text(mod_text.replace('"old"', '"new"'))
        (root / "other.py").write_text("def value():\\n    return 2\\n")
        core.on_module_files_modified([root / "mod.py", root / "other.py"])
        print("greet", mod.greet(), other.value(), flush=True)
    """, files={"mod.py": MOD, "other.py": "def value():\n    return 1\n"},
                     before=f"mod_text = {MOD!r}\n")
    assert result.returncode == 0, result.stderr
    assert "greet new 2" in result.stdout.splitlines()
    assert "Update Function: mod.greet" in result.stderr.splitlines()
    assert "Update Function: other.value" in result.stderr.splitlines()
    assert "Update" not in result.stdout


def test_a_file_that_no_module_came_from_is_skipped_without_hooks(in_core):
    result = in_core("""
        (root / "other.py").write_text("X = 1")
        core.reload_module_file(root / "other.py")
    """, files={"tovarin_config.py": HOOKS})
    assert result.returncode == 0, result.stderr
    assert f'File "{in_core.project / "other.py"}" not loaded, skipping' in result.stderr
    assert "hook" not in result.stdout


PLUGINS = """
from tovarin.vessik.diagnostics.errors import GuardedFailure

class Plugins:
    def __init__(self, registry):
        self.registry = registry
    def __getattr__(self, name):
        return getattr(self.registry, name)
    def {hook}(self, *args):
        raise {error}

core.plugin_registry = Plugins(core.plugin_registry)
"""


def test_a_guarded_failure_after_the_patch_is_rolled_back(in_core):
    setup = PLUGINS.format(hook="after_reload_actions",
                           error="GuardedFailure(RuntimeError('plug-in failed'))")
    result = reload_case(in_core, MOD.replace('"old"', '"new"'), setup)
    assert result.returncode == 0, result.stderr
    assert printed(result) == ["hook before_reload mod.py",
                               "hook after_reload ['Update', 'Update']",
                               "hook before_rollback 2", "hook after_rollback 2", "greet old"]


def test_a_failure_before_the_patch_leaves_the_previous_reload_in_place(in_core):
    setup = """
import mod
(root / "mod.py").write_text(%r)
core.on_module_file_modified(root / "mod.py")
print("greet", mod.greet(), flush=True)
""" % MOD.replace('"old"', '"first"') + PLUGINS.format(
        hook="before_module_reload", error="GuardedFailure(RuntimeError('plug-in failed'))")
    result = reload_case(in_core, MOD.replace('"old"', '"second"'), setup)
    assert result.returncode == 0, result.stderr
    assert printed(result) == ["hook before_reload mod.py",
                               "hook after_reload ['Update', 'Update']", "greet first",
                               "hook before_reload mod.py", "hook before_rollback 0",
                               "hook after_rollback 0", "greet first"]


@pytest.mark.parametrize("full_reload", [False, True])
def test_an_unexpected_failure_is_reported_and_handled_as_a_desync(in_core, full_reload):
    setup = PLUGINS.format(hook="before_module_reload", error="RuntimeError('plug-in failed')")
    result = reload_case(in_core, MOD.replace('"old"', '"new"'), setup,
                         env={"QM_FULLRELOADONDESYNC": str(full_reload)})
    assert "Vessik Error" in result.stderr and "plug-in failed" in result.stderr
    assert "(Unexepected error)" in result.stderr
    if full_reload:
        assert result.returncode == 3
        assert printed(result) == ["hook before_reload mod.py", "hook before_full_reload ['mod.py']"]
    else:
        assert result.returncode == 0
        assert printed(result) == ["hook before_reload mod.py", "greet old"]


@pytest.mark.parametrize("full_reload", [False, True])
def test_a_change_that_cannot_be_patched_is_a_desync_with_its_reason(in_core, full_reload):
    result = reload_case(in_core, MOD.replace("def helper():\n    return 1\n", ""),
                         env={"QM_FULLRELOADONDESYNC": str(full_reload)})
    assert "(Function deleted: mod.helper)" in result.stderr
    assert result.returncode == (3 if full_reload else 0), result.stderr
    if not full_reload:
        assert printed(result)[-1] == "greet old"
        assert "is not applied, and the program keeps its code; set QM_FULLRELOADONDESYNC=True" \
            in result.stderr


def test_other_files_reach_the_plug_ins_and_a_guarded_failure_there_is_dropped(in_core):
    result = in_core("""
        from tovarin.vessik.diagnostics.errors import GuardedFailure
        heard = []
        class Plugins:
            def on_other_file_modified(self, path):
                heard.append(path.name)
                if len(heard) == 2:
                    raise GuardedFailure(RuntimeError("template broke"))
        core.plugin_registry = Plugins()
        core.on_other_file_modified(root / "page.html")
        core.on_other_file_modified(root / "page.html")
        core.on_file_created(root / "new.py")
        print(json.dumps(heard))
    """)
    assert last_json(result) == ["page.html", "page.html"]
    assert "File created" in result.stderr


def test_the_exit_step_runs_again_without_failing(in_core):
    result = in_core("""
        core.on_exit()
        core.on_exit()
        print(json.dumps("done"))
    """)
    assert last_json(result) == "done"
    assert result.stderr.count("On exit") == 2


# A write that lands after the watcher judged a save and before the update (here, from the
# project configuration's before_reload).
LATE_WRITE = """
from tovarin.vessik.config import BaseConfig

class Config(BaseConfig):
    def before_reload(self, path):
        text = path.read_text()
        if '"second"' not in text:
            path.write_text(text.replace('"new"', '"second"'))
"""


def test_a_save_applies_the_text_the_watcher_judged_and_a_later_write_is_a_save_of_its_own(
        in_core):
    result = in_core(f"""
        import time
        from watchdog.events import FileModifiedEvent
        import mod

        def live(value):
            deadline = time.monotonic() + 60
            while mod.greet() != value:
                assert time.monotonic() < deadline, mod.greet()
                time.sleep(0.01)
            print("greet", value, flush=True)

        path = root / "mod.py"
        path.write_text({MOD.replace('"old"', '"new"')!r})
        core.watcher.dispatch(FileModifiedEvent(str(path)))
        live("new")
        core.watcher.dispatch(FileModifiedEvent(str(path)))
        live("second")
    """, files={"mod.py": MOD, "tovarin_config.py": LATE_WRITE},
        env={"QM_EVENTSGRACEPERIOD": "0", "QM_MERGEEVENTSPERIOD": "0.01"})
    assert result.returncode == 0, result.stderr
    assert printed(result) == ["greet new", "greet second"]
    assert result.stderr.count('Hot reloaded file "') == 2


def test_a_save_the_watcher_caught_empty_waits_for_its_text(in_core):
    # An editor that truncates the file and then writes it: the watcher's read finds it empty.
    result = in_core(f"""
        import logging, threading, time
        from watchdog.events import FileModifiedEvent
        from tovarin.vessik.diagnostics.log import logger
        import mod

        texts = []
        class Messages(logging.Handler):
            def emit(self, record):
                texts.append(record.getMessage())
        logger.tool_logger.addHandler(Messages())

        path = root / "mod.py"
        def finish_the_save():
            deadline = time.monotonic() + 60
            while ("File found empty, waiting for its text" not in texts
                   and time.monotonic() < deadline):
                time.sleep(0.005)
            path.write_text({MOD.replace('"old"', '"new"')!r})

        path.write_text("")
        writer = threading.Thread(target=finish_the_save)
        writer.start()
        core.watcher.dispatch(FileModifiedEvent(str(path)))
        deadline = time.monotonic() + 60
        while mod.greet() != "new":
            assert time.monotonic() < deadline, mod.greet()
            time.sleep(0.01)
        writer.join()
        print("greet", mod.greet(), flush=True)
    """, files={"mod.py": MOD}, env={"QM_EVENTSGRACEPERIOD": "0", "QM_MERGEEVENTSPERIOD": "0.01"})
    assert result.returncode == 0, result.stderr
    assert printed(result) == ["greet new"]
    assert "Function deleted" not in result.stderr


# A project configuration whose hook holds the reload until the program has begun to exit.
SLOW_RELOAD = """
import pathlib, time
from tovarin.vessik.config import BaseConfig

class Config(BaseConfig):
    def before_reload(self, path):
        pathlib.Path("reloading").write_text("")
        time.sleep(0.3)
"""


def test_a_program_that_ends_while_a_save_reloads_waits_for_the_reload_and_ends_cleanly(in_core):
    result = in_core(f"""
        import time
        from watchdog.events import FileModifiedEvent
        import mod

        path = root / "mod.py"
        path.write_text({MOD.replace('"old"', '"new"')!r})
        core.watcher.dispatch(FileModifiedEvent(str(path)))
        deadline = time.monotonic() + 60
        while not (root / "reloading").exists():
            assert time.monotonic() < deadline
            time.sleep(0.01)
        print("greet ending", flush=True)
    """, files={"mod.py": MOD, "tovarin_config.py": SLOW_RELOAD},
        env={"QM_EVENTSGRACEPERIOD": "0", "QM_MERGEEVENTSPERIOD": "0.01"})
    assert result.returncode == 0, result.stderr
    assert printed(result) == ["greet ending"]
    assert 'Hot reloaded file "' in result.stderr
