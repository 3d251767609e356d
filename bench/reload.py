"""How long the engine takes to patch a changed module in place, against plain Python's
`importlib.reload` of the same module, over a series of module sizes.

Each generated module has N functions and a class (with methods, a property and a classmethod)
per five functions; the largest is a generated module of about 1 MB (about 41,000 lines). Each
module is imported through the engine's import hooks; each round edits one function body and
then times, in this one process, the engine's reload of the file (new text run in a sandbox,
trees compared, actions executed) and `importlib.reload` of a plain copy of the module. Prints
both medians and their ratio (engine / importlib.reload) for each size, and the ratio of the
first save after the import alone (the import was made on an empty cache); the ratios are the
figures to compare between versions. Where one reload's time goes is read with a profiler
(docs/performance.md says how).

By default the engine's library reloads the file (the patcher under the engine's stand-in
core). With `--core` the reload goes through the engine's own core as a save does under
`tovarin run` (`Core.reload_module_file`: the project configuration's hooks, the plug-ins, the
action lines on standard error), with the debugger backend installed and no IDE attached.
With `--comment` each round changes only a comment at the top of the module instead.

    .venv/bin/python bench/reload.py [rounds] [--sizes 50,150,...] [--core] [--comment]
"""

import argparse
import importlib
import os
import pathlib
import sys
import tempfile
import time

from tovarin.vessik.modules import import_hooks
from vessik_testing import StandInCore

SIZES = (50, 150, 400, 800, 1600)
# The generated module of about 1 MB: 41,000 lines at the shape below.
LARGE = 7320


def module_text(functions, version, comment=0):
    parts = [f"# saved {comment} times\nLIMIT = {version}\n"]
    for i in range(functions):
        body = f"x * {version}" if i == 0 else f"x + {i}"
        parts.append(f"def f{i}(x, y={i}):\n"
                     f"    return {body}  # the value of case {i:05d} of the table\n")
        if i % 5 == 4:
            c = i // 5
            parts.append(
                f"class C{c}:\n"
                f"    size = {c}\n"
                f"    def __init__(self, v):\n        self.v = v\n"
                f"    def get(self):\n        return self.v + {c}\n"
                f"    @property\n    def twice(self):\n        return self.v * 2\n"
                f"    @classmethod\n    def make(cls):\n        return cls({c})\n")
    return "\n".join(parts)


def median(values):
    return sorted(values)[len(values) // 2]


class Bench:
    """One tracked module and its plain copy, in one temporary directory."""

    def __init__(self, root, core, functions):
        self.functions = functions
        name = f"m{functions}"
        self.tracked = root / "tracked" / f"bench_tracked_{name}.py"
        self.plain = root / "plain" / f"bench_plain_{name}.py"
        text = module_text(functions, 0)
        self.tracked.write_text(text)
        self.plain.write_text(text)
        self.lines = text.count("\n")
        self.bytes = len(text)
        import_hooks.install_import_hooks()
        try:
            importlib.import_module(self.tracked.stem)
        finally:
            import_hooks.restore_builtin_import()
        sys.path_importer_cache.clear()
        self.plain_module = importlib.import_module(self.plain.stem)
        self.core = core
        self.version = 0

    def round(self, comment_only=False):
        self.saves = getattr(self, "saves", 0) + 1
        if not comment_only:
            self.version += 1
        text = module_text(self.functions, self.version, self.saves)
        self.tracked.write_text(text)
        self.plain.write_text(text)
        start = time.perf_counter()
        if hasattr(self.core, "reload_module_file"):
            self.core.reload_module_file(self.tracked)
        else:
            self.core.patcher.reload(self.tracked)
        engine = time.perf_counter() - start
        start = time.perf_counter()
        importlib.reload(self.plain_module)
        plain = time.perf_counter() - start
        assert sys.modules[self.tracked.stem].f0(1) == self.version
        return engine, plain


class Target:
    """What the core reports of the program it runs."""

    def log_data(self):
        return {"file": "bench"}


def real_core(root):
    """The engine's core for a project in tracked/ (its working directory), with its per-user
    files under home/; its action lines go to standard error, as under tovarin run."""
    os.environ["HOME"] = str(root / "home")
    (root / "home").mkdir(exist_ok=True)
    os.chdir(root / "tracked")
    from tovarin.vessik.core.reload_core import Core

    core = Core(root=pathlib.Path.cwd(), target=Target())
    import_hooks.install_import_hooks()
    return core


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("rounds", nargs="?", type=int, default=7)
    parser.add_argument("--sizes", default=",".join(map(str, SIZES + (LARGE,))))
    parser.add_argument("--comment", action="store_true",
                        help="change only a comment at the top of the module each round")
    parser.add_argument("--core", action="store_true",
                        help="reload through the engine's core, as a save under tovarin run")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",") if s]
    with tempfile.TemporaryDirectory() as directory:
        root = pathlib.Path(directory)
        (root / "tracked").mkdir()
        (root / "plain").mkdir()
        if args.core:
            core = real_core(root)
        else:
            # The engine's stand-in core: its watcher tracks the files under tracked/.
            core = StandInCore(root / "tracked", sources=root / "home")
            core.publish()
        sys.path[:0] = [str(root / "tracked"), str(root / "plain")]
        where = "through the core" if args.core else "library level"
        edit = "one comment changed" if args.comment else "one function body edited"
        print(f"rounds: {args.rounds} per size (medians); {edit} per round; {where}")
        print(f"{'functions':>9} {'lines':>7} {'KB':>6} {'importlib':>10} {'engine':>10} "
              f"{'ratio':>6} {'ms/1k lines':>11} {'first save':>10}")
        for functions in sizes:
            bench = Bench(root, core, functions)
            rounds = args.rounds if functions <= 1600 else max(3, min(args.rounds, 7))
            times = [bench.round(args.comment) for _ in range(rounds)]
            engine = median([t[0] for t in times])
            plain = median([t[1] for t in times])
            # The first save after the import, apart: the only one that may model the live text.
            first = times[0][0] / times[0][1]
            print(f"{functions:9} {bench.lines:7} {bench.bytes / 1000:6.0f} "
                  f"{plain * 1000:8.1f}ms {engine * 1000:8.1f}ms {engine / plain:6.2f} "
                  f"{engine * 1000 / bench.lines * 1000:11.2f} {first:10.2f}", flush=True)


if __name__ == "__main__":
    main()
