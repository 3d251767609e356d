"""How long a program takes to start and end under the engine, against plain Python.

The program imports 50 small modules of its project and exits. Each round runs it once with
plain `python app.py` and once under the engine (`python -m tovarin run app.py`), in turn, and
times each whole process. The engine runs on a cold cache (its
`.tovarin` directory removed first: every module is parsed) and on a warm one (the cache of the
previous run). A third measure runs the engine on the warm cache in a project that also holds
20,000 files in directories the watcher leaves out (`.git`, `node_modules`, a virtual
environment). The engine runs with the IDE debugger's backend (pydevd) installed, as on a
machine with Debian's python3-pydevd, and no IDE: a fourth measure runs it on the warm cache
where pydevd cannot be imported, which shows that an installed backend costs the start nothing
(the engine imports it only under the debugger).
Bytecode is written and read as in an ordinary run. Prints the medians and the ratios engine / plain Python.

    .venv/bin/python bench/startup.py [rounds]
"""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

MODULES = 50
LEFT_OUT_FILES = 20_000


def module_text(number):
    return (f"VALUE = {number}\n\n"
            f"def get(x=VALUE):\n    return x + {number}\n\n"
            f"class Thing{number}:\n    def size(self):\n        return {number}\n")


def make_project(root, left_out_files=0):
    pkg = root / "pkg"
    pkg.mkdir(parents=True)
    (pkg / "__init__.py").write_text("")
    for number in range(MODULES):
        (pkg / f"m{number}.py").write_text(module_text(number))
    imports = "\n".join(f"import pkg.m{number}" for number in range(MODULES))
    (root / "app.py").write_text(imports + "\nprint(sum(pkg.m0.get() for _ in range(3)))\n")
    if left_out_files:
        (root / ".venv").mkdir()
        (root / ".venv" / "pyvenv.cfg").write_text("home = /usr/bin\n")
        places = [root / ".git" / "objects", root / "node_modules", root / ".venv" / "lib"]
        for number in range(left_out_files):
            directory = places[number % 3] / f"d{number // 300}"
            directory.mkdir(parents=True, exist_ok=True)
            (directory / f"f{number}.py").write_text("")


def timed(command, cwd, environment):
    start = time.perf_counter()
    subprocess.run(command, cwd=cwd, env=environment, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def watch_start(project, make_observer):
    """Seconds to start a recursive watch of the project, and the directories it watches."""
    class Handler:
        def dispatch(self, event):
            pass
    observer = make_observer()
    observer.schedule(Handler(), str(project), recursive=True)
    start = time.perf_counter()
    observer.start()
    seconds = time.perf_counter() - start
    watched = sum(len(emitter._inotify._inotify._wd_for_path) for emitter in observer.emitters)
    observer.stop()
    return seconds, watched


def median(values):
    return sorted(values)[len(values) // 2]


def bench_environment():
    """This environment without the engine's own settings and bytecode switches, and no logo."""
    environment = {name: value for name, value in os.environ.items()
                   if not name.startswith("QM_") and name not in ("TOVARIN_PATH",
                                                                  "PYTHONDONTWRITEBYTECODE")}
    environment["QM_PRINTLOGO"] = "False"
    return environment


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 9
    environment = bench_environment()
    plain_command = [sys.executable, "app.py"]
    engine_command = [sys.executable, "-m", "tovarin", "run", "app.py"]
    times = {"plain": [], "cold": [], "warm": [], "large": [], "large plain": [],
             "no backend": []}
    with tempfile.TemporaryDirectory() as directory:
        small = pathlib.Path(directory) / "small"
        large = pathlib.Path(directory) / "large"
        make_project(small)
        make_project(large, LEFT_OUT_FILES)
        hidden = pathlib.Path(directory) / "no_backend"
        hidden.mkdir()
        (hidden / "pydevd.py").write_text("raise ImportError('no debugger backend')\n")
        no_backend = {**environment, "PYTHONPATH": str(hidden)}
        for project in (small, large):  # bytecode and the engine's cache, once
            timed(plain_command, project, environment)
            timed(engine_command, project, environment)
        from watchdog.observers import Observer
        from tovarin.vessik.core.observer import make_observer
        pruned = [watch_start(large, make_observer) for _ in range(rounds)]
        unpruned = [watch_start(large, Observer) for _ in range(rounds)]
        for _ in range(rounds):
            times["plain"].append(timed(plain_command, small, environment))
            shutil.rmtree(small / ".tovarin", ignore_errors=True)
            times["cold"].append(timed(engine_command, small, environment))
            times["warm"].append(timed(engine_command, small, environment))
            times["large plain"].append(timed(plain_command, large, environment))
            times["large"].append(timed(engine_command, large, environment))
            times["no backend"].append(timed(engine_command, small, no_backend))
    plain = median(times["plain"])
    print(f"program: {MODULES} small tracked modules imported, then the end; "
          f"rounds: {rounds} (medians)")
    print(f"plain python:          {plain * 1000:.0f} ms")
    for name, label in (("cold", "engine, cold cache:   "), ("warm", "engine, warm cache:   "),
                        ("no backend", "engine, warm cache, pydevd not importable: ")):
        value = median(times[name])
        print(f"{label}{value * 1000:.0f} ms  ratio {value / plain:.2f}")
    large_plain, large_engine = median(times["large plain"]), median(times["large"])
    print(f"with {LEFT_OUT_FILES} files in left-out directories: plain {large_plain * 1000:.0f} ms, "
          f"engine (warm) {large_engine * 1000:.0f} ms  ratio {large_engine / large_plain:.2f}")
    print(f"starting the watch of that project: {median(pruned)[0] * 1000:.1f} ms for "
          f"{pruned[0][1]} directories, against {median(unpruned)[0] * 1000:.1f} ms for "
          f"{unpruned[0][1]} with watchdog's own recursive watch")


if __name__ == "__main__":
    main()
