"""The command line's parts one by one, each in a fresh interpreter: how the commands split
their words, which run target a command line gives, the launch of the debugger backend, the
debugger's trace patch, the supervisor's loop and the launch session."""

import json
import os
import signal
import stat
import sys

import pytest

import tovarin.vessik
from tovarin.vessik import command_line


def test_the_package_and_the_engine_offer_the_command_line():
    assert command_line.__all__ == ["shell_start", "CommandLine", "CommandBase", "RunCommand",
                                    "HelpCommand", "PydevProxyCommand"]
    for name in command_line.__all__:
        assert getattr(tovarin.vessik, name) is getattr(command_line, name)
    assert tovarin.vessik.ModuleRunCommand is command_line.ModuleRunCommand is \
        command_line.RunCommand
    assert command_line.CommandLine.commands == [command_line.HelpCommand,
                                                 command_line.RunCommand,
                                                 command_line.PydevProxyCommand]


@pytest.mark.parametrize("cls, words, flags, args", [
    # Help: every dash word is a flag.
    ("HelpCommand", ["-x", "a", "-", "b", "-y"], ["-x", "-", "-y"], ["a", "b"]),
    # Run and the proxy: flags only before the first positional word.
    ("RunCommand", ["-u", "-m", "pkg", "-x", "--port", "80", "-m"], ["-u", "-m"],
     ["pkg", "-x", "--port", "80", "-m"]),
    ("RunCommand", ["app.py", "-h"], [], ["app.py", "-h"]),
    ("RunCommand", [], [], []),
    ("PydevProxyCommand", ["-u", "launcher.py", "--file", "app.py"], ["-u"],
     ["launcher.py", "--file", "app.py"]),
])
def test_commands_split_their_words(cls, words, flags, args):
    command = getattr(command_line, cls)(command_line.CommandLine(), words)
    assert (command.argv, command.flags, command.args) == (words, flags, args)
    assert command == getattr(command_line, cls)(command_line.CommandLine(), list(words))


@pytest.mark.parametrize("command, call, error, message", [
    # A runner without a run command has no words to run: a clear error, no crash.
    (None, "process", ValueError, "the program runner has no run command"),
    (None, "spawn", ValueError, "the program runner has no run command"),
    (3, None, TypeError, "expected a RunCommand or None, not int"),
    ("HelpCommand", None, TypeError, "expected a RunCommand or None, not HelpCommand"),
])
def test_a_program_runner_needs_a_run_command(command, call, error, message):
    if command == "HelpCommand":
        command = command_line.HelpCommand(command_line.CommandLine(), [])
    with pytest.raises(error, match=message):
        runner = command_line.ProgramRunner(command=command)
        getattr(runner, call)()


@pytest.fixture
def backend(tmp_path):
    """A directory holding a stand-in debugger backend that counts its imports and whose traced
    method raises the error it is given."""
    (tmp_path / "pydevd.py").write_text(
        "import builtins\n"
        "builtins.imports = getattr(builtins, 'imports', 0) + 1\n"
        "class PyDB:\n"
        "    def set_trace_for_frame_and_parents(self, error, *args, **kwargs):\n"
        "        if error:\n"
        "            raise error(args, kwargs)\n"
        "        return 'ignored'\n")
    return tmp_path


@pytest.mark.parametrize("loaded, imports_at_start, imports_later", [
    # Loaded when the command line starts: imported afresh and patched at once.
    (True, 2, 0),
    # Not loaded: the command line does not import it; its first import is patched.
    (False, 0, 1),
])
def test_the_debugger_backends_trace_set_up_swallows_a_runtime_error(
        run_python, backend, loaded, imports_at_start, imports_later):
    result = run_python(f"""
        import builtins, inspect, json, sys
        sys.path.insert(0, {str(backend)!r})
        builtins.imports = 0
        if {loaded}:
            import pydevd
            first = pydevd.PyDB
        from tovarin.vessik import shell_start
        try:
            shell_start(["tovarin", "help", "-h"])
        finally:
            sys.stdout.flush()
        at_start = builtins.imports
        import pydevd
        db = pydevd.PyDB()
        outcome = [db.set_trace_for_frame_and_parents(None, 1, key=2),
                   db.set_trace_for_frame_and_parents(RuntimeError, 1)]
        try:
            db.set_trace_for_frame_and_parents(ValueError, 1, key=2)
        except ValueError as error:
            outcome.append(repr(error))
        import pydevd
        print(json.dumps([at_start, builtins.imports - at_start, outcome,
                          "class PyDB" in inspect.getsource(pydevd),
                          any("Pydevd" in type(finder).__name__ for finder in sys.meta_path)]))
        """)
    assert result.returncode == 0, result.stderr
    shown, report = result.stdout.splitlines()
    assert shown == "Shows this help"
    assert json.loads(report) == [imports_at_start, imports_later,
                                  [None, None, "ValueError((1,), {'key': 2})"], True, False]


def test_the_trace_patch_can_be_applied_directly(run_python, backend):
    result = run_python(f"""
        import sys
        sys.path.insert(0, {str(backend)!r})
        from tovarin.vessik.command_line import patch_pydevd_trace
        patch_pydevd_trace()
        import pydevd
        print(pydevd.PyDB().set_trace_for_frame_and_parents(RuntimeError))
        """)
    assert (result.returncode, result.stdout) == (0, "None\n"), result.stderr


def test_without_a_debugger_backend_the_command_line_goes_on(run_python, tmp_path):
    (tmp_path / "pydevd.py").write_text("raise ImportError('no backend here')\n")
    result = run_python(f"""
        import sys
        sys.path.insert(0, {str(tmp_path)!r})
        from tovarin.vessik import command_line, shell_start
        command_line.patch_pydevd_trace()
        shell_start(["tovarin", "-h", "-h"])
        """)
    assert (result.returncode, result.stdout, result.stderr) == (0, "Shows this help\n", "")


@pytest.mark.parametrize("words, argv", [
    (["launcher.py", "--port", "5678", "--file", "app.py", "a", "b"],
     ["launcher.py", "--module", "--port", "5678", "--file", "tovarin", "run", "app.py", "a",
      "b"]),
    (["launcher.py", "--module", "--port", "1", "--file", "pkg.mod", "x"],
     ["launcher.py", "--module", "--module", "--port", "1", "--file", "tovarin", "run", "-m",
      "pkg.mod", "x"]),
    # "--module" among the program's own words is no option of the debugger.
    (["launcher.py", "--file", "app.py", "--module"],
     ["launcher.py", "--module", "--file", "tovarin", "run", "app.py", "--module"]),
    (["-u", "launcher.py", "--file", "app.py"],
     ["launcher.py", "--module", "--file", "tovarin", "run", "app.py"]),
])
def test_the_pydev_proxy_runs_the_run_command_under_the_debugger_backend(run_python, tmp_path,
                                                                        words, argv):
    # The backend is told at its import to use its pure-Python (patchable) frame class.
    (tmp_path / "pydevd.py").write_text(
        "import json, os, sys\n"
        "CYTHON = os.environ.get('PYDEVD_USE_CYTHON')\n"
        "def main():\n"
        "    print(json.dumps([sys.argv, os.environ.get('PYTHONUNBUFFERED'), CYTHON]))\n")
    result = run_python(f"""
        import sys
        sys.path.insert(0, {str(tmp_path)!r})
        from tovarin.vessik import shell_start
        shell_start(["tovarin", "pydev_proxy", *{words!r}])
        """, env={"PYTHONUNBUFFERED": None, "PYDEVD_USE_CYTHON": None})
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == [argv, "1" if "-u" in words else None, "NO"]


TARGET = """
import json, os, sys
from tovarin.vessik import command_line as cl
command = cl.RunCommand(cl.CommandLine(), {words!r})
runner = cl.ProgramRunner(command=command)
runner.process()
target = runner.target
print(json.dumps([type(target).__name__, str(target.file), target.module, target.argv,
                  target.args, os.environ.get("PYTHONUNBUFFERED"), sys.path[0],
                  sorted(target.log_data())]))
"""


def executable(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)


@pytest.fixture
def targets(run_python, tmp_path):
    """target(words, path=None): the run target of `run <words>` in a project with a package
    `pkg` (with a __main__), a package `bare` (without), a namespace package `nspkg` and a
    directory of tools; the result as [class, file, module, argv, args, PYTHONUNBUFFERED,
    sys.path[0], log data keys]."""
    for name in ["app.py", "pkg/__init__.py", "pkg/__main__.py", "pkg/mod.py",
                 "bare/__init__.py", "nspkg/__main__.py"]:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text("")
    executable(tmp_path / "tools" / "first" / "other", "#!/usr/bin/python3\n")
    executable(tmp_path / "tools" / "second" / "tool", "#!/usr/bin/env python3\n")

    def target(words, path=None):
        env = {"PATH": path, "PYTHONUNBUFFERED": None} if path else {"PYTHONUNBUFFERED": None}
        result = run_python(TARGET.format(words=words), env=env, cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        return json.loads(result.stdout)
    target.root = tmp_path
    return target


KEYS = ["file", "module"]


def test_a_file_target(targets):
    root = str(targets.root)
    assert targets(["-u", "app.py", "x", "y"]) == [
        "FileTarget", "app.py", "__main__", ["app.py", "x", "y"], ["app.py", "x", "y"], "1",
        root, KEYS]


@pytest.mark.parametrize("name, file, module", [
    ("pkg", "pkg/__main__.py", "pkg"),
    ("bare", "bare/__init__.py", "bare"),
    ("pkg.mod", "pkg/mod.py", "pkg.mod"),
    ("nspkg", "nspkg/__main__.py", "nspkg"),
])
def test_a_module_target(targets, name, file, module):
    root = targets.root
    got = targets(["-m", name, "x", "-y"])
    assert got == ["ModuleTarget", str(root / file), module, [str(root / file), "x", "-y"],
                   [name, "x", "-y"], None, str(root), KEYS]


def test_a_script_target_from_the_search_path(targets):
    root = targets.root
    search = os.pathsep.join([str(root / "tools" / "first"), str(root / "tools" / "second")])
    tool = str(root / "tools" / "second" / "tool")
    assert targets(["tool", "a", "-b"], path=search) == [
        "ScriptTarget", tool, "__main__", [tool, "a", "-b"], ["tool", "a", "-b"], None,
        str(root / "tools" / "second"), KEYS]


CHILDREN = """
import json, os, signal, sys
from tovarin.vessik import command_line as cl

ends = iter({ends!r})
log = []

class Child:
    # Ends once every signal had its turn, with the next code, after the engine's full-reload request on the
    # supervisor's channel when the table says so; sends the signals to the supervisor first.
    def __init__(self, number, channel):
        self.number = number
        self.channel = channel
        self.returncode = None
        self.polls = 0
    def send_signal(self, number):
        log.append(["signal", self.number, number])
        if number == signal.SIGHUP:
            raise ValueError("this process interface cannot send it")
    def poll(self):
        self.polls += 1
        if self.polls == 1:
            for number in {signals!r}:
                os.kill(os.getpid(), number)
            return None
        if self.polls <= 1 + len({signals!r}):
            return None
        if self.returncode is None:
            code, requested = next(ends)
            if requested:
                os.write(self.channel, b"full reload\\n")
            self.returncode = code
        return self.returncode

class Runner(cl.ChildProcess):
    def spawn(self):
        log.append(["spawn"])
        return Child(len(log), os.dup(self.reload_channel))

print(json.dumps([Runner(command=None).run_child(), log]))
"""


@pytest.mark.parametrize("ends, signals, result", [
    ([(0, False)], [], 0),
    ([(1, False)], [], 1),
    ([(3, True), (3, True), (3, True), (0, False)], [], 0),
    ([(3, True), (-9, False)], [], -9),
    # The program's own exit code 3 ends the supervisor with it.
    ([(3, False)], [], 3),
    ([(4, True)], [], 4),
])
def test_the_supervisor_starts_a_new_child_after_each_full_reload_request(run_python, ends,
                                                                         signals, result):
    outcome = run_python(CHILDREN.format(ends=ends, signals=signals))
    assert outcome.returncode == 0, outcome.stderr
    returned, log = json.loads(outcome.stdout)
    assert returned == result
    assert log == [["spawn"]] * len(ends)


def test_the_supervisor_passes_every_signal_sent_to_it_on(run_python):
    signals = [int(signal.SIGTERM), int(signal.SIGINT), int(signal.SIGHUP), int(signal.SIGQUIT),
               int(signal.SIGUSR1)]
    outcome = run_python(CHILDREN.format(ends=[(3, True), (0, False)], signals=signals))
    assert outcome.returncode == 0, outcome.stderr
    returned, log = json.loads(outcome.stdout)
    assert returned == 0
    # Taken in the order of their numbers; one the child's interface refuses is skipped.
    passed = sorted(signals)
    assert log == [["spawn"], *(["signal", 1, n] for n in passed),
                   ["spawn"], *(["signal", 2 + len(passed), n] for n in passed)]


def test_the_child_repeats_the_run_command_with_the_run_flag(run_python, tmp_path):
    (tmp_path / "app.py").write_text(
        "import json, os, sys\n"
        "print(json.dumps([sys.argv, os.environ.get('QM_RUN'), os.environ.get('EXTRA'),\n"
        "                  os.getcwd()]))\n")
    result = run_python("""
        import os
        from tovarin.vessik import command_line as cl
        os.environ["EXTRA"] = "set by the parent"
        command = cl.RunCommand(cl.CommandLine(), ["app.py", "a", "-x"])
        child = cl.ProgramRunner(command=command).spawn()
        print(child.wait())
        """, cwd=tmp_path, env={"QM_PRINTLOGO": "False"})
    assert result.returncode == 0, result.stderr
    *shown, status = result.stdout.splitlines()
    assert status == "0"
    assert json.loads(shown[-1]) == [["app.py", "a", "-x"], "True", "set by the parent",
                                     str(tmp_path)]


def test_the_launch_session_sets_the_programs_words_and_makes_the_core(run_python, tmp_path):
    (tmp_path / "app.py").write_text("")
    result = run_python("""
        import json, pathlib, sys
        from tovarin.vessik import command_line as cl
        target = cl.FileTarget(args=["app.py", "a", "b"], file=pathlib.Path("app.py"))
        session = cl.LaunchSession(target)
        print(json.dumps([sys.argv, str(session.core.root), session.core.target is target,
                          type(session.core).__name__]))
        """, cwd=tmp_path, env={"QM_PRINTLOGO": "False"})
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout.splitlines()[-1]) == [["app.py", "a", "b"], str(tmp_path),
                                                          True, "Core"]


@pytest.mark.parametrize("cls", ["MainNameProbe", "MainNameAlias"])
def test_the_main_modules_name_equals_main_and_its_own_text(run_python, cls, tmp_path):
    (tmp_path / "pkg").mkdir()
    (tmp_path / "pkg" / "mod.py").write_text("")
    result = run_python(f"""
        import json, pathlib, types
        from tovarin.vessik.modules import import_hooks as ih
        from vessik_testing import StandInCore
        core = StandInCore(pathlib.Path.cwd())
        core.publish()
        record = core.module_registry.create(types.ModuleType("pkg.mod"),
                                             pathlib.Path("pkg/mod.py").resolve())
        record.preprocess()
        args = ("pkg.mod", record) if {cls!r} == "MainNameProbe" else ("pkg.mod",)
        name = ih.{cls}(*args)
        print(json.dumps([name == "__main__", name == "pkg.mod", name == "pkg", name == 3,
                          {{"pkg.mod": 1}}.get(name), hash(name) == hash("pkg.mod")]))
        """, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == [True, True, False, False, 1, True]
