"""Starts programs under the engine in subprocesses and follows their output.

`Program` runs `python -m tovarin run app.py` in a project directory, with the engine's log on
the console (see engine_log/sitecustomize.py). Output and the engine's log are read as one
stream, line by line, on a thread; the tests wait for lines with a generous deadline and never
sleep a fixed time."""

import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time

ENGINE_LOG = pathlib.Path(__file__).with_name("engine_log")
DEADLINE = 60.0


def engine_command(target, *args):
    """The command line that runs `target` under the engine."""
    return [sys.executable, "-m", "tovarin", "run", str(target), *args]


def user_environment(overrides=None):
    """This process's environment as a user's shell would have it: without the engine's own
    variables and the test runner's settings for the interpreter (bytecode is written, output is
    buffered), with `overrides` applied (None removes a variable)."""
    environment = {name: value for name, value in os.environ.items()
                   if not (name.startswith("QM_") or name == "TOVARIN_PATH")}
    for name in ("PYTHONDONTWRITEBYTECODE", "PYTHONUNBUFFERED"):
        environment.pop(name, None)
    for name, value in (overrides or {}).items():
        if value is None:
            environment.pop(name, None)
        else:
            environment[name] = value
    return environment


def clean_environment(overrides):
    """The environment of a program the scenarios follow: a user's, with unbuffered output and
    the engine's log on the console, and `overrides` applied (None removes a variable)."""
    environment = user_environment({"PYTHONUNBUFFERED": "1", **overrides})
    search = [environment.get("PYTHONPATH"), str(ENGINE_LOG)]
    environment["PYTHONPATH"] = os.pathsep.join(entry for entry in search if entry)
    return environment


# Short periods keep the scenarios quick; a scenario may set its own.
FAST = {"QM_MERGEEVENTSPERIOD": "0.05", "QM_EVENTSGRACEPERIOD": "0.3"}


class Program:
    """A program running under the engine; `command` replaces the `tovarin run` line."""

    def __init__(self, cwd, target="app.py", args=(), env=None, command=None):
        self.lines = []
        self._changed = threading.Condition()
        self.process = subprocess.Popen(
            command or engine_command(target, *args), cwd=str(cwd),
            env=clean_environment({**FAST, **(env or {})}),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True, encoding="utf-8", errors="replace", bufsize=1)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            with self._changed:
                self.lines.append(line.rstrip("\n"))
                self._changed.notify_all()
        with self._changed:
            self._changed.notify_all()

    @property
    def output(self):
        with self._changed:
            return "\n".join(self.lines)

    def count(self, text):
        with self._changed:
            return sum(text in line for line in self.lines)

    def index(self, text, start=0):
        """The number of the first line from `start` on that holds `text`, or None."""
        with self._changed:
            for number in range(start, len(self.lines)):
                if text in self.lines[number]:
                    return number
        return None

    def _wait(self, done, timeout):
        """Waits, holding the output's lock between checks, until `done()` holds, the deadline
        passes or the program has ended and all its output is read."""
        end = time.monotonic() + timeout
        with self._changed:
            while not done():
                left = end - time.monotonic()
                if left <= 0 or (self.process.poll() is not None and not self._reader.is_alive()):
                    return
                self._changed.wait(min(left, 0.5))

    def wait_for(self, text, count=1, timeout=DEADLINE):
        """Waits until `count` lines hold `text`; fails with the output so far otherwise."""
        self._wait(lambda: self.count(text) >= count, timeout)
        found = self.count(text)
        assert found >= count, (
            f"expected {count} line(s) with {text!r}, saw {found}; output:\n{self.output}")

    def _first_missing(self, texts):
        """The first of the texts that no line after the previous one's holds, with the number
        of the line the search started at; None when every text is there in this order."""
        at = 0
        for text in texts:
            found = self.index(text, at)
            if found is None:
                return text, at
            at = found + 1
        return None

    def assert_in_order(self, texts, timeout=DEADLINE):
        """Waits until the texts appear in the output in this order, each on a later line (the
        program's output is read on a thread, so a line may still be on its way)."""
        self._wait(lambda: self._first_missing(texts) is None, timeout)
        missing = self._first_missing(texts)
        assert missing is None, f"{missing[0]!r} missing after line {missing[1]}:\n{self.output}"

    def finish(self, timeout=DEADLINE):
        """Waits for the end of the process; its exit status."""
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(f"the program did not end; output:\n{self.output}")
        self._reader.join(timeout)
        return status

    def interrupt(self):
        self.process.send_signal(signal.SIGINT)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def write(path, text):
    """Writes the dedented text in place (the file keeps its inode), making its parents."""
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "w", encoding="utf-8") as file:
        file.write(textwrap.dedent(text))


def save_by_rename(path, text):
    """Saves as many editors do: a temporary file next to it, renamed over the file."""
    path = pathlib.Path(path)
    temporary = path.with_name(path.name + ".tmp~")
    temporary.write_text(textwrap.dedent(text), encoding="utf-8")
    os.replace(temporary, path)


def save_by_delete_and_create(path, text):
    """Saves by deleting the file and writing it again."""
    path = pathlib.Path(path)
    path.unlink()
    path.write_text(textwrap.dedent(text), encoding="utf-8")


def looping_app(imports="", shown="None"):
    """A program that runs until a file named "stop" appears in its directory, printing
    "value <shown>" whenever the value of the expression `shown` changes."""
    return f'''
import pathlib, time
{textwrap.dedent(imports)}

def shown():
    return {shown}

if __name__ == "__main__":
    print("ready", flush=True)
    last = object()
    while not pathlib.Path("stop").exists():
        now = shown()
        if now != last:
            # One write, so that a log line of the engine's cannot split it.
            print(f"value {{now}}\\n", end="", flush=True)
            last = now
        time.sleep(0.02)
    print("stopping", flush=True)
'''


def stop(program, project):
    """Ends a looping program normally; its exit status."""
    (pathlib.Path(project) / "stop").write_text("")
    return program.finish()

