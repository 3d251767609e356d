"""What tracking costs at import: a tracked import against a plain one, and the wrapped
`__import__` against the interpreter's own.

Two programs' worth of modules are imported, in this one process: a 400-line module (classes,
methods, functions, decorators, comprehensions) and 50 small ones, each once plainly and once
through the engine's import hooks (the engine's stand-in core tracks the directory, with the
plug-in registry of a real run). Each round uses fresh copies under new names, so that nothing
is found in `sys.modules`:

- cold: the plain import compiles the source (no `.pyc`, none written); the tracked one starts
  with empty engine caches (every module parsed into the source model, compiled from its text);
- warm: the plain import loads the `.pyc` that an earlier import wrote; the tracked one reads the
  engine's caches that an earlier tracked import of the same files filled (the key tree, the
  authenticated compiled code).

Then the wrapped import: `import os` and `from os import path` of a module already imported,
executed 100,000 times through the engine's `__import__` and through the interpreter's own.

Prints the medians and the ratios engine / plain Python.

    .venv/bin/python bench/imports.py [rounds]
"""

import builtins
import importlib
import os
import pathlib
import shutil
import sys
import tempfile
import time

SMALL_MODULES = 50
CALLS = 100_000


def small_text(number):
    return (f"VALUE = {number}\n\n"
            f"def get(x=VALUE):\n    return x + {number}\n\n"
            f"class Thing{number}:\n    def size(self):\n        return {number}\n")


def large_text(lines=400):
    """A module of `lines` lines in the shapes real code has: classes with methods and
    properties, functions with loops and comprehensions, decorators, a data class."""
    head = ('"""A generated module of the import benchmark."""\n\n'
            "import functools\nimport os\nfrom dataclasses import dataclass, field\n\n"
            "LIMIT = 40\nNAMES = ['alpha', 'beta', 'gamma']\n\n\n"
            "@dataclass\nclass Settings:\n    name: str\n    size: int = 0\n"
            "    tags: list = field(default_factory=list)\n")
    blocks = []
    number = 0
    while (head + "".join(blocks)).count("\n") < lines - 30:
        blocks.append(
            f"\n\nclass Record{number}:\n"
            f"    kind = {number}\n\n"
            f"    def __init__(self, name, size={number}):\n"
            f"        self.name = name\n        self.size = size\n\n"
            f"    def total(self, extra=0):\n"
            f"        \"\"\"The size with the extra part.\"\"\"\n"
            f"        return self.size + extra + self.kind\n\n"
            f"    @property\n    def label(self):\n"
            f"        return f'{{self.name}}-{{self.size}}'\n\n"
            f"    @classmethod\n    def make(cls, name):\n"
            f"        return cls(name, {number})\n\n\n"
            f"def compute{number}(values, limit=LIMIT):\n"
            f"    result = []\n"
            f"    for index, value in enumerate(values):\n"
            f"        if value > limit:\n            continue\n"
            f"        result.append(value * {number} + index)\n"
            f"    return {{key: value for key, value in zip(NAMES, result)}}\n\n\n"
            f"@functools.lru_cache(maxsize=None)\n"
            f"def cached{number}(x):\n"
            f"    try:\n        return os.path.join(str(x), '{number}')\n"
            f"    except TypeError:\n        return None\n")
        number += 1
    text = head + "".join(blocks) + "\n\nTABLE = {name: len(name) for name in NAMES}\n"
    missing = lines - text.count("\n")
    return text + "".join(f"# {index}\n" for index in range(missing))


def make_package(directory, name):
    package = directory / name
    package.mkdir(parents=True)
    (package / "__init__.py").write_text("")
    (package / "big.py").write_text(large_text())
    for number in range(SMALL_MODULES):
        (package / f"s{number}.py").write_text(small_text(number))
    return package


def import_code(name):
    """Code that imports the package's modules through `__import__`, as a program does."""
    big = compile(f"import {name}.big\n", "<bench>", "exec")
    small = compile("".join(f"import {name}.s{number}\n" for number in range(SMALL_MODULES)),
                    "<bench>", "exec")
    return big, small


def timed(code):
    start = time.perf_counter()
    exec(code, {})
    return time.perf_counter() - start


def forget(name):
    for module in [key for key in sys.modules if key == name or key.startswith(name + ".")]:
        del sys.modules[module]
    importlib.invalidate_caches()


def median(values):
    return sorted(values)[len(values) // 2]


class Modes:
    """Switches the process between the interpreter's import and the engine's."""

    def __init__(self, import_hooks):
        self.import_hooks = import_hooks
        self.plain_hooks = list(sys.path_hooks)
        import_hooks.install_import_hooks()
        self.tracking_hooks = list(sys.path_hooks)
        self.plain()

    def plain(self):
        sys.path_hooks[:] = self.plain_hooks
        self.import_hooks.restore_builtin_import()

    def tracked(self):
        sys.path_hooks[:] = self.tracking_hooks
        self.import_hooks.install_import_hooks()


def import_rounds(rounds, root, modes, new_core):
    results = {(kind, part): [] for kind in ("plain cold", "plain warm", "engine cold",
                                             "engine warm") for part in ("big", "small")}
    for number in range(rounds):
        base = root / f"round{number}"
        plain_dir, tracked_dir = base / "plain", base / "tracked"
        plain_name, tracked_name = f"plain{number}", f"tracked{number}"
        make_package(plain_dir, plain_name)
        make_package(tracked_dir, tracked_name)
        sys.path[:0] = [str(plain_dir), str(tracked_dir)]
        plain_code, tracked_code = import_code(plain_name), import_code(tracked_name)

        modes.plain()
        sys.dont_write_bytecode = True
        importlib.import_module(plain_name)
        for part, code in zip(("big", "small"), plain_code):
            results["plain cold", part].append(timed(code))
        forget(plain_name)
        sys.dont_write_bytecode = False
        for code in plain_code:  # writes the .pyc files
            exec(code, {})
        forget(plain_name)
        importlib.import_module(plain_name)
        for part, code in zip(("big", "small"), plain_code):
            results["plain warm", part].append(timed(code))

        modes.tracked()
        for kind in ("engine cold", "engine warm"):
            new_core(tracked_dir, base / "sources")
            importlib.import_module(tracked_name)
            for part, code in zip(("big", "small"), tracked_code):
                results[kind, part].append(timed(code))
            forget(tracked_name)
        modes.plain()
        del sys.path[:2]
    return {key: median(values) for key, values in results.items()}


def wrapped_import(rounds, modes):
    statements = {"import os": compile("def run():\n" + "    import os\n" * 10, "<b>", "exec"),
                  "from os import path": compile("def run():\n" + "    from os import path\n" * 10,
                                                 "<b>", "exec")}
    results = {}
    for label, code in statements.items():
        namespace = {}
        exec(code, namespace)
        run = namespace["run"]
        times = {"plain": [], "engine": []}
        for _ in range(rounds):
            for mode in ("plain", "engine"):
                modes.plain() if mode == "plain" else modes.tracked()
                start = time.perf_counter()
                for _ in range(CALLS // 10):
                    run()
                times[mode].append((time.perf_counter() - start) / CALLS)
        modes.plain()
        results[label] = (median(times["plain"]), median(times["engine"]))
    return results


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 9
    with tempfile.TemporaryDirectory() as directory:
        root = pathlib.Path(directory)
        # The engine's per-user caches (the compiled code) go to a home of the benchmark's own.
        os.environ["HOME"] = str(root / "home")
        (root / "home").mkdir()
        from tovarin.vessik.integrations.plugin_registry import PluginRegistry
        from tovarin.vessik.modules import import_hooks
        from vessik_testing import StandInCore

        cores = []

        def new_core(tracked_dir, sources):
            core = StandInCore(tracked_dir, sources=sources, plugins=PluginRegistry)
            core.publish()
            cores.append(core)  # kept: the imported modules' records stay alive
            return core

        modes = Modes(import_hooks)
        new_core(root, root / "sources")
        figures = import_rounds(rounds, root, modes, new_core)
        wrapped = wrapped_import(rounds, modes)
        shutil.rmtree(root, ignore_errors=True)

    print(f"tracked imports: a {large_text().count(chr(10))}-line module and {SMALL_MODULES} "
          f"small ones; rounds: {rounds} (medians)")
    for part, label in (("big", "400-line module"), ("small", f"{SMALL_MODULES} small modules")):
        for temperature, plain_label in (("cold", "no .pyc"), ("warm", ".pyc")):
            plain = figures[f"plain {temperature}", part]
            engine = figures[f"engine {temperature}", part]
            print(f"{label}, {temperature}: plain ({plain_label}) {plain * 1000:.2f} ms, "
                  f"engine {engine * 1000:.2f} ms  ratio {engine / plain:.2f}")
    print(f"wrapped import of a module already imported, {CALLS} times:")
    for label, (plain, engine) in wrapped.items():
        print(f"{label}: plain {plain * 1e9:.0f} ns, engine {engine * 1e9:.0f} ns  "
              f"ratio {engine / plain:.2f}")


if __name__ == "__main__":
    main()
