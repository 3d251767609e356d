"""Runs a program under the engine the way the command line's `run` does for a `.py` target:
installs the engine's signal dispatch, sets sys.argv to the program's arguments, builds the core
for the working directory and the target, then runs its start-up step and its start.

Usage: python launcher.py PROGRAM.py [ARG...]

The engine's log reaches the console (standard error) with plain names, so that the tests can
follow what it does."""

import importlib.util
import pathlib
import sys

from tovarin.vessik.diagnostics import test_switches

test_switches._set(log_to_console=True, plain_names=True)

from tovarin.vessik.diagnostics.errors import internal_error_guard, user_code_guard  # noqa: E402
from tovarin.vessik.modules.import_hooks import TrackingSourceLoader  # noqa: E402
from tovarin.vessik.support.runtime_utils import SignalHandlers  # noqa: E402


class FileTarget:
    """The program given as a source file, run as the main module."""

    def __init__(self, path):
        self.path = pathlib.Path(path).absolute()

    def log_data(self):
        return {"file": str(self.path)}

    def run(self):
        with internal_error_guard(critical=True):
            loader = TrackingSourceLoader("__main__", str(self.path), as_main=True)
            spec = importlib.util.spec_from_loader("__main__", loader)
            module = importlib.util.module_from_spec(spec)
            sys.modules["__main__"] = module
            sys.path[0] = str(self.path.parent)
        with user_code_guard():
            loader.exec_module(module)


def main():
    SignalHandlers.install()
    sys.argv[:] = sys.argv[1:]
    target = FileTarget(sys.argv[0])
    from tovarin.vessik.core.reload_core import Core

    core = Core(root=pathlib.Path.cwd(), target=target)
    core.run_on_start()
    core.start()


main()
