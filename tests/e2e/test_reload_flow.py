"""Saving a module file while its program runs: the reload, the hooks of the project
configuration around it, and what a failed reload leaves behind."""

import sys
import textwrap

import pytest

from .harness import looping_app, stop, write

MOD = """
def greet():
    return "old"

class Greeter:
    def greet(self):
        return "old"
"""

NEW_MOD = MOD.replace('"old"', '"new"')

# The function is held in several places; every holder must run the new code.
HOLDERS = looping_app(
    imports="""
        import mod
        from mod import greet
        HANDLERS = {"greet": greet}
        BOUND = mod.Greeter().greet
    """,
    shown='(mod.greet(), greet(), HANDLERS["greet"](), BOUND(), mod.Greeter().greet())')

OLD_VALUE = "value ('old', 'old', 'old', 'old', 'old')"
NEW_VALUE = "value ('new', 'new', 'new', 'new', 'new')"

# Every hook of the project configuration prints what it receives, each line in one write, so that
# the program's own output cannot split it.
RECORDING_CONFIG = """
from tovarin.vessik.config import BaseConfig

class Config(BaseConfig):
    {fields}
    def before_reload(self, path):
        print(f"hook before_reload {{path.name}} {{type(path).__name__}}\\n", end="", flush=True)
        {before_reload}
    def after_reload(self, path, actions):
        print(f"hook after_reload {{path.name}} {{len(actions)}}\\n", end="", flush=True)
    def before_rollback(self, path, actions):
        print(f"hook before_rollback {{path.name}} {{len(actions)}}\\n", end="", flush=True)
    def after_rollback(self, path, actions):
        print(f"hook after_rollback {{path.name}} {{len(actions)}}\\n", end="", flush=True)
"""


def config(fields="", before_reload="pass"):
    return textwrap.dedent(RECORDING_CONFIG).format(fields=fields, before_reload=before_reload)




def test_an_edited_function_runs_in_every_holder(start, project):
    program = start({"app.py": HOLDERS, "mod.py": MOD})
    program.wait_for(OLD_VALUE)
    write(project / "mod.py", NEW_MOD)
    program.wait_for(NEW_VALUE)
    program.assert_in_order([
        "Handling modify event for ", "File modified", "Loading Sandbox", "Processing module",
        "Update Function: mod.greet", "Hot reloaded file"])
    assert program.count("Hot reloaded file") == 1
    assert stop(program, project) == 0


def test_saving_the_same_text_does_nothing(start, project):
    program = start({"app.py": HOLDERS, "mod.py": MOD, "tovarin_config.py": config()})
    program.wait_for(OLD_VALUE)
    write(project / "mod.py", MOD)
    write(project / "mod.py", NEW_MOD)  # the second save shows the first was seen and dropped
    program.wait_for(NEW_VALUE)
    program.wait_for("Hot reloaded file")
    assert program.count("Hot reloaded file") == 1
    assert program.count("hook before_reload") == 1


def test_a_python_file_that_was_never_imported_is_skipped_without_hooks(start, project):
    program = start({"app.py": HOLDERS, "mod.py": MOD, "unused.py": "X = 1\n",
                     "tovarin_config.py": config()})
    program.wait_for(OLD_VALUE)
    write(project / "unused.py", "X = 2\n")
    program.wait_for(f'File "{project / "unused.py"}" not loaded, skipping')
    write(project / "mod.py", NEW_MOD)
    program.wait_for(NEW_VALUE)
    program.wait_for("Hot reloaded file")
    assert program.count("hook before_reload") == 1
    assert program.count("Hot reloaded file") == 1


@pytest.mark.parametrize("broken, shown", [
    (MOD + "\nraise RuntimeError('broken module')\n", "RuntimeError: broken module"),
    (MOD.replace("def greet():", "def greet(:"), "SyntaxError"),
], ids=["raises", "syntax error"])
def test_a_failing_new_text_is_rolled_back_and_the_next_save_reloads(start, project, broken,
                                                                      shown):
    program = start({"app.py": HOLDERS, "mod.py": MOD, "tovarin_config.py": config()})
    program.wait_for(OLD_VALUE)
    write(project / "mod.py", broken.replace('"old"', '"half"'))
    program.wait_for("hook after_rollback")
    program.assert_in_order(["hook before_reload mod.py", "User Error", shown,
                             "hook before_rollback mod.py", "hook after_rollback mod.py"])
    assert program.count("Hot reloaded file") == 0
    assert program.index("value ('half'") is None
    write(project / "mod.py", NEW_MOD)
    program.wait_for(NEW_VALUE)
    program.wait_for("hook after_reload mod.py")
    program.wait_for("Hot reloaded file")
    assert program.count("Hot reloaded file") == 1
    assert stop(program, project) == 0


def test_a_before_reload_that_raises_is_shown_and_the_reload_still_happens(start, project):
    failing = config(before_reload="raise ValueError('hook broke')")
    program = start({"app.py": HOLDERS, "mod.py": MOD, "tovarin_config.py": failing})
    program.wait_for(OLD_VALUE)
    write(project / "mod.py", NEW_MOD)
    program.wait_for(NEW_VALUE)
    program.assert_in_order(["hook before_reload", "User Error", "hook broke",
                             "hook after_reload mod.py", "Hot reloaded file"])


@pytest.mark.parametrize("fields, environment, printed", [
    ("", {}, True),
    ("", {"QM_VERBOSE": "False"}, False),
    ("verbose = False", {"QM_VERBOSE": "True"}, False),
    ("verbose = True", {"QM_VERBOSE": "False"}, True),
], ids=["default", "setting off", "configuration off", "configuration on"])
def test_the_actions_are_printed_when_verbose(start, project, fields, environment, printed):
    program = start({"app.py": HOLDERS, "mod.py": MOD, "tovarin_config.py": config(fields)},
                    env=environment)
    program.wait_for(OLD_VALUE)
    write(project / "mod.py", NEW_MOD)
    program.wait_for("Hot reloaded file")
    # The printed text is a line of its own (the log's data shows it indented).
    assert (program.lines.count("Update Function: mod.greet") == 1) == printed


def test_a_watched_template_reaches_the_plug_ins_unless_only_its_white_space_changed(
        start, project):
    on_start = """
        from tovarin.vessik.config import BaseConfig
        from tovarin.vessik.support.core_accessor import core_access

        class Plugins:
            def __init__(self, registry):
                self.registry = registry
            def __getattr__(self, name):
                return getattr(self.registry, name)
            def on_other_file_modified(self, path):
                print(f"plug-ins heard of {path.name}", flush=True)

        class Config(BaseConfig):
            def on_start(self, argv):
                core = core_access.core
                core.watcher.add_watched("**/*.html")
                core.plugin_registry = Plugins(core.plugin_registry)
    """
    program = start({"app.py": looping_app(), "templates/page.html": "<p>old</p>\n",
                     "tovarin_config.py": on_start})
    program.wait_for("ready")
    write(project / "templates/page.html", "<p>new</p>\n")
    program.wait_for("plug-ins heard of page.html")
    write(project / "templates/page.html", "\n  <p>new</p>\r\n\n")
    write(project / "templates/page.html", "<p>newer</p>\n")
    program.wait_for("plug-ins heard of page.html", count=2)
    assert program.count("plug-ins heard of") == 2
    assert program.count("Hot reloaded file") == 0
    assert stop(program, project) == 0


@pytest.mark.parametrize("edited", ["pkg/__init__.py", "pkg/sub/__init__.py", "pkg/sub/mod.py"])
def test_every_package_on_the_path_of_a_module_run_with_m_reloads(start, project, edited):
    values = {"pkg/__init__.py": "A", "pkg/sub/__init__.py": "B", "pkg/sub/mod.py": "C"}
    files = {name: f"def {value.lower()}():\n    return {value!r}\n"
             for name, value in values.items()}
    files["pkg/sub/mod.py"] += looping_app(imports="import pkg, pkg.sub",
                                           shown="pkg.a() + pkg.sub.b() + c()")
    program = start(files, command=[sys.executable, "-m", "tovarin", "run", "-m", "pkg.sub.mod"])
    program.wait_for("value ABC")
    write(project / edited, files[edited].replace(f"return {values[edited]!r}", "return 'x'", 1))
    program.wait_for("value " + "ABC".replace(values[edited], "x"))
    assert program.count("not loaded, skipping") == 0
    assert stop(program, project) == 0
