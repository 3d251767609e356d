"""How long a save takes to become a hot reload of the running program.

A program runs under the engine (`python -m tovarin run app.py`) with a 400-line module, the merge
and grace periods at their defaults. Each round edits one line of the module and saves it; the
program notes the moment its reload has completed (the engine's "Hot reloaded file"). Prints the
median and the maximum from save to reload over the rounds, the share of that which is the two
periods themselves (a save of a `.py` file reloads once the grace period has passed without
another, so that files saved together are one reload), and the engine's own part (the rest: the
notification, the new text run in a sandbox, the trees compared, the actions executed).
It measures twice, with no IDE attached: with the debugger backend (pydevd) installed and with
it hidden. Frame reloading (and its headers) is built only when the program runs under the IDE's
debugger, so both measure the reload without it: an installed backend should change nothing.

    .venv/bin/python bench/save_to_reload.py [rounds]
"""

import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

LINES = 400

# The program: its reloads are reported on standard output as the moment they completed.
APP = """
import json, sys, time
import big
from tovarin.vessik.diagnostics.test_hooks import test_hooks

test_hooks.reload_listeners.append(lambda: print(json.dumps(time.time()), flush=True))
print(json.dumps("ready"), flush=True)
sys.stdin.read()
"""


def module_text(version):
    """A module of LINES lines: functions and a few classes; line 2 holds the edit."""
    lines = ["def edited():", f"    return {version}", ""]
    number = 0
    while len(lines) < LINES - 6:
        lines += [f"def f{number}(x, y={number}):", f"    return x * y + {number}", ""]
        number += 1
    lines += ["class Holder:", "    def get(self):", "        return edited()", "",
              "HOLDER = Holder()", ""]
    return "\n".join(lines[:LINES]) + "\n"


def next_value(stream):
    """The next line of the program's output that is a JSON value (the engine prints its banner
    and the actions of each reload on the same stream)."""
    while True:
        line = stream.readline()
        if not line:
            raise RuntimeError("the program ended")
        try:
            return json.loads(line)
        except ValueError:
            continue


def median(values):
    return sorted(values)[len(values) // 2]


# Put first on the program's path, it makes the debugger backend fail to import.
HIDDEN_DEBUGGER = 'raise ImportError("the debugger backend is hidden for this measurement")\n'


def debugger_present():
    try:
        import importlib.util
        return importlib.util.find_spec("pydevd") is not None
    except (ImportError, ValueError):
        return False


def measure(rounds, hide_debugger):
    """The times from save to reload over `rounds` saves, in seconds."""
    environment = {name: value for name, value in os.environ.items()
                   if not name.startswith("QM_") and name != "TOVARIN_PATH"}
    with tempfile.TemporaryDirectory() as directory:
        project = pathlib.Path(directory) / "project"
        project.mkdir()
        if hide_debugger:
            hidden = pathlib.Path(directory) / "hidden"
            hidden.mkdir()
            (hidden / "pydevd.py").write_text(HIDDEN_DEBUGGER)
            environment["PYTHONPATH"] = os.pathsep.join(
                filter(None, [str(hidden), environment.get("PYTHONPATH")]))
        (project / "app.py").write_text(APP)
        module = project / "big.py"
        module.write_text(module_text(0))
        program = subprocess.Popen(
            [sys.executable, "-m", "tovarin", "run", "app.py"], cwd=project, env=environment,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            assert next_value(program.stdout) == "ready"
            totals = []
            for version in range(1, rounds + 1):
                time.sleep(0.05)  # let the previous save settle
                text = module_text(version)
                with open(module, "w") as file:
                    file.write(text)
                saved = time.time()
                reloaded = next_value(program.stdout)
                totals.append(reloaded - saved)
        finally:
            program.stdin.close()
            program.kill()
            program.wait()
    return totals


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    merge_period = 0.1  # the engine's defaults
    grace_period = 0.7
    waits = merge_period + grace_period
    print(f"module: {LINES} lines; saves: {rounds}; merge period: {merge_period * 1000:.0f} ms, "
          f"grace period: {grace_period * 1000:.0f} ms")
    runs = [("debugger backend installed, no IDE", False),
            ("debugger backend hidden", True)]
    if not debugger_present():
        print("the debugger backend (pydevd) is not installed: both runs are the same")
    for label, hide in runs:
        totals = measure(rounds, hide)
        engine = [total - waits for total in totals]
        print(f"{label}:")
        print(f"  save to reload: median {median(totals) * 1000:.1f} ms, "
              f"max {max(totals) * 1000:.1f} ms")
        print(f"  the periods' share of the median: {waits / median(totals) * 100:.0f} %")
        print(f"  engine's own part: median {median(engine) * 1000:.1f} ms, "
              f"max {max(engine) * 1000:.1f} ms")


if __name__ == "__main__":
    main()
