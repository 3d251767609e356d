"""The jump to the reload handler on real frames suspended in the IDE's debugger: a program's
module is loaded through the engine with the frame-reload headers, a worker thread stops at a
breakpoint (pydevd, driven by the fake IDE), and the reload thread sends the frame back to its
header. Frames that can restart run their header in restart mode (the reload handlers are
stand-ins here); the others are refused with "Couldn't jump" and marked stale, and go on with
their old code. Each shape runs in a fresh interpreter."""

import json
import pathlib
import textwrap

import pytest

TESTS_DIR = str(pathlib.Path(__file__).parent)

PROGRAM = '''
import functools
import threading

lock = threading.Lock()

def plain(a, b, *rest, k=0, **kw):
    total = a + b
    return total                                        # at: plain

def decorate(fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return fn(*args, **kwargs)
    return wrapper

@decorate
def decorated(x):
    y = x * 2
    return y                                            # at: decorated

class Base:
    def who(self):
        return "base"

class Child(Base):
    def who(self):
        base = super().who()
        return base + " " + __class__.__name__           # at: method

def looping(n):
    total = 0
    for i in range(n):
        total += i                                      # at: loop
    return total

def handling(a):
    try:
        raise ValueError(a)
    except ValueError as error:
        text = str(error)                               # at: except
    return text

def cleaning(a):
    try:
        pass
    finally:
        b = a + 1                                       # at: finally
    return b

def unwinding(a):
    try:
        try:
            raise KeyError(a)
        finally:
            b = a + 1                                   # at: finally after an exception
    except KeyError:
        return b

def locked(a):
    with lock:
        c = a + 1                                       # at: with
    return c

def leaving(a):
    c = None
    with lock:                                          # at: leaving with
        c = a + 1
    return c

def guarded(a):
    with lock:
        try:
            c = a + 1                                   # at: try inside with
        except KeyError:
            c = 0
    return c

def keep(first, second):
    return second

def passing(a):
    return keep(None,
                a)                                      # at: None on the stack

def generating(a):
    yield a
    yield a + 1                                         # at: generator

def closing(x):
    get = lambda: x
    return get()                                        # at: closure

def inner():
    return "inner"                                      # at: callee

def outer():
    return inner()

class Body:
    first = 1
    second = 2                                          # at: class body
'''

MODULE_BODY = '''
import threading
value = 1
value = 2                                               # at: module body
'''

SCENARIO = """
import builtins, json, sys, threading, types
sys.path.insert(0, {tests_dir!r})
from engine_stand_in import *
from fake_ide import attach, wait_until
from tovarin.vessik.debugger.bridge import DebuggerBridge
from tovarin.vessik.diagnostics.errors import ReturnFromModule
from tovarin.vessik.frames import FrameRestarter
from tovarin.vessik.frames.frame_records import FrameRecord
import pydevd

core, messages = start({root!r})

# Stand-ins for the reload handlers (the frame manager's half), recording their calls.
calls = []
def result(ret):
    return types.SimpleNamespace(ret=ret, error=None)
def method_handler(args, kwargs, mementos):
    calls.append(["function", args, kwargs, mementos])
    return result("restarted")
def class_handler(mementos):
    calls.append(["class", mementos])
    return result({{"restarted": True}})
def module_handler(mementos):
    calls.append(["module", mementos])
    return result(types.SimpleNamespace(restarted=True))
builtins.__method_frame_reload_handler__ = method_handler
builtins.__class_frame_reload_handler__ = class_handler
builtins.__module_frame_reload_handler__ = module_handler
builtins.__ReturnFromModule__ = ReturnFromModule

path = str(core.root / {file!r})
ide = attach("ID")
ide.set_breakpoint(path, {line}, breakpoint_id=1, condition={condition!r})
wait_until(lambda: pydevd.get_global_debugger().breakpoints.get(path, {{}}).get({line}))
# As the core's construction and start do: the bridge (which finds the file with the
# breakpoint), the frame restarter with it, and the trace function that such a module runs under.
bridge = DebuggerBridge()
core.debugger = bridge
core.frame_restarter = restarter = FrameRestarter(core, bridge)
from tovarin.vessik.support.runtime_utils import trace_control
trace_control.save_trace(sys.gettrace())
outcome = []
def work():
    import program
    outcome.append({call})
    outcome.append(repr(sys.exc_info()[1]))
worker = threading.Thread(target=work)
worker.start()
stop = ide.next_suspend()
frame = sys._current_frames()[worker.ident]
while frame.f_code.co_name != {frame_name!r}:
    frame = frame.f_back
module = core.module_registry[core.root / {file!r}]
record = FrameRecord(module=module[{module_name!r}], py_obj=frame, frame_manager=None,
                     thread_id=worker.ident, line=frame.f_lineno)
ide.remove_breakpoint(path, 1)
refusal = None
try:
    restarter.jump_to_reload_handler(record)
    jumped = "restarted"
except ValueError as error:
    jumped = "Couldn't jump"
    refusal = [type(error).__name__, str(error), error.frame, frame.f_lineno]
mode = frame.f_locals.get("__qm_mode__")
ide.resume(stop.thread_id)
worker.join(30)
import program
logged = [r.getMessage() for r in messages.records if r.levelname == "ERROR"]
report([jumped, mode, outcome, calls, logged, program.lock.locked(), refusal])
ide.detach()
"""

# Each shape: the file, the mark of the breakpoint's line, the frame sent back, the call.
SHAPES = {
    "plain function": ("program.py", "plain", "plain", "program.plain(1, 2, 3, k=4, z=5)"),
    "decorated": ("program.py", "decorated", "decorated", "program.decorated(3)"),
    "method using super and __class__": ("program.py", "method", "who",
                                         "program.Child().who()"),
    "inside a loop": ("program.py", "loop", "looping", "program.looping(3)"),
    "closure cell": ("program.py", "closure", "closing", "program.closing(7)"),
    "inside except": ("program.py", "except", "handling", "program.handling(1)"),
    "inside finally": ("program.py", "finally", "cleaning", "program.cleaning(1)"),
    "inside finally after an exception": ("program.py", "finally after an exception",
                                          "unwinding", "program.unwinding(1)"),
    "inside with": ("program.py", "with", "locked", "program.locked(1)"),
    "leaving a with block": ("program.py", "leaving with", "leaving", "program.leaving(1)"),
    "in a try inside with": ("program.py", "try inside with", "guarded", "program.guarded(1)"),
    "None on the stack mid-call": ("program.py", "None on the stack", "passing",
                                   "program.passing(1)"),
    "generator": ("program.py", "generator", "generating", "list(program.generating(1))"),
    "caller of the suspended frame": ("program.py", "callee", "outer", "program.outer()"),
    "class body": ("program.py", "class body", "Body", "vars(program.Body).get('restarted')"),
    "module body": ("body.py", "module body", "<module>", "__import__('body').restarted"),
}


def line_of(text, mark):
    (line,) = [number for number, content in enumerate(text.splitlines(), 1)
               if content.endswith(f"# at: {mark}")]
    return line

EXPECTED = {
    "plain function": ("restarted", ["restarted"],
                       [["function", [1, 2, 3], {"k": 4, "z": 5}, []]]),
    "decorated": ("restarted", ["restarted"], [["function", [3], {}, []]]),
    "method using super and __class__": ("restarted", ["restarted"],
                                         [["function", ["<Child>"], {}, []]]),
    "inside a loop": ("restarted", ["restarted"], [["function", [3], {}, []]]),
    "closure cell": ("restarted", ["restarted"], [["function", [7], {}, []]]),
    "inside except": ("Couldn't jump", ["1"], []),
    "inside finally": ("restarted", ["restarted"], [["function", [1], {}, []]]),
    "inside finally after an exception": ("Couldn't jump", [2], []),
    "inside with": ("Couldn't jump", [2], []),
    "leaving a with block": ("Couldn't jump", [2], []),
    "in a try inside with": ("Couldn't jump", [2], []),
    "None on the stack mid-call": ("restarted", ["restarted"], [["function", [1], {}, []]]),
    "generator": ("Couldn't jump", [[1, 2]], []),
    "caller of the suspended frame": ("Couldn't jump", ["inner"], []),
    "class body": ("restarted", [True], [["class", []]]),
    "module body": ("restarted", [True], [["module", []]]),
}


# Why a refused frame cannot restart, as the user reads it.
REASONS = {
    "inside except": "the thread is inside an except or finally block",
    "inside finally after an exception": "the thread is inside an except or finally block",
    "inside with": "the thread is inside a with block",
    "leaving a with block": "the thread is inside a with block",
    "in a try inside with": "the thread is inside a with block",
    "generator": "a generator cannot go back to its start",
    "caller of the suspended frame": "the thread is stopped inside a call that it makes",
}
# The breakpoint stops the thread when the `with` block is left, not when it is entered.
CONDITIONS = {"leaving a with block": "c is not None"}


@pytest.mark.parametrize("shape", list(SHAPES))
def test_a_suspended_frame_restarts_or_is_refused(run_python, tmp_path, shape):
    file, mark, frame_name, call = SHAPES[shape]
    root = tmp_path / "project"
    root.mkdir()
    (root / "program.py").write_text(PROGRAM)
    (root / "body.py").write_text(MODULE_BODY)
    line = line_of(PROGRAM if file == "program.py" else MODULE_BODY, mark)
    code = SCENARIO.format(tests_dir=TESTS_DIR, root=str(root), file=file, line=line,
                           frame_name=frame_name, call=call, module_name=file[:-3],
                           condition=CONDITIONS.get(shape))
    result = run_python(textwrap.dedent(code), cwd=str(tmp_path),
                        env={"PYDEVD_DISABLE_FILE_VALIDATION": "1"})
    assert result.returncode == 0, result.stdout + result.stderr
    jumped, mode, outcome, calls, logged, lock_held, refusal = json.loads(
        result.stdout.strip().splitlines()[-1])
    expected_jump, expected_outcome, expected_calls = EXPECTED[shape]
    calls = [[c[0], [("<Child>" if "Child" in str(a) else a) for a in c[1]], *c[2:]]
             if c[0] == "function" else c for c in calls]
    assert [jumped, outcome[0], calls] == [expected_jump, expected_outcome[0], expected_calls]
    assert outcome[1] == "None"  # the thread handles no exception afterwards
    assert lock_held is False
    if jumped == "restarted":
        assert mode == "Restart" and logged == []
    else:
        assert mode == "Stale" and logged == ["Couldn't jump"]
        assert refusal[:2] == ["FrameRestartRefused", REASONS[shape]]
        # The console names the file relative to the working directory.
        assert refusal[2] == f"{frame_name} (project/program.py, line {refusal[3]})"
