"""How long the engine takes to model a source file, against compiling it with the interpreter.

Each round copies a fixed set of standard-library modules into a fresh project directory (so the
on-disk cache starts empty), then times, in this one process, `compile()` of every file and the
engine's preprocess and process of every file through one source registry. Prints the two times
and their ratio (engine / compile); the ratio is the figure to compare between versions.

    .venv/bin/python bench/source_model.py [rounds]
"""

import shutil
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

from tovarin.vessik import source_model

MODULES = ["argparse", "ast", "dataclasses", "enum", "inspect", "pathlib", "subprocess",
           "threading", "typing", "textwrap", "tokenize", "unittest/case", "json/decoder"]


def copy_sources(root):
    stdlib = Path(sysconfig.get_paths()["stdlib"])
    files = []
    for name in MODULES:
        target = root / (name.replace("/", "_") + ".py")
        shutil.copyfile(stdlib / (name + ".py"), target)
        files.append(target)
    return files


def time_compile(files):
    start = time.perf_counter()
    for path in files:
        compile(path.read_bytes(), str(path), "exec", dont_inherit=True)
    return time.perf_counter() - start


def time_engine(files, home):
    registry = source_model.SourceRegistry(home)
    start = time.perf_counter()
    sources = [registry.add_file(path, path.stem) for path in files]
    for source in sources:
        source.preprocess()
    for source in sources:
        source.process()
    return time.perf_counter() - start


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    compile_times, engine_times = [], []
    for _ in range(rounds):
        with tempfile.TemporaryDirectory() as directory:
            root = Path(directory)
            files = copy_sources(root)
            compile_times.append(time_compile(files))
            engine_times.append(time_engine(files, root / "home"))
    compile_time = sorted(compile_times)[rounds // 2]
    engine_time = sorted(engine_times)[rounds // 2]
    print(f"files: {len(MODULES)}, rounds: {rounds} (medians)")
    print(f"compile(): {compile_time * 1000:.1f} ms")
    print(f"engine:    {engine_time * 1000:.1f} ms")
    print(f"ratio engine/compile: {engine_time / compile_time:.2f}")


if __name__ == "__main__":
    main()
