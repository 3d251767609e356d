"""How busy threads weigh on a reload.

A generated module (150 functions, 30 classes) is imported through the engine's import hooks;
each round edits one function body and times the engine's reload of it, alternately on an idle
program and while 8 threads run Python code without pause. The reload runs as the engine runs it
on a save: the file's notification goes through the event queue, whose worker thread reloads the
file after the merge period (the time is that of the reload itself, taken inside the queue's
hook). For comparison, the same reload called directly from the main thread, which held the
interpreter lock before the reload began. Prints the medians and their ratio (busy / idle) for
each, measured in this one run.

    .venv/bin/python bench/threads.py [rounds]
"""

import pathlib
import sys
import tempfile
import threading
import time

from watchdog.events import FileModifiedEvent

import large_program  # the same generated module
from tovarin.vessik.core.event_queue import EventQueue
from tovarin.vessik.modules import import_hooks
from tovarin.vessik.modules.test_core import StandInCore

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


def main():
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
                stop, counts = threading.Event(), [0] * THREADS
                threads = [threading.Thread(target=busy, args=(stop, counts, i), daemon=True)
                           for i in range(THREADS)]
                for thread in threads:
                    thread.start()
                while min(counts) == 0:  # every thread is running
                    time.sleep(0.001)
                loaded.append(timed_reload())
                stop.set()
                for thread in threads:
                    thread.join()
        queue.close()
        import_hooks.restore_builtin_import()

    print(f"module: {large_program.FUNCTIONS} functions, {large_program.CLASSES} classes; {THREADS} busy threads; "
          f"rounds: {rounds} (medians)")
    for timed_reload, label in ((dispatched_reload, "through the event queue"),
                                (direct_reload, "called directly")):
        idle, loaded = results[timed_reload]
        idle_time, busy_time = median(idle), median(loaded)
        print(f"{label}: idle {idle_time * 1000:.1f} ms, busy threads {busy_time * 1000:.1f} ms "
              f"(spread {min(loaded) * 1000:.1f} to {max(loaded) * 1000:.1f} ms), "
              f"ratio busy/idle: {busy_time / idle_time:.2f}")


if __name__ == "__main__":
    main()
