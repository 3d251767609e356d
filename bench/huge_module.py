"""Time and peak memory of a huge module: a generated module of some megabytes (the shape of
bench/reload.py's modules: functions, and a class with methods, a property and a classmethod per
five functions) imported plainly and through the engine's import hooks, then reloaded after a
one-function edit (`importlib.reload` and the engine's reload). Each way runs in a fresh
interpreter, so that its peak resident size (`ru_maxrss`) is its own.

    .venv/bin/python bench/huge_module.py [megabytes]
"""

import json
import pathlib
import subprocess
import sys
import tempfile
import textwrap

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from reload import module_text  # noqa: E402

CHILD = textwrap.dedent("""
    import gc, importlib, json, pathlib, resource, sys, time
    mode, root, version = sys.argv[1], pathlib.Path(sys.argv[2]), int(sys.argv[3])
    sys.path.insert(0, str(root))
    if mode == "tracked":
        from tovarin.vessik.modules import import_hooks
        from vessik_testing import StandInCore
        core = StandInCore(root, sources=root / ".home")
        core.publish()
        import_hooks.install_import_hooks()
    start = time.perf_counter()
    module = importlib.import_module("huge_module")
    imported = time.perf_counter() - start
    if mode == "tracked":
        import_hooks.restore_builtin_import()
    import_peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    path = root / "huge_module.py"
    path.write_text(path.read_text().replace("x * 0", f"x * {version}", 1))
    start = time.perf_counter()
    if mode == "tracked":
        core.patcher.reload(path)
    else:
        importlib.reload(module)
    reloaded = time.perf_counter() - start
    assert sys.modules["huge_module"].f0(1) == version
    print(json.dumps({"import": imported, "reload": reloaded, "import_peak": import_peak,
                      "peak": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024}))
""")


def functions_for(megabytes):
    # bench/reload.py's shape: about 137 bytes per function (its 7,320 functions are 1 MB).
    return int(megabytes * 1_000_000 / 136.6)


def run(mode, megabytes):
    with tempfile.TemporaryDirectory() as directory:
        root = pathlib.Path(directory)
        text = module_text(functions_for(megabytes), 0)
        (root / "huge_module.py").write_text(text)
        out = subprocess.run([sys.executable, "-B", "-c", CHILD, mode, directory, "1"],
                             check=True, capture_output=True, text=True).stdout
        return json.loads(out.strip().splitlines()[-1]), len(text), text.count("\n")


def main():
    megabytes = float(sys.argv[1]) if len(sys.argv) > 1 else 5
    plain, size, lines = run("plain", megabytes)
    tracked, _, _ = run("tracked", megabytes)
    mib = 1024 * 1024
    print(f"module of {size / 1e6:.1f} MB, {lines} lines")
    print(f"{'':16} {'plain':>10} {'engine':>10} {'ratio':>6}")
    for label, key, unit, scale in (("import", "import", "s", 1), ("reload", "reload", "s", 1),
                                    ("peak at import", "import_peak", "MiB", mib),
                                    ("peak", "peak", "MiB", mib)):
        a, b = plain[key] / scale, tracked[key] / scale
        print(f"{label:16} {a:9.2f}{unit:<1} {b:9.2f}{unit:<1} {b / a:6.2f}"
              if unit == "s" else f"{label:16} {a:7.0f}{unit} {b:7.0f}{unit} {b / a:6.2f}")


if __name__ == "__main__":
    main()
