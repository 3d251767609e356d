"""Build of the extension module tovarin.vessik: setuptools drives CMake."""

import os
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


def build_tree():
    """Configures the CMake tree once (in build/cmake or TOVARIN_BUILD_DIR, reused by later
    builds) and builds it, the compiler's progress shown; the directory of the built library."""
    build_dir = Path(os.environ.get("TOVARIN_BUILD_DIR", ROOT / "build" / "cmake")).resolve()
    lib_dir = build_dir / "lib"
    args = [
        f"-DCMAKE_LIBRARY_OUTPUT_DIRECTORY={lib_dir}",
        f"-DPython3_EXECUTABLE={sys.executable}",
    ]
    if not (build_dir / "CMakeCache.txt").exists() and shutil.which("ninja"):
        args += ["-G", "Ninja"]
    args += shlex.split(os.environ.get("TOVARIN_CMAKE_ARGS", ""))
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir), *args], check=True)
    jobs = os.environ.get("TOVARIN_BUILD_JOBS", str(os.cpu_count() or 2))
    subprocess.run(["cmake", "--build", str(build_dir), "--parallel", jobs], check=True)
    return lib_dir


class CMakeBuild(build_ext):
    """Builds the CMake tree and copies the extension it made to where setuptools expects it.
    Each tree keeps its own copy, so that switching trees never installs another tree's build."""

    def build_extension(self, ext):
        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        lib_dir = build_tree()
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(lib_dir / target.name, target)


if sys.argv[1:] == ["build_tree"]:
    # scripts/setup builds the tree first, where its progress is seen, then installs.
    build_tree()
else:
    setup(ext_modules=[CMakeExtension("tovarin.vessik")], cmdclass={"build_ext": CMakeBuild})
