"""How the size of the program around an edited module weighs on its reload.

A generated module (150 functions, 30 classes) is imported through the engine's import hooks;
each round edits one function body and times the engine's reload of it. The same rounds run
first in the bare program, then after the program has made a million other live objects
(instances, dictionaries, lists, tuples) and imported 200 other tracked modules. A second edit
replaces objects held elsewhere (a tuple held by every other module and by instances of the
large program), which makes the reload rewrite their holders. Prints the medians and the ratios
(large / bare) measured in this one run.

    .venv/bin/python bench/large_program.py [rounds]
"""

import gc
import pathlib
import sys
import tempfile
import time

from tovarin.vessik.modules import import_hooks
from vessik_testing import StandInCore

FUNCTIONS = 150
CLASSES = 30
OTHER_MODULES = 200
LIVE_OBJECTS = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000


def module_text(version, shared):
    parts = [f"LIMIT = {version}\n", f"SHARED = ({shared}, 'shared')\n"]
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


def other_module_text(i):
    parts = ["from bench_edited import SHARED\n", f"NUMBER = {i}\n"]
    for j in range(10):
        parts.append(f"def g{j}(x):\n    return x + {j} + NUMBER\n")
    parts.append(f"class K{i}:\n    def __init__(self):\n        self.items = [NUMBER]\n"
                 "    def total(self):\n        return sum(self.items)\n")
    return "\n".join(parts)


class Item:
    def __init__(self, i):
        self.i = i
        self.tags = []  # keeps the attribute dictionary tracked by the collector


def live_objects(count, shared):
    # A quarter each of instances, dictionaries, lists and tuples; every hundredth instance
    # holds the shared tuple, as a program's own objects hold a module's constants.
    objects = []
    for i in range(count // 4):
        item = Item(i)
        if i % 100 == 0:
            item.shared = shared
        objects.append(item)
        objects.append({"i": i, "item": item})
        objects.append([i, item])
        objects.append((i, item))
    return objects


def median(values):
    return sorted(values)[len(values) // 2]


def timed_rounds(core, path, rounds, version, replace_shared):
    # version: [the text's version, the shared tuple's version]
    times = []
    for _ in range(rounds):
        version[0] += 1
        if replace_shared:
            version[1] = version[0]
        path.write_text(module_text(version[0], version[1]))
        start = time.perf_counter()
        core.patcher.reload(path)
        times.append(time.perf_counter() - start)
        assert sys.modules["bench_edited"].f0(1) == version[0]
    return median(times)


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    with tempfile.TemporaryDirectory() as directory:
        root = pathlib.Path(directory) / "tracked"
        root.mkdir()
        edited = root / "bench_edited.py"
        edited.write_text(module_text(0, 0))
        for i in range(OTHER_MODULES):
            (root / f"bench_other_{i}.py").write_text(other_module_text(i))

        core = StandInCore(root, sources=pathlib.Path(directory) / "home")
        core.publish()
        sys.path.insert(0, str(root))
        import_hooks.install_import_hooks()
        import bench_edited  # noqa: F401  (tracked by the engine)

        version = [0, 0]
        bare_body = timed_rounds(core, edited, rounds, version, False)
        bare_shared = timed_rounds(core, edited, rounds, version, True)

        start = time.perf_counter()
        others = [__import__(f"bench_other_{i}") for i in range(OTHER_MODULES)]
        objects = live_objects(LIVE_OBJECTS, sys.modules["bench_edited"].SHARED)
        gc.collect()
        setup = time.perf_counter() - start

        large_body = timed_rounds(core, edited, rounds, version, False)
        large_shared = timed_rounds(core, edited, rounds, version, True)
        shared = sys.modules["bench_edited"].SHARED
        assert all(module.SHARED is shared for module in others)
        assert objects[0].shared is shared, (objects[0].shared, shared)
        import_hooks.restore_builtin_import()

    print(f"module: {FUNCTIONS} functions, {CLASSES} classes; large program: "
          f"{len(objects):,} live objects, {OTHER_MODULES} other tracked modules "
          f"(made in {setup:.1f} s); rounds: {rounds} (medians)")
    for name, bare, large in (("one function body edited", bare_body, large_body),
                              ("a held tuple replaced", bare_shared, large_shared)):
        print(f"{name}: bare {bare * 1000:.1f} ms, large {large * 1000:.1f} ms, "
              f"ratio large/bare: {large / bare:.2f}")


if __name__ == "__main__":
    main()
