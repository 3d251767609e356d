"""A program run by the reload core under the IDE's debugger: the core's debugger bridge, the
breakpoints that the IDE set before the program started, and the stack the IDE is shown."""

import pytest

from .debugged import DEBUG_ENV, attaching_config

# The IDE attaches while the project configuration loads and sets a breakpoint in the program's
# file.
CONFIG = attaching_config(2)

APP = """\
def work():
    return 41 + 1


value = work()
import builtins, os
from tovarin.vessik.support.core_accessor import core_access
bridge = core_access.core.debugger
files = [str(path) for path in bridge.initial_breakpoint_files]
same_files = files == [os.path.realpath(__file__)]
print(f"bridge {type(bridge).__name__} {same_files} {value}", flush=True)
stack = [[f.name, os.path.basename(f.file), f.line]
         for stop in builtins.test_ide.stops for f in stop.frames]
print(f"stack {stack}", flush=True)
"""


# With pydevd's Cython speed-ups its frames cannot be patched: only the clean-up of mementos when
# a frame ends is off, and said so once.
@pytest.mark.parametrize("cython, features_off", [("NO", 0), ("YES", 1)],
                         ids=["pure Python", "Cython speed-ups"])
def test_the_core_links_to_the_ides_debugger_and_its_breakpoints(start, cython, features_off):
    program = start({"app.py": APP, "tovarin_config.py": CONFIG},
                    env={**DEBUG_ENV, "PYDEVD_USE_CYTHON": cython})
    assert program.finish() == 0, program.output
    program.wait_for("bridge DebuggerBridge True 42")
    # The module's body ran under the debugger and stopped at the breakpoint; the IDE's stack
    # ends at the program's module, with none of the engine's frames.
    program.wait_for("stack [['work', 'app.py', 2], ['<module>', 'app.py', 5]]")
    assert program.count("Initial breakpoints") == 1
    assert program.count("Debugger feature off") == features_off


CHANGING_APP = """\
import builtins, os, sys
from fake_ide import wait_until
from tovarin.vessik.support.core_accessor import core_access
bridge = core_access.core.debugger
builtins.test_ide.set_breakpoint(os.path.abspath("app.py"), 9, breakpoint_id=2)
wait_until(lambda: any(9 in lines for lines in bridge.last_breakpoints.values()))
print("changed", flush=True)
"""


@pytest.mark.parametrize("verbose, logged", [("None", 1), ("False", 0)])
def test_breakpoint_changes_are_logged_as_the_configuration_says(start, verbose, logged):
    config = CONFIG.replace("    pass", f"    verbose = {verbose}")
    program = start({"app.py": CHANGING_APP, "tovarin_config.py": config}, env=DEBUG_ENV)
    assert program.finish() == 0, program.output
    program.wait_for("changed")
    assert program.count("Breakpoints changed") == logged
