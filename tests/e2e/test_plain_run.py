"""Without an IDE's debugger, a program under `tovarin run` runs as under plain python: its code
is not changed (the names its frames hold are plain python's), the debugger backend is never
imported, and its standard output holds only what it wrote, also while saves are applied."""

import pathlib
import subprocess
import sys
import threading
import time

from .harness import DEADLINE, FAST, clean_environment, engine_command, user_environment, write

# Reports what the program's frames hold, in every kind of scope, and whether pydevd is loaded.
INTROSPECTING = """
import dataclasses, inspect, sys


@dataclasses.dataclass
class Config:
    host: str
    port: int


def configure(host, port=80):
    return Config(**locals())


def every_view(a, *rest, key=None, **more):
    local = a
    views = [sorted(locals()), sorted(vars()), sorted(sys._getframe().f_locals),
             sorted(inspect.currentframe().f_locals)]
    return views


def outer(x):
    y = x + 1

    def inner(z):
        return sorted(locals()) + [y]
    return inner(2) + sorted(locals())


def generate(n):
    m = n
    yield sorted(locals())


class Body:
    member = 1
    names = sorted(locals())


def main():
    print(configure("localhost"))
    print(every_view(1, 2, key=3, other=4))
    print(outer(1))
    print(next(generate(1)))
    print(Body.names)
    print((lambda q: sorted(locals()))(1))
    print(sorted(name for name in vars(sys.modules[__name__]) if not name.startswith("__")))
    print("pydevd" in sys.modules)


if __name__ == "__main__":
    main()
"""


def plain_and_engine_runs(project, target="app.py"):
    """The completed runs of `python target` and `tovarin run target` in the project."""
    runs = []
    for command, environment in (([sys.executable, target], user_environment()),
                                 (engine_command(target), clean_environment(FAST))):
        runs.append(subprocess.run(command, cwd=project, env=environment, capture_output=True,
                                   timeout=DEADLINE))
    return runs


def test_the_programs_frames_hold_plain_pythons_names_and_no_debugger_is_loaded(project):
    write(project / "app.py", INTROSPECTING)
    plain, engine = plain_and_engine_runs(project)
    assert plain.returncode == 0, plain.stderr.decode()
    assert engine.returncode == 0, engine.stderr.decode()
    assert engine.stdout == plain.stdout, engine.stderr.decode()
    lines = plain.stdout.decode().splitlines()
    assert lines[0] == "Config(host='localhost', port=80)" and lines[-1] == "False"


# Writes rows of a CSV file on standard output, waits (until the file "stop" appears) while the
# test saves `lib.py`, then writes more rows; what it saw of lib.value() goes to a file of its own.
EXPORTING = """
import pathlib, sys, time
import lib

seen = [lib.value()]
print("id,name")
for number in range(3):
    print(f"{number},row {number}")
pathlib.Path("started").write_text("")
while not pathlib.Path("stop").exists():
    time.sleep(0.02)
seen.append(lib.value())
for number in range(3, 6):
    print(f"{number},row {number}")
pathlib.Path("seen").write_text(repr(seen + ["pydevd" in sys.modules]))
"""


class StderrReader:
    """Collects a process's standard error, line by line, on a thread."""

    def __init__(self, process):
        self.lines = []
        self._thread = threading.Thread(target=self._read, args=(process,), daemon=True)
        self._thread.start()

    def _read(self, process):
        for line in process.stderr:
            self.lines.append(line.rstrip("\n"))

    def wait_for(self, text, alive):
        deadline = time.monotonic() + DEADLINE
        while not any(text in line for line in self.lines):
            assert alive() and time.monotonic() < deadline, (
                f"no {text!r} on standard error:\n" + "\n".join(self.lines))
            time.sleep(0.02)

    def text(self):
        self._thread.join(DEADLINE)
        return "\n".join(self.lines)


def test_standard_output_holds_only_the_programs_bytes_while_saves_are_applied(project):
    write(project / "lib.py", "def value():\n    return 'old'\n")
    write(project / "app.py", EXPORTING)
    (project / "stop").write_text("")
    plain = subprocess.run([sys.executable, "app.py"], cwd=project, capture_output=True,
                           env=user_environment(), timeout=DEADLINE)
    assert plain.returncode == 0, plain.stderr.decode()
    assert (project / "seen").read_text() == "['old', 'old', False]"
    for name in ("stop", "started", "seen"):
        (project / name).unlink()

    out = project.parent / "out.csv"
    with open(out, "wb") as file:
        process = subprocess.Popen(engine_command("app.py"), cwd=project, stdout=file,
                                   stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
                                   env=clean_environment(FAST))
    try:
        errors = StderrReader(process)
        alive = lambda: process.poll() is None  # noqa: E731
        errors.wait_for("Starting Watchdog", alive)
        deadline = time.monotonic() + DEADLINE
        while not (project / "started").exists():
            assert alive() and time.monotonic() < deadline, errors.text()
            time.sleep(0.02)
        # A failed save shows its traceback, then a good one is applied.
        write(project / "lib.py", "def value(:\n    return 'broken'\n")
        errors.wait_for("SyntaxError", alive)
        write(project / "lib.py", "def value():\n    return 'new'\n")
        errors.wait_for("Update Function: lib.value", alive)
        (project / "stop").write_text("")
        assert process.wait(DEADLINE) == 0, errors.text()
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    shown = errors.text()
    assert out.read_bytes() == plain.stdout
    assert (project / "seen").read_text() == "['old', 'new', False]"
    # The engine's own lines are all on standard error.
    for text in ("Tovarin", "Building cache. It might take a while...", "SyntaxError",
                 "Update Function: lib.value"):
        assert text in shown
