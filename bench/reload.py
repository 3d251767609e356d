"""How long the engine takes to patch a changed module in place, against plain Python's
`importlib.reload` of the same module, over a series of module sizes.

Each generated module has N functions and a class (with methods, a property and a classmethod)
per five functions; the largest is a generated module of about 1 MB (about 41,000 lines). Each
module is imported through the engine's import hooks; each round edits one function body and
then times, in this one process, the engine's reload of the file (new text run in a sandbox,
trees compared, actions executed) and `importlib.reload` of a plain copy of the module. Prints
both medians and their ratio (engine / importlib.reload) for each size; the ratios are the
figures to compare between versions. With `--phases` it also prints where one reload's time goes
(a profile of the reloads of the 150-function module, grouped by phase).

    .venv/bin/python bench/reload.py [rounds] [--sizes 50,150,...] [--phases]
"""

import argparse
import cProfile
import importlib
import pathlib
import pstats
import sys
import tempfile
import time

from tovarin.vessik.modules import import_hooks
from tovarin.vessik.modules.test_core import StandInCore

SIZES = (50, 150, 400, 800, 1600)
# The generated module of about 1 MB: 41,000 lines at the shape below.
LARGE = 5460


def module_text(functions, version):
    parts = [f"LIMIT = {version}\n"]
    for i in range(functions):
        body = f"x * {version}" if i == 0 else f"x + {i}"
        parts.append(f"def f{i}(x, y={i}):\n    return {body}\n")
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

    def round(self):
        self.version += 1
        text = module_text(self.functions, self.version)
        self.tracked.write_text(text)
        self.plain.write_text(text)
        start = time.perf_counter()
        self.core.patcher.reload(self.tracked)
        engine = time.perf_counter() - start
        start = time.perf_counter()
        importlib.reload(self.plain_module)
        plain = time.perf_counter() - start
        assert sys.modules[self.tracked.stem].f0(1) == self.version
        return engine, plain


# Where a profiled function's time is counted: the first phase whose pattern is in its name
# (file:line(function) as pstats prints it), in this order.
PHASES = (
    ("deep update", ("deep_update", "get_referrers", "update_references")),
    ("logging", ("logging", "log_record", "diagnostics")),
    ("sandbox run", ("sandbox", "exec", "run_sandbox")),
    ("parse", ("parse", "compile", "tokenize")),
    ("source model", ("source", "symbol", "bindings", "key_tree", "preprocess")),
    ("tree builds", ("build_tree", "process", "matches", "priority", "getattr_static", "child")),
    ("comparison", ("compare", "diff", "same", "equal")),
    ("actions", ("execute", "swap", "action", "update")),
)


def print_phases(bench, rounds):
    """Profiles the reloads and prints the phases' shares of their total time (self time of
    every function, grouped by the patterns above)."""
    profile = cProfile.Profile()
    for _ in range(rounds):
        bench.version += 1
        text = module_text(bench.functions, bench.version)
        bench.tracked.write_text(text)
        profile.enable()
        bench.core.patcher.reload(bench.tracked)
        profile.disable()
    stats = pstats.Stats(profile)
    totals = {}
    for (file, line, function), (_, _, own, _, _) in stats.stats.items():
        label = f"{file}:{line}({function})".lower()
        phase = next((name for name, patterns in PHASES
                      if any(p in label for p in patterns)), "other")
        totals[phase] = totals.get(phase, 0.0) + own
    whole = sum(totals.values())
    print(f"\nphases of one reload ({bench.functions} functions, {rounds} rounds, profiled):")
    for name, _ in PHASES + (("other", ()),):
        share = totals.get(name, 0.0)
        print(f"  {name:13} {share / rounds * 1000:7.2f} ms  {share / whole * 100:5.1f} %")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("rounds", nargs="?", type=int, default=7)
    parser.add_argument("--sizes", default=",".join(map(str, SIZES + (LARGE,))))
    parser.add_argument("--phases", action="store_true")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",") if s]
    with tempfile.TemporaryDirectory() as directory:
        root = pathlib.Path(directory)
        (root / "tracked").mkdir()
        (root / "plain").mkdir()
        # The engine's stand-in core: its watcher tracks the files under tracked/.
        core = StandInCore(root / "tracked", sources=root / "home")
        core.publish()
        sys.path[:0] = [str(root / "tracked"), str(root / "plain")]
        print(f"rounds: {args.rounds} per size (medians); one function body edited per round")
        print(f"{'functions':>9} {'lines':>7} {'KB':>6} {'importlib':>10} {'engine':>10} "
              f"{'ratio':>6} {'ms/1k lines':>11}")
        for functions in sizes:
            bench = Bench(root, core, functions)
            rounds = args.rounds if functions <= 1600 else max(3, min(args.rounds, 7))
            times = [bench.round() for _ in range(rounds)]
            engine = median([t[0] for t in times])
            plain = median([t[1] for t in times])
            print(f"{functions:9} {bench.lines:7} {bench.bytes / 1000:6.0f} "
                  f"{plain * 1000:8.1f}ms {engine * 1000:8.1f}ms {engine / plain:6.2f} "
                  f"{engine * 1000 / bench.lines * 1000:11.2f}", flush=True)
        if args.phases:
            print_phases(Bench(root, core, 150), args.rounds)


if __name__ == "__main__":
    main()
