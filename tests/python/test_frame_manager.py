"""The frame manager on real threads under the IDE's debugger (pydevd, driven by the fake IDE):
which frames it records (only injected frames of suspended threads, from the debugger's wait
frame outwards), which one of a thread it moves (the innermost), what an update step of an
unchanged function does, that records go with their frames, and that every module or class
body that a reload moves maps its line from the old text. Each scenario runs in a fresh
interpreter."""

import json
import pathlib
import textwrap

TESTS_DIR = str(pathlib.Path(__file__).parent)

PROGRAM = """
import threading


def recurse(n, token):
    if n == 0:
        return "base"                                   # at: base
    return recurse(n - 1, token)


def loop(stop):
    while not stop.is_set():
        stop.wait(0.01)


# Module-level code that only the threads named "body" run, when they run the module's code again.
if threading.current_thread().name == "body":
    first = 1
    second = 2                                          # at: body
"""

# The program under the debugger, with a breakpoint at `line` of it.
ATTACHED = """
import gc, json, sys, threading, weakref
sys.path.insert(0, {tests_dir!r})
from engine_stand_in import *
from fake_ide import attach, wait_until
from tovarin.vessik import public
from tovarin.vessik.debugger.bridge import DebuggerBridge
from tovarin.vessik.frames import FrameManager, FrameRestarter, UpdateFrameStep
from tovarin.vessik.support.runtime_utils import trace_control
import pydevd

core, messages = start({root!r}, kinds=())
path = str(core.root / "program.py")
ide = attach("ID")
ide.set_breakpoint(path, {line}, breakpoint_id=1)
wait_until(lambda: pydevd.get_global_debugger().breakpoints.get(path, {{}}).get({line}))
core.debugger = bridge = DebuggerBridge()
core.frame_restarter = restarter = FrameRestarter(core, bridge)
core.frame_manager = manager = FrameManager(core, bridge, restarter)
trace_control.save_trace(sys.gettrace())
import program
record = core.record("program.py")
"""

SCENARIO = ATTACHED + """
# A thread that runs injected code without being suspended contributes nothing.
stop = threading.Event()
runner = threading.Thread(target=program.loop, args=(stop,))
runner.start()
nothing = [manager.update_frames([]), manager.update_module_frames(record),
           len(manager.records)]

class Token:
    pass
token = Token()
alive = weakref.ref(token)
results = []
worker = threading.Thread(target=lambda: results.append(program.recurse(2, token)))
worker.start()
first = ide.next_suspend()
del token
ide.remove_breakpoint(path, 1)
wait_until(lambda: not pydevd.get_global_debugger().breakpoints.get(path))
steps = manager.update_frames([])
(step,) = steps
view = step.public_view()
moved = [len(manager.records), [r.line for r in manager.records.values()],
         [manager.is_frame_live(r) for r in manager.records.values()],
         step.obj.old_symbol.full_name, step.obj.new_symbol, step.obj.py_obj.f_locals["n"],
         type(view) is public.UpdateFrame, view.obj.py_obj is step.obj.py_obj,
         view.obj.fullname, step.name, repr(step)]
# It restarted at its own line, where the debugger stops it again.
again = ide.next_suspend()
ide.resume(again.thread_id)
worker.join(30)
stop.set()
runner.join(30)

# Gone frames leave the records at the next update, and nothing of theirs stays alive.
after = [manager.update_frames([]), manager.records]
del step, steps, view, worker
gc.collect()
try:
    manager.current_frame_record()
    current = "found"
except RuntimeError as error:
    current = str(error)
report([nothing, moved, [f.name for f in again.frames][:4], again.frames[0].line, results,
        after, alive() is None, current])
ide.detach()
"""


def line_of(text, mark):
    (line,) = [number for number, content in enumerate(text.splitlines(), 1)
               if content.endswith(f"# at: {mark}")]
    return line


def run_scenario(run_python, tmp_path, scenario, **fields):
    """What the scenario reports, run on PROGRAM with the scenario's other `fields` (the
    breakpoint's `line`)."""
    root = tmp_path / "project"
    root.mkdir()
    (root / "program.py").write_text(PROGRAM)
    result = run_python(textwrap.dedent(scenario.format(tests_dir=TESTS_DIR, root=str(root),
                                                        **fields)),
                        cwd=str(tmp_path), env={"PYDEVD_DISABLE_FILE_VALIDATION": "1",
                                                "HOME": str(tmp_path)})
    assert result.returncode == 0, result.stdout + result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


def test_only_the_innermost_frame_of_a_suspended_thread_moves_and_records_go_with_frames(
        run_python, tmp_path):
    line = line_of(PROGRAM, "base")
    nothing, moved, frames, stopped_at, results, after, freed, current = run_scenario(
        run_python, tmp_path, SCENARIO, line=line)
    assert nothing == [[], [], 0]
    # Three frames of the recursion are recorded; the innermost alone is live and moves. Its
    # function is unchanged: it restarts from its own symbol, at its own line.
    assert moved[:3] == [3, [line, line + 1, line + 1], [True, False, False]]
    assert moved[3:] == ["program.recurse", None, 0, True, True, "program.recurse", "Update",
                         "Update Frame: program.recurse"]
    assert frames[:3] == ["recurse", "recurse", "recurse"] and stopped_at == line
    assert results == ["base"]
    assert after == [[], {}] and freed is True
    assert current == "Cannot retrieve current frame"


BODIES = ATTACHED + """
# Two threads run the module's code again in the module and stop in its body; the edit moves the
# body's lines down by one.
from tovarin.vessik.diagnostics.errors import ReturnFromModule
code = record.get_code()
def run_body():
    try:
        exec(code, vars(program))
    except ReturnFromModule:  # how the old body leaves once the new text has run in the module
        pass
workers = [threading.Thread(target=run_body, name="body") for _ in "ab"]
for worker in workers:
    worker.start()
stops = [ide.next_suspend(), ide.next_suspend()]
ide.remove_breakpoint(path, 1)
wait_until(lambda: not pydevd.get_global_debugger().breakpoints.get(path))
old = record.symbol
core.edit("program.py", {edited!r})
steps = manager.update_module_frames(record)
new = steps[0].obj.new_symbol
symbols = [[step.obj.old_symbol is old, step.obj.new_symbol is new] for step in steps]
# The line in the new text that each step lets its thread run to.
targets = [r.data["line"] for r in messages.records if r.getMessage() == "Run and break in line"]
def finished():
    for stop in ide.suspends()[2:]:  # where the steps stopped them
        ide.resume(stop.thread_id)
    return not any(worker.is_alive() for worker in workers)
wait_until(finished)
report([[stop.frames[0].line for stop in stops], symbols, new is not old, targets])
ide.detach()
"""


def test_every_running_body_of_the_module_maps_its_line_from_the_old_text(run_python,
                                                                          tmp_path):
    line = line_of(PROGRAM, "body")
    edited = PROGRAM.replace("    first = 1\n", "    zero = 0\n    first = 1\n")
    stopped, symbols, renewed, targets = run_scenario(run_python, tmp_path, BODIES, line=line,
                                                      edited=edited)
    assert stopped == [line, line]
    # The file is read once: both steps map from the old text's node onto the one new node,
    # and both threads go to the line that moved.
    assert symbols == [[True, True], [True, True]] and renewed is True
    assert targets == [line + 1, line + 1]
