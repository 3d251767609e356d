"""The command line as a user meets it: `python -m tovarin` (and the `tovarin` script) in real
processes. What each command line writes on standard error, colours left out, and its exit
code; what the program under the engine sees; the supervisor that runs the program in child
interpreters; and a whole session of edits ending with Ctrl-C."""

import json
import os
import pathlib
import re
import shutil
import signal
import stat
import subprocess
import sys
import time

import pytest

import tovarin.__version__
from .debugged import FakeIde, pydev_proxy_words
from .harness import DEADLINE, user_environment, write

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
PYTHON_M = [sys.executable, "-m", "tovarin"]
SCRIPT = [str(pathlib.Path(sys.executable).with_name("tovarin"))]
COLOURS = re.compile(r"\x1b\[[0-9;]*m")
RED = "\x1b[38;2;255;0;0m"


class Run:
    """A finished command line: its exit code and its output, colours left out."""

    def __init__(self, completed):
        self.status = completed.returncode
        self.raw_err = completed.stderr
        # Standard output is the program's alone; the notice of a project's first run comes
        # before the program's own lines on standard error.
        self.out = COLOURS.sub("", completed.stdout)
        self.err = COLOURS.sub("", completed.stderr).replace(BUILDING_CACHE, "", 1)

    @property
    def err_lines(self):
        return self.err.splitlines()

    def report(self):
        """What the program printed on its "REPORT" line."""
        lines = [line for line in self.out.splitlines() if line.startswith("REPORT ")]
        assert len(lines) == 1, f"status {self.status}\nout:\n{self.out}\nerr:\n{self.err}"
        return json.loads(lines[0][len("REPORT "):])


def run_tovarin(*words, cwd, env=None, launcher=PYTHON_M):
    """Runs the command line to its end, with the environment of a user's shell."""
    environment = user_environment({"QM_PRINTLOGO": "False", **(env or {})})
    return Run(subprocess.run([*launcher, *words], cwd=cwd, env=environment, capture_output=True,
                              text=True, timeout=DEADLINE))


def files(root, texts):
    for name, text in texts.items():
        write(pathlib.Path(root) / name, text)


# A program that reports what it sees of its start.
REPORTING = """
import json, os, sys
if __name__ == "__main__":
    print("REPORT " + json.dumps({
        "argv": sys.argv, "name": __name__ == "__main__", "file": __file__,
        "main": sys.modules["__main__"].__dict__ is globals(), "path0": sys.path[0],
        "unbuffered": os.environ.get("PYTHONUNBUFFERED"), "run_flag": os.environ.get("QM_RUN")}))
"""


MAIN_ONLY = "if __name__ == '__main__':\n    print('the program ran')\n"
BUILDING_CACHE = "Building cache. It might take a while...\n"


# ---- help and dispatch

def help_lines():
    return ["INFO", "  version".ljust(14) + " " + tovarin.__version__.version, "", "COMMANDS",
            "  help/-h".ljust(14) + " Shows this help",
            "  run".ljust(14) + " Runs a python file. Add -m to run a module."]


@pytest.mark.parametrize("launcher", [PYTHON_M, SCRIPT], ids=["python -m tovarin", "tovarin"])
@pytest.mark.parametrize("word", ["help", "-h"])
def test_help_lists_the_version_and_the_visible_commands(tmp_path, launcher, word):
    run = run_tovarin(word, cwd=tmp_path, launcher=launcher)
    assert (run.status, run.err) == (0, "")
    assert run.out.splitlines() == help_lines()
    assert "pydev_proxy" not in run.out


@pytest.mark.parametrize("words, expected", [
    (["Help"], ["Invalid command Help"]),
    (["-m"], ["Invalid command -m"]),
    (["runn", "app.py"], ["Invalid command runn"]),
    ([], ['Usage: python -m tovarin run [-m] [-u] <file.py | module> [arguments]; '
          '"python -m tovarin help" lists the commands']),
    (["help", "extra", "-x"], ["Expected exactly 0 arguments", 'Unexpected flag "-x"']),
    (["help", "-x", "extra"], ["Expected exactly 0 arguments", 'Unexpected flag "-x"']),
    (["help", "extra"], ["Expected exactly 0 arguments"]),
    (["run", "-x", "-y", "app.py"], ['Unexpected flag "-x"', 'Unexpected flag "-y"']),
    (["run", "--module", "app.py"], ['Unexpected flag "--module"']),
    (["pydev_proxy", "-m", "launcher.py"], ['Unexpected flag "-m"']),
])
def test_a_wrong_command_line_gets_one_line_per_problem_and_exit_1(tmp_path, words, expected):
    files(tmp_path, {"app.py": MAIN_ONLY})
    run = run_tovarin(*words, cwd=tmp_path)
    assert (run.status, run.err_lines, run.out) == (1, expected, "")
    # Standard error is a pipe here: no colour.
    assert run.raw_err == run.err


@pytest.mark.parametrize("env, coloured", [({}, True), ({"NO_COLOR": "1"}, False),
                                           ({"NO_COLOR": ""}, True)])
def test_problems_are_red_on_a_terminal_unless_no_color_is_set(tmp_path, env, coloured):
    import pty

    controller, terminal = pty.openpty()
    try:
        completed = subprocess.run(
            [*PYTHON_M, "runn", "app.py"], cwd=tmp_path, stdout=subprocess.PIPE, stderr=terminal,
            env=user_environment({"QM_PRINTLOGO": "False", **env}), timeout=DEADLINE)
        os.close(terminal)
        terminal = None
        shown = b""
        while True:
            try:
                chunk = os.read(controller, 4096)
            except OSError:  # the terminal's other side is closed: everything was read
                break
            if not chunk:
                break
            shown += chunk
    finally:
        if terminal is not None:
            os.close(terminal)
        os.close(controller)
    assert completed.returncode == 1
    line = shown.decode().replace("\r\n", "\n")
    assert line == (f"{RED}Invalid command runn\x1b[0m\n" if coloured else "Invalid command runn\n")


RUN_USAGE = """Runs a python file. Add -m to run a module.

Usage: python -m tovarin run [-m] [-u] <file.py | module | script> [arguments]

  -m   run a module or a package (its __main__.py), found as python -m finds it
  -u   unbuffered standard output and error, as python -u

The flags come before the program; the words after it are the program's own arguments."""


@pytest.mark.parametrize("words, shown", [
    (["help", "-h"], "Shows this help"),
    (["run", "-h"], RUN_USAGE),
    (["run", "-h", "missing.py", "-x"], RUN_USAGE),
])
def test_a_command_asked_for_its_help_prints_it_and_does_nothing_else(tmp_path, words, shown):
    run = run_tovarin(*words, cwd=tmp_path)
    assert (run.status, run.out, run.err) == (0, shown + "\n", "")
    assert not (tmp_path / ".tovarin").exists()


# ---- run: the target

@pytest.mark.parametrize("words, message", [
    (["run", "missing.py"], 'File "missing.py" does not exist'),
    (["run", "./missing.py", "a"], 'File "missing.py" does not exist'),
    (["run", "sub/missing"], 'File "sub/missing" does not exist'),
    (["run", "-m", "no_such_pkg.mod"], 'Module "no_such_pkg.mod" not found'),
    (["run", "-m", "pkg.nothing"], 'Module "pkg.nothing" not found'),
    (["run", "-m", "app.py"], 'Module "app.py" not found'),
    (["run", "-m", ".relative"], 'Module ".relative" not found'),
    (["run", "-m", "nspkg"], 'Module "nspkg" has no Python source file to run'),
    (["run", "-m", "sys"], 'Module "sys" has no Python source file to run'),
    (["run"], "Expected the program to run: run [-m] [-u] <file.py | module> [arguments]"),
    (["run", "-u"], "Expected the program to run: run [-m] [-u] <file.py | module> [arguments]"),
    (["run", "no_such_tool"], "tovarin: the program to run was not found: give a .py file, a "
                              "module with -m, or a program on PATH."),
    (["run", "tool.exe"], '"tool.exe" is not a Python script. tovarin runs Python programs: give '
                          'the .py file or the module, not an executable.'),
    (["run", "notes.txt"], '"notes.txt" is not a Python script. tovarin runs Python programs: '
                           'give the .py file or the module, not an executable.'),
    (["run", "pkg"], '"pkg" is not a Python script. tovarin runs Python programs: give the .py '
                     'file or the module, not an executable.'),
    (["pydev_proxy", "launcher.py", "--port", "5678", "app.py"],
     'Expected "--file" and the program to run after the debugger\'s options'),
])
def test_a_target_that_cannot_run_gets_one_line_and_exit_1(tmp_path, words, message):
    files(tmp_path, {"app.py": MAIN_ONLY, "pkg/__init__.py": "",
                     "nspkg/mod.py": "", "notes.txt": "print('not a script')\n",
                     "tool.exe": "print('not a script either')\n"})
    run = run_tovarin(*words, cwd=tmp_path)
    assert (run.status, run.err_lines) == (1, [message])
    assert "the program ran" not in run.out


@pytest.mark.parametrize("module, target, message", [
    (False, "missing.py", 'File "missing.py" does not exist'),
    (True, "no_such_pkg.mod", 'Module "no_such_pkg.mod" not found'),
])
def test_a_missing_target_of_the_ides_debugger_gets_one_line_and_exit_1(tmp_path, module, target,
                                                                        message):
    ide = FakeIde()
    try:
        run = run_tovarin(*pydev_proxy_words(ide.port, target, module=module), cwd=tmp_path)
    finally:
        ide.close()
    assert (run.status, run.err_lines, run.out) == (1, [message], "")


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads every file")
def test_a_file_that_cannot_be_read_is_refused_before_the_engine_starts(tmp_path):
    files(tmp_path, {"app.py": MAIN_ONLY})
    (tmp_path / "app.py").chmod(0)
    run = run_tovarin("run", "app.py", cwd=tmp_path)
    assert (run.status, run.err_lines) == (1, ['Cannot read "app.py": Permission denied'])
    assert not (tmp_path / ".tovarin").exists()


def test_without_path_a_name_is_looked_up_in_the_default_search_path(tmp_path):
    run = run_tovarin("run", "no_such_tool", cwd=tmp_path, env={"PATH": None})
    assert run.status == 1
    assert run.err_lines == ["tovarin: the program to run was not found: give a .py file, a "
                             "module with -m, or a program on PATH."]


def test_an_error_in_a_package_looked_up_for_m_is_the_programs_error(tmp_path):
    files(tmp_path, {"pkg/__init__.py": "import no_such_dependency\n", "pkg/mod.py": ""})
    run = run_tovarin("run", "-m", "pkg.mod", cwd=tmp_path)
    assert run.status == 1
    assert "ModuleNotFoundError: No module named 'no_such_dependency'" in run.err
    assert 'File "' + str(tmp_path / "pkg" / "__init__.py") + '", line 1' in run.err
    assert "not found" not in run.err and "vessik" not in run.err


# ---- run: what the program sees

@pytest.mark.parametrize("launcher", [PYTHON_M, SCRIPT], ids=["python -m tovarin", "tovarin"])
def test_a_file_runs_as_the_main_module_with_its_own_words(tmp_path, launcher):
    files(tmp_path, {"src/app.py": REPORTING})
    run = run_tovarin("run", "-u", "src/app.py", "a", "-h", "-x", "--port", "80", cwd=tmp_path,
                  launcher=launcher)
    assert run.status == 0, run.err
    assert run.report() == {
        "argv": ["src/app.py", "a", "-h", "-x", "--port", "80"], "name": True,
        "file": str(tmp_path / "src" / "app.py"), "main": True, "path0": str(tmp_path / "src"),
        "unbuffered": "1", "run_flag": None}


def test_the_programs_objects_pickle_resolve_their_hints_and_reach_spawned_processes(tmp_path):
    files(tmp_path, {"app.py": """
        import json, multiprocessing, pickle, typing

        class Point:
            def __init__(self, x):
                self.x = x

        class Holder:
            point: "Point"

        def square(value):
            return value * value

        if __name__ == "__main__":
            with multiprocessing.get_context("spawn").Pool(2) as pool:
                squares = pool.map(square, [1, 2, 3])
            print("REPORT " + json.dumps([
                pickle.loads(pickle.dumps(Point(3))).x, pickle.loads(pickle.dumps(square))(4),
                typing.get_type_hints(Holder)["point"].__name__, squares]))
        """})
    run = run_tovarin("run", "app.py", cwd=tmp_path)
    assert run.status == 0, run.err
    assert run.report() == [3, 16, "Point", [1, 4, 9]]


PACKAGE = {
    "pkg/__init__.py": "VERSION = '2.0'\n",
    "pkg/helper.py": "def name():\n    return 'helper'\n",
    "pkg/__main__.py": """
        import json, multiprocessing, pickle, sys
        from . import helper, VERSION

        class Point:
            pass

        def square(value):
            return value * value

        if __name__ == "__main__":
            with multiprocessing.get_context("spawn").Pool(2) as pool:
                squares = pool.map(square, [1, 2])
            print("REPORT " + json.dumps({
                "argv": sys.argv, "package": __package__, "parts": [VERSION, helper.name()],
                "pickled": pickle.dumps(Point(), protocol=0).decode("latin-1"),
                "again": type(pickle.loads(pickle.dumps(Point()))).__name__, "squares": squares,
                "path0": sys.path[0]}))
        """,
    "pkg/mod.py": """
        import json, pickle, sys, typing
        from .helper import name

        class Point:
            pass

        class Holder:
            point: "Point"

        if __name__ == "__main__":
            print("REPORT " + json.dumps({
                "argv": sys.argv, "package": __package__, "parts": [name()],
                "pickled": pickle.dumps(Point(), protocol=0).decode("latin-1"),
                "again": type(pickle.loads(pickle.dumps(Point()))).__name__,
                "hints": typing.get_type_hints(Holder)["point"].__name__,
                "main": sys.modules["__main__"] is sys.modules["pkg.mod"]}))
        """,
}


def test_a_package_runs_its_main_after_its_init_with_relative_imports(tmp_path):
    files(tmp_path, PACKAGE)
    run = run_tovarin("run", "-m", "pkg", "x", cwd=tmp_path, launcher=SCRIPT)
    assert run.status == 0, run.err
    report = run.report()
    assert "cpkg.__main__\nPoint\n" in report.pop("pickled")
    assert report == {
        "argv": [str(tmp_path / "pkg" / "__main__.py"), "x"], "package": "pkg",
        "parts": ["2.0", "helper"], "again": "Point", "squares": [1, 4], "path0": str(tmp_path)}


def test_a_module_runs_under_its_dotted_name(tmp_path):
    files(tmp_path, PACKAGE)
    run = run_tovarin("run", "-m", "pkg.mod", "-x", "y", cwd=tmp_path)
    assert run.status == 0, run.err
    report = run.report()
    assert "cpkg.mod\nPoint\n" in report.pop("pickled")
    assert report == {
        "argv": [str(tmp_path / "pkg" / "mod.py"), "-x", "y"], "package": "pkg",
        "parts": ["helper"], "again": "Point", "hints": "Point", "main": True}


@pytest.mark.parametrize("program, status, error", [
    ("print('before')\ndef fail():\n    raise ValueError('broken program')\nfail()\n", 1,
     "ValueError: broken program"),
    ("import sys\nprint('before')\nsys.exit(5)\n", 5, ""),
    ("import sys\nprint('before')\nsys.exit('a message of the program')\n", 1,
     "a message of the program"),
    ("print('before')\n", 0, ""),
])
def test_the_programs_end_gives_the_exit_code(tmp_path, program, status, error):
    files(tmp_path, {"app.py": program})
    run = run_tovarin("run", "app.py", cwd=tmp_path)
    assert run.status == status
    assert run.out.endswith("before\n")
    assert error in run.err
    if status == 1 and "ValueError" in error:
        traceback = run.err.split("Traceback (most recent call last):", 1)[1]
        assert 'File "' + str(tmp_path / "app.py") + '", line 4, in <module>' in traceback
        assert "vessik" not in traceback and "tovarin" not in traceback.replace(
            str(tmp_path), "")


@pytest.mark.parametrize("flag, kept", [(["-u"], True), ([], False)])
def test_u_writes_the_programs_output_at_once(tmp_path, flag, kept):
    # The program is killed before its streams could be flushed.
    files(tmp_path, {"app.py": """
        import os, signal, sys
        sys.stdout.write("to standard output")
        sys.stderr.write("to standard error")
        os.kill(os.getpid(), signal.SIGKILL)
        """})
    run = run_tovarin("run", *flag, "app.py", cwd=tmp_path)
    assert run.status == -signal.SIGKILL
    assert ("to standard output" in run.out, "to standard error" in run.err) == (kept, kept)


def test_output_written_to_a_pipe_before_the_end_is_not_lost(tmp_path):
    files(tmp_path, {"app.py": """
        import sys, threading
        sys.stdout.write("x" * 100000)
        sys.stderr.write("no newline")
        threading.Thread(target=lambda: sys.stdout.write("from a thread")).start()
        """})
    run = run_tovarin("run", "app.py", cwd=tmp_path)
    assert run.status == 0
    assert run.out == "x" * 100000 + "from a thread" and run.err == "no newline"


def executable(path, text):
    write(path, text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)


def test_a_name_without_py_is_a_python_script_on_path_or_a_given_path(tmp_path):
    tools = tmp_path / "tools"
    first, second = tools / "first", tools / "second"
    executable(second / "tool", "#!/usr/bin/env python3\n" + REPORTING)
    executable(second / "shtool", "#!/bin/sh\necho shell\n")
    shutil.copy(shutil.which("true"), second / "binary")
    write(first / "tool", "#!/usr/bin/env python3\nprint('not executable')\n")
    executable(tmp_path / "local", "#!/usr/bin/python3 -u\n" + REPORTING)
    search = os.pathsep.join(["", str(first), str(second)])

    run = run_tovarin("run", "tool", "a", "-x", cwd=tmp_path, env={"PATH": search})
    assert run.status == 0, run.err
    report = run.report()
    assert report["argv"] == [str(second / "tool"), "a", "-x"] and report["name"]
    assert report["path0"] == str(second)

    run = run_tovarin("run", "./local", "b", cwd=tmp_path, env={"PATH": search})
    assert run.status == 0, run.err
    assert run.report()["argv"] == ["./local", "b"]

    for name, shown in [("shtool", second / "shtool"), ("binary", second / "binary")]:
        run = run_tovarin("run", name, cwd=tmp_path, env={"PATH": search})
        assert run.status == 1
        assert run.err_lines == [f'"{shown}" is not a Python script. tovarin runs Python '
                                 'programs: give the .py file or the module, not an executable.']


# ---- The supervisor: full reload on desync

# Each run but the last deletes the function of mod.py, a change that needs a full reload.
SUPERVISED = """
import json, os, pathlib, sys, time
import mod
runs = pathlib.Path("runs.txt")
earlier = len(runs.read_text().splitlines()) if runs.exists() else 0
with runs.open("a") as file:
    file.write(json.dumps([os.environ.get("QM_RUN"), sys.argv, os.environ.get("PYTHONUNBUFFERED"),
                           os.getppid(), "QM_FULLRELOADFD" in os.environ]) + "\\n")
if earlier == 2:
    sys.exit(7)
pathlib.Path("mod.py").write_text(f"def f{earlier + 1}():\\n    return 1\\n")
for _ in range(3000):
    time.sleep(0.02)
sys.exit(9)
"""


def test_a_child_whose_engine_asks_for_a_full_reload_is_started_again(tmp_path):
    files(tmp_path, {"app.py": SUPERVISED, "mod.py": "def f0():\n    return 1\n"})
    environment = user_environment({"QM_FULLRELOADONDESYNC": "True", "QM_PRINTLOGO": "False"})
    supervisor = subprocess.Popen([*PYTHON_M, "run", "-u", "app.py", "x", "-u"], cwd=tmp_path,
                                  env=environment, stderr=subprocess.PIPE, text=True)
    assert supervisor.wait(DEADLINE) == 7, supervisor.stderr.read()
    runs = [json.loads(line) for line in (tmp_path / "runs.txt").read_text().splitlines()]
    assert runs == [["True", ["app.py", "x", "-u"], "1", supervisor.pid, False]] * 3
    assert supervisor.stderr.read().count("the program ends for a full reload") == 2


def wait_until(condition, what):
    end = time.monotonic() + DEADLINE
    while not condition():
        assert time.monotonic() < end, f"timed out waiting for {what}"
        time.sleep(0.02)


LOOPING = """
import os, pathlib, time
pathlib.Path("child.pid").write_text(str(os.getpid()))
while not pathlib.Path("stop").exists():
    time.sleep(0.02)
print("stopping", flush=True)
"""


@pytest.fixture
def supervised(tmp_path):
    """Starts `python -m tovarin run app.py` with full reload on desync, in a session of its own;
    returns the supervisor and the pid of its child once the child runs."""
    started = []

    def run(program=LOOPING):
        files(tmp_path, {"app.py": program})
        environment = user_environment({"QM_FULLRELOADONDESYNC": "True", "QM_PRINTLOGO": "False"})
        supervisor = subprocess.Popen([*PYTHON_M, "run", "app.py"], cwd=tmp_path, env=environment,
                                      stdout=subprocess.PIPE, start_new_session=True)
        started.append(supervisor)
        pid_file = tmp_path / "child.pid"
        wait_until(lambda: pid_file.exists() and pid_file.read_text(), "the child")
        return supervisor, int(pid_file.read_text())

    yield run
    for supervisor in started:
        if supervisor.poll() is None:
            os.killpg(supervisor.pid, signal.SIGKILL)
            supervisor.wait()


def is_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def test_sigterm_to_the_supervisor_ends_the_child_and_the_supervisor_like_it(supervised):
    supervisor, child = supervised()
    supervisor.send_signal(signal.SIGTERM)
    assert supervisor.wait(DEADLINE) == -signal.SIGTERM
    assert not is_alive(child)


# Writes the name of each signal it gets to "signals.txt"; SIGUSR2 ends it with code 7.
RECORDING = """
import os, pathlib, signal, sys, time
def note(number, frame):
    with open("signals.txt", "a") as file:
        file.write(signal.Signals(number).name + "\\n")
    if number == signal.SIGUSR2:
        sys.exit(7)
for number in (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP, signal.SIGUSR1,
               signal.SIGUSR2):
    signal.signal(number, note)
pathlib.Path("child.pid").write_text(str(os.getpid()))
while True:
    time.sleep(0.02)
"""


def signals_noted(tmp_path):
    path = tmp_path / "signals.txt"
    return path.read_text().split() if path.exists() else []


@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP,
                                    signal.SIGUSR1], ids=lambda number: number.name)
def test_a_signal_sent_to_the_supervisor_reaches_the_child_once(supervised, tmp_path, number):
    supervisor, child = supervised(RECORDING)
    supervisor.send_signal(number)
    wait_until(lambda: signals_noted(tmp_path), "the signal in the child")
    # The program ends on SIGUSR2; the supervisor ends as it does.
    supervisor.send_signal(signal.SIGUSR2)
    assert supervisor.wait(DEADLINE) == 7
    assert signals_noted(tmp_path) == [number.name, "SIGUSR2"]
    assert not is_alive(child)


def test_ctrl_c_on_the_terminal_reaches_the_child_once(tmp_path):
    import fcntl
    import termios
    import threading

    files(tmp_path, {"app.py": RECORDING})
    master, slave = os.openpty()
    environment = user_environment({"QM_FULLRELOADONDESYNC": "True", "QM_PRINTLOGO": "False"})
    # The supervisor leads a session whose controlling terminal is the pseudo-terminal, as a
    # shell's foreground job: the terminal's Ctrl-C goes to its whole process group.
    supervisor = subprocess.Popen(
        [*PYTHON_M, "run", "app.py"], cwd=tmp_path, env=environment, stdin=slave, stdout=slave,
        stderr=slave, start_new_session=True,
        preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
    os.close(slave)
    output = []
    reader = threading.Thread(target=lambda: drain(master, output), daemon=True)
    reader.start()
    try:
        pid_file = tmp_path / "child.pid"
        wait_until(lambda: pid_file.exists() and pid_file.read_text(), "the child")
        os.write(master, b"\x03")
        wait_until(lambda: signals_noted(tmp_path), "Ctrl-C in the child")
        supervisor.send_signal(signal.SIGUSR2)
        assert supervisor.wait(DEADLINE) == 7, b"".join(output)
        assert signals_noted(tmp_path) == ["SIGINT", "SIGUSR2"]
    finally:
        if supervisor.poll() is None:
            os.killpg(supervisor.pid, signal.SIGKILL)
            supervisor.wait()
        os.close(master)


def drain(descriptor, output):
    """Reads what the terminal shows until it closes."""
    while True:
        try:
            data = os.read(descriptor, 4096)
        except OSError:
            return
        if not data:
            return
        output.append(data)


def test_the_child_ends_when_the_supervisor_is_killed(supervised):
    supervisor, child = supervised()
    supervisor.kill()
    supervisor.wait(DEADLINE)
    wait_until(lambda: not is_alive_and_not_zombie(child), "the end of the orphaned child")


def is_alive_and_not_zombie(pid):
    try:
        state = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return False
    return state != "Z"


@pytest.mark.parametrize("code", [3, 5])
def test_a_programs_own_exit_code_ends_the_supervisor_with_it(tmp_path, code):
    files(tmp_path, {"app.py": f"import sys\nprint('started', flush=True)\nsys.exit({code})\n"})
    environment = user_environment({"QM_FULLRELOADONDESYNC": "True", "QM_PRINTLOGO": "False"})
    run = subprocess.run([*PYTHON_M, "run", "app.py"], cwd=tmp_path, env=environment,
                         capture_output=True, text=True, timeout=DEADLINE)
    assert run.returncode == code
    assert run.stdout.replace(BUILDING_CACHE, "").splitlines() == ["started"]


def test_the_supervisor_runs_no_code_of_the_programs_packages(tmp_path):
    files(tmp_path, {"pkg/__init__.py": "import os\nprint('init', os.environ.get('QM_RUN'))\n",
                     "pkg/mod.py": "print('mod')\n"})
    environment = user_environment({"QM_FULLRELOADONDESYNC": "True", "QM_PRINTLOGO": "False"})
    run = subprocess.run([*PYTHON_M, "run", "-m", "pkg.mod"], cwd=tmp_path, env=environment,
                         capture_output=True, text=True, timeout=DEADLINE)
    assert run.returncode == 0, run.stderr
    assert run.stdout.replace(BUILDING_CACHE, "").splitlines() == ["init True", "mod"]


def test_a_child_killed_by_a_signal_ends_the_supervisor_by_that_signal(supervised):
    supervisor, child = supervised("""
        import os, pathlib, signal
        pathlib.Path("child.pid").write_text(str(os.getpid()))
        os.kill(os.getpid(), signal.SIGUSR1)
        """)
    assert supervisor.wait(DEADLINE) == -signal.SIGUSR1
    assert not is_alive(child)


# ---- A whole session

TICKING = """
import time

def shown():
    return {value}

if __name__ == "__main__":
    tick = 0
    while True:
        tick += 1
        print(f"tick {{tick}} {{shown()}}", flush=True)
        time.sleep(0.05)
"""


def test_a_session_of_edits_ends_with_ctrl_c(start, project):
    program = start({"app.py": TICKING.format(value="'first'")})
    program.wait_for("first")
    write(project / "app.py", TICKING.format(value="'second'"))
    program.wait_for("Hot reloaded file")
    program.wait_for("second")
    write(project / "app.py", TICKING.format(value="'third' +"))
    program.wait_for("User Error")
    after_error = program.index("User Error")
    end = time.monotonic() + DEADLINE
    while program.index("second", after_error + 1) is None:
        assert time.monotonic() < end and program.process.poll() is None, program.output
        time.sleep(0.02)
    write(project / "app.py", TICKING.format(value="'fourth'"))
    program.wait_for("fourth")
    # The ticking program may print the new value before the engine's notice is read.
    program.wait_for("Hot reloaded file", count=2)
    assert program.count("Hot reloaded file") == 2
    program.interrupt()
    assert program.finish() == 0


def test_the_example_of_the_readme_reloads_the_edit_it_describes(start, project):
    example = ROOT / "examples" / "hello"
    for path in example.iterdir():
        shutil.copy(path, project / path.name)
    program = start()
    program.wait_for("Hello from tovarin")
    app = project / "app.py"
    write(app, app.read_text().replace("Hello from tovarin", "Hello again"))
    program.wait_for("Hello again")
    program.interrupt()
    assert program.finish() == 0
