"""What tracking costs in memory: the resident size that importing 1,000-line modules through
the engine adds over a plain import of the same modules, and what reloads add once a first
reload has succeeded.

Each figure is measured in a fresh interpreter (so that one measurement's garbage does not
count in the next): the modules are generated (functions, and a class per five functions),
imported plainly or through the engine's import hooks, and the resident set size is read from
/proc after a full collection. The reload figure reloads one tracked module again and again
(one function body edited each time) and reports the resident size after some of them and the
steady growth per reload over the second half.

    .venv/bin/python bench/memory.py [modules] [reloads]

The same reloads are made with `importlib.reload` of the plainly imported module, for comparison.
"""

import json
import pathlib
import subprocess
import sys
import tempfile
import textwrap

CHILD = textwrap.dedent("""
    import gc, importlib, json, os, pathlib, sys
    mode, root, count, reloads = sys.argv[1], pathlib.Path(sys.argv[2]), int(sys.argv[3]), \\
        int(sys.argv[4])
    page = os.sysconf("SC_PAGE_SIZE")
    def rss():
        gc.collect()
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * page
    # What the C heap holds in use (glibc's mallinfo2: the engine's own data and the larger
    # Python objects), apart from what the allocator keeps resident around it.
    import ctypes
    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in (
            "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
            "fordblks", "keepcost")]
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
        mallinfo2.restype = MallInfo2
    except (AttributeError, OSError):
        mallinfo2 = None
    def in_use():
        if mallinfo2 is None:
            return 0
        info = mallinfo2()
        return info.uordblks + info.hblkhd
    from tovarin.vessik.modules import import_hooks
    from vessik_testing import StandInCore
    core = StandInCore(root, sources=root / ".home")
    core.publish()
    sys.path.insert(0, str(root))
    before = rss()
    if mode == "tracked":
        import_hooks.install_import_hooks()
    for i in range(count):
        importlib.import_module(f"mem_module_{i}")
    if mode == "tracked":
        import_hooks.restore_builtin_import()
    imported = rss()
    imported_heap = in_use()
    sizes, heap = [], []
    if reloads:
        path = root / "mem_module_0.py"
        for version in range(1, reloads + 1):
            text = path.read_text()
            path.write_text(text.replace(f"x * {version - 1}", f"x * {version}", 1))
            if mode == "tracked":
                core.patcher.reload(path)
            else:
                importlib.reload(sys.modules["mem_module_0"])
            sizes.append(rss())
            heap.append(in_use())
        assert sys.modules["mem_module_0"].f0(1) == reloads
    print(json.dumps({"imported": imported - before, "imported_rss": imported, "reloads": sizes,
                      "heap": heap, "imported_heap": imported_heap}))
""")


def module_text(lines):
    parts, count, i = [], 0, 0
    while count < lines:
        body = "x * 0" if i == 0 else f"x + {i}"
        parts.append(f"def f{i}(x, y={i}):\n    return {body}\n")
        count += 3
        if i % 5 == 4:
            parts.append(f"class C{i}:\n    size = {i}\n"
                         f"    def get(self):\n        return self.size + {i}\n")
            count += 5
        i += 1
    return "\n".join(parts)


def run(mode, root, count, reloads):
    out = subprocess.run([sys.executable, "-c", CHILD, mode, str(root), str(count), str(reloads)],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    reloads = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    text = module_text(1000)
    lines = text.count("\n") + 1
    results = {}
    for mode in ("plain", "tracked"):
        # Each mode edits its own copies: the reloads change the files.
        with tempfile.TemporaryDirectory() as directory:
            root = pathlib.Path(directory)
            for i in range(count):
                (root / f"mem_module_{i}.py").write_text(text)
            results[mode] = run(mode, root, count, reloads)
    plain, tracked = results["plain"], results["tracked"]
    mib = 1024 * 1024
    extra = (tracked["imported"] - plain["imported"]) / count
    print(f"{count} modules of {lines} lines each")
    print(f"plain import:   {plain['imported'] / count / mib:6.2f} MiB per module")
    print(f"tracked import: {tracked['imported'] / count / mib:6.2f} MiB per module")
    print(f"extra per tracked 1,000-line module: {extra / mib:.2f} MiB "
          f"(ratio {tracked['imported'] / plain['imported']:.2f})")
    if reloads >= 4:
        for label, result in (("importlib.reload", plain), ("engine reload", tracked)):
            sizes = result["reloads"]
            # The allocator's pools fill over the first reloads (the last reload's trees stay
            # for its rollback); the growth that counts is the steady one: over reloads 2 to
            # 10 and over the second half.
            half = len(sizes) // 2
            marks = [n for n in (1, 2, 5, 10, len(sizes)) if n <= len(sizes)]
            print(f"{label}: resident size over the import, after reload " +
                  ", ".join(f"{n}: {(sizes[n - 1] - result['imported_rss']) / mib:.2f} MiB"
                            for n in marks))
            spans = [(2, min(10, len(sizes))), (half, len(sizes))]
            print(f"{label}: growth per reload " + growth(sizes, spans))
            if any(result["heap"]):
                # What the reloads keep, apart from what the allocator holds around it.
                heap = result["heap"]
                print(f"{label}: C heap in use over the import, after reload " +
                      ", ".join(f"{n}: {(heap[n - 1] - result['imported_heap']) / mib:.2f} MiB"
                                for n in marks))
                print(f"{label}: C heap in use, growth per reload " + growth(heap, spans))


def growth(values, spans):
    return ", ".join(f"over reloads {a + 1} to {b}: "
                     f"{(values[b - 1] - values[a - 1]) / (b - a) / 1024:.1f} KiB"
                     for a, b in spans)


if __name__ == "__main__":
    main()
