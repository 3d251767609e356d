"""How busy threads weigh on a reload.

A generated module (150 functions, 30 classes) is imported through the engine's import hooks;
each round edits one function body and times the engine's reload of it, alternately on an idle
program and while 8 threads run Python code without pause. The reload runs as the engine runs it
on a save: the file's notification goes through the event queue, whose worker thread reloads the
file after the merge period (the time is that of the reload itself, taken inside the queue's
hook). For comparison, the same reload called directly from the main thread, which held the
interpreter lock before the reload began. Last, in a process of its own, a save as the engine
meets it when it runs a program: the watcher's notification through the event queue to the
reload core, timed from the notification until the new code is live (taken in the
configuration's after_reload), with the engine's default periods (merge 0.1 s, grace 0.7 s) and
with short ones (merge 10 ms, grace 0). Prints the medians and their ratio (busy /
idle) for each, measured in this one run.

    .venv/bin/python bench/threads.py [rounds]
"""

import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time

from watchdog.events import FileModifiedEvent

import large_program  # the same generated module
from tovarin.vessik.core.event_queue import EventQueue
from tovarin.vessik.modules import import_hooks
from vessik_testing import StandInCore

THREADS = 8


def module_text(version):
    return large_program.module_text(version, 0)


def busy(stop, counts, index):
    # Pure Python work: it gives the interpreter lock up only when the interpreter takes it.
    total = 0
    while not stop.is_set():
        for i in range(1000):
            total += i * i
        counts[index] += 1


def median(values):
    return sorted(values)[len(values) // 2]


CONFIG = """
import builtins, time
from tovarin.vessik.config import BaseConfig

class Config(BaseConfig):
    def after_reload(self, path, actions):
        builtins.bench_live_at = time.perf_counter()
        builtins.bench_live.set()
"""


def start_busy_threads():
    stop, counts = threading.Event(), [0] * THREADS
    threads = [threading.Thread(target=busy, args=(stop, counts, i), daemon=True)
               for i in range(THREADS)]
    for thread in threads:
        thread.start()
    while min(counts) == 0:  # every thread is running
        time.sleep(0.001)

    def end():
        stop.set()
        for thread in threads:
            thread.join()
    return end


def through_the_core(rounds, merge, grace):
    """Save to live through the watcher, the event queue and the reload core, in this process
    (the engine's other settings come from the environment set by the caller)."""
    import builtins
    from watchdog.events import FileModifiedEvent
    from tovarin.vessik.core.event_queue import EventQueue
    from tovarin.vessik.core.reload_core import Core
    from tovarin.vessik.modules import import_hooks

    class Target:
        def log_data(self):
            return {}

    root = pathlib.Path.cwd().resolve()
    path = root / "bench_threads.py"
    path.write_text(module_text(0))
    (root / "tovarin_config.py").write_text(CONFIG)
    EventQueue.merge_period, EventQueue.grace_period = merge, grace
    builtins.bench_live = threading.Event()
    core = Core(root=root, target=Target())
    sys.path.insert(0, str(root))
    import_hooks.install_import_hooks()
    import bench_threads  # noqa: F401  (tracked by the engine)
    version = 0

    def save():
        nonlocal version
        version += 1
        path.write_text(module_text(version))
        builtins.bench_live.clear()
        start = time.perf_counter()
        core.watcher.dispatch(FileModifiedEvent(str(path)))
        assert builtins.bench_live.wait(600)
        elapsed = builtins.bench_live_at - start
        assert sys.modules["bench_threads"].f0(1) == version
        return elapsed

    idle, loaded = [], []
    save()  # warm-up
    for _ in range(rounds):
        idle.append(save())
        end = start_busy_threads()
        loaded.append(save())
        end()
    print(f"{median(idle)} {median(loaded)} {min(loaded)} {max(loaded)}")


def main():
    if len(sys.argv) > 4 and sys.argv[1] == "--core":
        through_the_core(int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]))
        return
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    with tempfile.TemporaryDirectory() as directory:
        root = pathlib.Path(directory) / "tracked"
        root.mkdir()
        path = root / "bench_threads.py"
        path.write_text(module_text(0))
        core = StandInCore(root, sources=pathlib.Path(directory) / "home")
        core.publish()
        sys.path.insert(0, str(root))
        import_hooks.install_import_hooks()
        import bench_threads  # noqa: F401  (tracked by the engine)

        version = 0
        done = threading.Event()
        timings = []

        def on_event(event, flag):
            start = time.perf_counter()
            core.patcher.reload(pathlib.Path(event.src_path))
            timings.append(time.perf_counter() - start)
            done.set()

        EventQueue.merge_period = 0.01
        queue = EventQueue(hooks=EventQueue.Hooks(on_event=on_event),
                           source_registry=core.source_registry)

        def edit():
            nonlocal version
            version += 1
            path.write_text(module_text(version))

        def dispatched_reload():
            edit()
            done.clear()
            queue.enqueue(FileModifiedEvent(str(path)))
            assert done.wait(600)
            assert sys.modules["bench_threads"].f0(1) == version
            return timings[-1]

        def direct_reload():
            edit()
            start = time.perf_counter()
            core.patcher.reload(path)
            elapsed = time.perf_counter() - start
            assert sys.modules["bench_threads"].f0(1) == version
            return elapsed

        results = {dispatched_reload: ([], []), direct_reload: ([], [])}
        dispatched_reload()  # warm-up
        for _ in range(rounds):
            for timed_reload, (idle, loaded) in results.items():
                idle.append(timed_reload())
                end = start_busy_threads()
                loaded.append(timed_reload())
                end()
        queue.close()
        import_hooks.restore_builtin_import()

    print(f"module: {large_program.FUNCTIONS} functions, {large_program.CLASSES} classes; {THREADS} busy threads; "
          f"rounds: {rounds} (medians)")
    for timed_reload, label in ((dispatched_reload, "through the event queue"),
                                (direct_reload, "called directly")):
        idle, loaded = results[timed_reload]
        report(label, median(idle), median(loaded), min(loaded), max(loaded))
    for merge, grace in ((0.1, 0.7), (0.01, 0.0)):
        with tempfile.TemporaryDirectory() as directory:
            env = {**os.environ, "QM_PRINTLOGO": "False", "QM_CACHING": "False"}
            out = subprocess.run([sys.executable, str(pathlib.Path(__file__).resolve()), "--core",
                                  str(rounds), str(merge), str(grace)], cwd=directory, env=env,
                                 check=True, capture_output=True, text=True,
                                 stdin=subprocess.DEVNULL).stdout.split()
        report(f"save to live through the watcher and the core (merge {merge} s, grace {grace} s)",
               *map(float, out[-4:]))


def report(label, idle_time, busy_time, fastest, slowest):
    print(f"{label}: idle {idle_time * 1000:.1f} ms, busy threads {busy_time * 1000:.1f} ms "
          f"(spread {fastest * 1000:.1f} to {slowest * 1000:.1f} ms), "
          f"ratio busy/idle: {busy_time / idle_time:.2f}")


if __name__ == "__main__":
    main()
