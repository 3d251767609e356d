"""What the modules that the engine's design names cost a start alone, against plain Python.

The program is bench/startup.py's: 50 small modules of its project imported, then the end. Each
measure runs it with plain `python` after importing only some modules first, without any engine
code, so that it shows which part of the start-up target a start can reach with these
dependencies: watchdog's inotify observer and its events (imported as the engine imports them,
without the `ctypes.util` that the wrapper imports and never uses), logging (the log facade's
classes derive from logging's), dataclasses (the data classes that users subclass; it brings
inspect, ast and dis), typing (the settings library's generic classes), all of these together,
and every module outside the engine that a warm `tovarin run` of the program has imported by its
end. The rounds run every measure once each, in turn, with the engine on a warm cache last.
Prints the medians and the ratios to the plain program.

    .venv/bin/python bench/startup_floor.py [rounds]
"""

import json
import pathlib
import subprocess
import sys
import tempfile

from startup import bench_environment, make_project, median, timed

# watchdog's modules that the engine's observer uses; the stand-in keeps `ctypes.util` out, as
# the engine does.
WATCHDOG = """import sys, types
sys.modules["ctypes.util"] = types.ModuleType("ctypes.util")
import watchdog.observers.inotify, watchdog.observers.api, watchdog.events
del sys.modules["ctypes.util"]
import ctypes
vars(ctypes).pop("util", None)
"""

MODULE_SETS = [
    ("watchdog's observer and events", WATCHDOG),
    ("logging", "import logging\n"),
    ("dataclasses (with inspect, ast, dis)", "import dataclasses\n"),
    ("typing", "import typing\n"),
    ("watchdog, logging and dataclasses", WATCHDOG + "import logging, dataclasses\n"),
    ("watchdog, logging, dataclasses and typing",
     WATCHDOG + "import logging, dataclasses, typing\n"),
]

REPORT = """
import json, sys
with open({path!r}, "w") as out:
    json.dump(sorted(sys.modules), out)
"""


def imported_modules(command, project, environment, report):
    """The modules in sys.modules at the end of the program run by `command`."""
    app = project / "app.py"
    text = app.read_text()
    app.write_text(text + REPORT.format(path=str(report)))
    try:
        subprocess.run(command, cwd=project, env=environment, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    finally:
        app.write_text(text)
    return set(json.loads(report.read_text()))


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 9
    environment = bench_environment()
    plain_command = [sys.executable, "app.py"]
    engine_command = [sys.executable, "-m", "tovarin", "run", "app.py"]
    with tempfile.TemporaryDirectory() as directory:
        project = pathlib.Path(directory) / "small"
        make_project(project)
        report = pathlib.Path(directory) / "modules.json"
        timed(plain_command, project, environment)  # bytecode and the engine's cache, once
        timed(engine_command, project, environment)
        plain_modules = imported_modules(plain_command, project, environment, report)
        engine_modules = imported_modules(engine_command, project, environment, report)
        added = sorted(name for name in engine_modules - plain_modules
                       if name.split(".")[0] not in ("tovarin", "pkg"))
        sets = MODULE_SETS + [
            (f"every module a warm run adds ({len(added)}), without the engine",
             WATCHDOG + "".join(f"__import__({name!r})\n" for name in added)),
        ]
        app_text = (project / "app.py").read_text()
        commands = {"plain": plain_command}
        for number, (label, preamble) in enumerate(sets):
            name = f"floor_{number}.py"
            (project / name).write_text(preamble + app_text)
            commands[label] = [sys.executable, name]
        commands["engine, warm cache"] = engine_command
        for command in commands.values():  # each program's bytecode, once
            timed(command, project, environment)
        times = {label: [] for label in commands}
        for _ in range(rounds):
            for label, command in commands.items():
                times[label].append(timed(command, project, environment))
    plain = median(times["plain"])
    print(f"program: 50 small modules imported, then the end; rounds: {rounds} (medians)")
    print(f"plain python: {plain * 1000:.0f} ms")
    for label in list(commands)[1:]:
        value = median(times[label])
        print(f"{label}: {value * 1000:.0f} ms  ratio {value / plain:.2f}")


if __name__ == "__main__":
    main()
