"""How long the engine takes to patch a changed module in place, against plain Python's
`importlib.reload` of the same module.

A generated module (functions, classes with methods, variables) is imported through the engine's
import hooks; each round edits one function body and then times, in this one process, the
engine's reload of the file (new text run in a sandbox, trees compared, actions executed) and
`importlib.reload` of a plain copy of the module. Prints both medians and their ratio
(engine / importlib.reload); the ratio is the figure to compare between versions.

    .venv/bin/python bench/reload.py [rounds]
"""

import importlib
import pathlib
import sys
import tempfile
import time

from tovarin.vessik.modules import import_hooks
from tovarin.vessik.modules.test_core import StandInCore

FUNCTIONS = 150
CLASSES = 30


def module_text(version):
    parts = [f"LIMIT = {version}\n"]
    for i in range(FUNCTIONS):
        body = f"x * {version}" if i == 0 else f"x + {i}"
        parts.append(f"def f{i}(x, y={i}):\n    return {body}\n")
    for i in range(CLASSES):
        parts.append(
            f"class C{i}:\n"
            f"    size = {i}\n"
            f"    def __init__(self, v):\n        self.v = v\n"
            f"    def get(self):\n        return self.v + {i}\n"
            f"    @property\n    def twice(self):\n        return self.v * 2\n"
            f"    @classmethod\n    def make(cls):\n        return cls({i})\n")
    return "\n".join(parts)


def median(values):
    return sorted(values)[len(values) // 2]


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    with tempfile.TemporaryDirectory() as directory:
        root = pathlib.Path(directory)
        (root / "tracked").mkdir()
        (root / "plain").mkdir()
        tracked = root / "tracked" / "bench_tracked.py"
        plain = root / "plain" / "bench_plain.py"
        tracked.write_text(module_text(0))
        plain.write_text(module_text(0))

        # The engine's stand-in core: its watcher tracks the files under tracked/.
        core = StandInCore(root / "tracked", sources=root / "home")
        core.publish()
        sys.path[:0] = [str(root / "tracked"), str(root / "plain")]
        import_hooks.install_import_hooks()
        import bench_tracked  # noqa: F401  (tracked by the engine)
        import_hooks.restore_builtin_import()
        sys.path_importer_cache.clear()
        import bench_plain

        engine_times, plain_times = [], []
        for version in range(1, rounds + 1):
            tracked.write_text(module_text(version))
            plain.write_text(module_text(version))
            start = time.perf_counter()
            core.patcher.reload(tracked)
            engine_times.append(time.perf_counter() - start)
            start = time.perf_counter()
            importlib.reload(bench_plain)
            plain_times.append(time.perf_counter() - start)
        assert sys.modules["bench_tracked"].f0(1) == rounds

    engine, plain_reload = median(engine_times), median(plain_times)
    print(f"module: {FUNCTIONS} functions, {CLASSES} classes; rounds: {rounds} (medians)")
    print(f"importlib.reload: {plain_reload * 1000:.1f} ms")
    print(f"engine reload:    {engine * 1000:.1f} ms")
    print(f"ratio engine/importlib.reload: {engine / plain_reload:.2f}")


if __name__ == "__main__":
    main()
