"""Programs started under the IDE's debugger, the way an IDE's debug command starts them:

    python -m tovarin pydev_proxy <pydevd.py> --client 127.0.0.1 --port P [--module] --file app.py

with the fake IDE of tests/python/fake_ide.py listening on a free port of 127.0.0.1. The IDE
answers pydevd's handshake, sends the breakpoints the test gives (before the program starts, as
an IDE does) and then lets the program run. A `DebuggedProgram` is a `Program` (its output, the
engine's log, its end) with the IDE's view in `ide`: `next_suspend()` (the thread id, the stop
reason and the frames the IDE is shown), `suspends()`, `threads()`, and the commands `resume`,
`step_over`, `step_into`, `step_return`, `set_breakpoint` and `remove_breakpoint`. The `debug`
fixture of conftest.py starts one in the test's project.

A program run plainly under the engine can have the IDE attach from inside instead: its project
configuration made by `attaching_config`, its environment `DEBUG_ENV`."""

import importlib.util
import os
import pathlib
import sys

from .harness import Program

FAKE_IDE_DIR = str(pathlib.Path(__file__).resolve().parents[1] / "python")
sys.path.append(FAKE_IDE_DIR)

from fake_ide import FakeIde  # noqa: E402

# The launcher that an IDE names first: pydevd's own script.
PYDEVD_SCRIPT = importlib.util.find_spec("pydevd").origin

# As from an IDE: none of the variables that choose how pydevd runs; pydev_proxy sets them.
IDE_ENV = {"PYDEVD_USE_CYTHON": None, "PYDEVD_DISABLE_FILE_VALIDATION": None}

# For a program the IDE attaches to from its project configuration: a pure-Python trace dispatch,
# as the engine asks for when it starts the backend itself.
DEBUG_ENV = {"PYDEVD_USE_CYTHON": "NO", "PYDEVD_DISABLE_FILE_VALIDATION": "1"}


def attaching_config(line, **options):
    """A project configuration in which the IDE attaches while it loads, before the core is made
    (as when the IDE's debugger starts the program), and sets breakpoint 1 on `line` of app.py
    (`options`: those of `FakeIde.set_breakpoint`). Its class body is `pass`."""
    words = "".join(f", {name}={value!r}" for name, value in options.items())
    return f"""
import builtins, os, sys
sys.path.insert(0, {FAKE_IDE_DIR!r})
from fake_ide import attach, wait_until, breakpoint_table
from tovarin.vessik.config import BaseConfig

if not hasattr(builtins, "test_ide"):
    builtins.test_ide = attach("ID", auto_resume=True)
    builtins.test_ide.set_breakpoint(os.path.abspath("app.py"), {line}, breakpoint_id=1{words})
    wait_until(breakpoint_table)


class Config(BaseConfig):
    pass
"""


def pydev_proxy_words(port, target, *args, module=False):
    """The words after `python -m tovarin` of an IDE's debug command for `target` (a module with
    `module`), the IDE listening on `port`."""
    options = ["--client", "127.0.0.1", "--port", str(port), *(["--module"] if module else [])]
    return ["pydev_proxy", PYDEVD_SCRIPT, *options, "--file", str(target), *args]


class DebuggedProgram(Program):
    """A program run under the debugger through pydev_proxy, connected to its own fake IDE.

    `breakpoints` are set before the program runs: (file, line) or (file, line, options), the
    file relative to `cwd` and the options those of `FakeIde.set_breakpoint`. With `plain` the
    program runs under pydevd alone, as a reference."""

    def __init__(self, cwd, target="app.py", args=(), env=None, mode="ID", breakpoints=(),
                 module=False, plain=False):
        self.cwd = pathlib.Path(cwd)
        self.ide = FakeIde(mode, run=False)
        words = pydev_proxy_words(self.ide.port, target, *args, module=module)
        if plain:
            # pydevd alone, without the engine, with the trace dispatch that pydev_proxy picks.
            command = [sys.executable, *words[1:]]
            env = {**DEBUG_ENV, **(env or {})}
        else:
            command = [sys.executable, "-m", "tovarin", *words]
        super().__init__(cwd, env={**IDE_ENV, **(env or {})}, command=command)
        try:
            self.ide.wait_connected(alive=lambda: self.process.poll() is None)
        except (ConnectionError, TimeoutError):
            self.kill()
            raise AssertionError(f"the debugger did not connect; output:\n{self.output}")
        try:
            for name, line, *options in breakpoints:
                self.set_breakpoint(name, line, **(options[0] if options else {}))
            self.ide.run()
        except OSError as error:
            self.kill()
            raise AssertionError(f"the debugger went away ({error}); output:\n{self.output}")

    def stops_to_the_end(self):
        """Resumes the program at each stop until it ends; every stop, in order."""
        stops = []
        while (stop := self.ide.next_suspend_or_end()) is not None:
            stops.append(stop)
            self.ide.resume(stop.thread_id)
        return stops

    def path(self, name):
        """The real path of a project file, as pydevd and the IDE name it."""
        return os.path.realpath(self.cwd / name)

    def set_breakpoint(self, name, line, **options):
        """Sets a breakpoint in a project file; its id."""
        return self.ide.set_breakpoint(self.path(name), line, **options)

    def remove_breakpoint(self, name, breakpoint_id):
        self.ide.remove_breakpoint(self.path(name), breakpoint_id)

    def kill(self):
        super().kill()
        self.ide.close()
