"""Frame reloading under the IDE's debugger: a program started by the IDE's debug command
(`tovarin pydev_proxy`, a fake IDE on 127.0.0.1) is stopped at a breakpoint while its file is
edited. The stopped function restarts on its new code with its current arguments, a running
module body switches to its new text, new code that fails parks its frame until the next save,
and frames that cannot move are left alone with the reload rolled back."""

import pytest

from .harness import write

CALC = """\
class Calc:
    def f(self, a, b):
        total = a + b
        return total


if __name__ == "__main__":
    print(f"result {Calc().f(2, 3)}", flush=True)
"""

TOTAL_LINE = 3
RETURN_LINE = 4


def stopped_in_calc(debug, line=TOTAL_LINE, keep_breakpoint=True):
    """The program stopped at its breakpoint on `line` in Calc.f; with `keep_breakpoint` false
    the IDE has removed that breakpoint again."""
    program = debug({"app.py": CALC}, breakpoints=[("app.py", line)])
    stopped = program.ide.next_suspend()
    assert stopped.frames == [("f", program.path("app.py"), line),
                              ("<module>", program.path("app.py"), 8)]
    if not keep_breakpoint:
        program.remove_breakpoint("app.py", 1)
        program.wait_for("Breakpoints changed")
    return program


@pytest.mark.parametrize("keep_breakpoint", [True, False], ids=["its breakpoint", "no breakpoint"])
def test_a_stopped_method_restarts_on_its_new_code_with_its_arguments(debug, project,
                                                                      keep_breakpoint):
    program = stopped_in_calc(debug, keep_breakpoint=keep_breakpoint)
    app = program.path("app.py")
    write(project / "app.py", CALC.replace("return total", "return total * 10"))
    program.wait_for("Hot reloaded file")
    again = program.ide.next_suspend()
    assert again.frames == [("f", app, TOTAL_LINE), ("<module>", app, 8)]
    program.ide.resume(again.thread_id)
    assert program.finish() == 0, program.output
    program.wait_for("result 50")
    program.assert_in_order(["Executing UpdateFrame", "Jumping to reload handler",
                             "Run and break in line", "Hot reloaded file", "result 50"])
    # No plug-in is active: no frame took a memento.
    assert program.count("Creating memento") == 0


@pytest.mark.parametrize("resumed", [False, True], ids=["held", "resumed by the user"])
def test_new_code_that_fails_parks_the_frame_until_the_next_save(debug, project, resumed):
    # Stopped after the line that the edit breaks: the new code fails before it gets there.
    program = stopped_in_calc(debug, RETURN_LINE, keep_breakpoint=False)
    app = program.path("app.py")
    write(project / "app.py", CALC.replace("total = a + b", "total = a / 0"))
    program.wait_for("Deleting error breakpoint")
    # The user sees the exception and the notice, and the parked frame stops at the error
    # breakpoint on its first line.
    program.assert_in_order(["Executing UpdateFrame", "Exception during executing new frame code.",
                             "ZeroDivisionError", "the new code raised the exception above",
                             "Adding error breakpoint", "Deleting error breakpoint"])
    assert program.count("Traceback (most recent call last):") == 1
    # The error breakpoint: on the frame's first line, with a condition and a hit condition.
    added = program.index("Adding error breakpoint")
    assert program.index("{2: {'condition': True", added) is not None
    assert "'hit_condition': True" in "\n".join(program.lines[added:])
    parked = program.ide.next_suspend()
    assert parked.frames == [("f", app, 2), ("<module>", app, 8)]
    if resumed:
        program.ide.resume(parked.thread_id)
    write(project / "app.py", CALC.replace("return total", "return total * 10"))
    program.wait_for("Hot reloaded file", count=2)
    again = program.ide.next_suspend()
    if resumed:
        # The reload stops the running parked frame in the debugger first, then moves it.
        assert again.frames == parked.frames
        program.assert_in_order(["Deleting error breakpoint", "Stopping parked frame",
                                 "Executing UpdateFrame"])
        again = program.ide.next_suspend()
    assert again.frames == [("f", app, RETURN_LINE), ("<module>", app, 8)]
    program.ide.resume(again.thread_id)
    assert program.finish() == 0, program.output
    program.wait_for("result 50")


SCRIPT = """\
import pathlib
import sys
import time

import other

LABEL = "one"

if __name__ == "__main__":
    while not pathlib.Path("stop").exists():
        print("v1", LABEL, other.seen(), globals() is sys.modules["__main__"].__dict__,
              flush=True)
        time.sleep(0.02)
    print("stopping", flush=True)
"""

OTHER = """\
import sys


def seen():
    return sys.modules["__main__"].LABEL
"""

PRINT_LINE = 11


def test_a_running_script_body_switches_to_its_new_text(debug, project):
    program = debug({"app.py": SCRIPT, "other.py": OTHER}, breakpoints=[("app.py", PRINT_LINE)])
    app = program.path("app.py")
    assert program.ide.next_suspend().frames == [("<module>", app, PRINT_LINE)]
    write(project / "app.py", SCRIPT.replace('"v1"', '"v2"'))
    program.wait_for("Hot reloaded file")
    # The module body restarts on the new text (the patcher does not run for it) and stops at
    # the breakpoint on its way.
    again = program.ide.next_suspend()
    assert again.frames == [("<module>", app, PRINT_LINE)]
    program.remove_breakpoint("app.py", 1)
    program.wait_for("Breakpoints changed")
    program.ide.resume(again.thread_id)
    # The new text runs in the program's one main module, which a later reload patches.
    program.wait_for("v2 one one True")
    write(project / "app.py", SCRIPT.replace('"v1"', '"v2"').replace('"one"', '"two"'))
    program.wait_for("v2 two two True")
    (project / "stop").write_text("")
    assert program.finish() == 0, program.output
    assert program.count("stopping") == 1 and program.count("v1 ") == 0
    program.assert_in_order(["Executing UpdateFrame", "Jumping to reload handler",
                             "Hot reloaded file", "Loading Sandbox", "Hot reloaded file"])
    assert program.count("Loading Sandbox") == 1


def test_a_script_body_whose_new_text_fails_waits_for_the_next_save(debug, project):
    program = debug({"app.py": SCRIPT, "other.py": OTHER}, breakpoints=[("app.py", PRINT_LINE)])
    app = program.path("app.py")
    program.ide.next_suspend()
    program.remove_breakpoint("app.py", 1)
    program.wait_for("Breakpoints changed")
    write(project / "app.py", SCRIPT.replace('print("v1"', 'print(1 / 0'))
    # The new body stops where the old one stood (resumed once the reload has taken its own
    # breakpoint away), then fails on.
    at_line = program.ide.next_suspend()
    assert at_line.frames == [("<module>", app, PRINT_LINE)]
    program.wait_for("Hot reloaded file")
    program.ide.resume(at_line.thread_id)
    program.wait_for("Deleting error breakpoint")
    # The old module body waits in its header, at the first line of the file.
    assert program.ide.next_suspend().frames == [("<module>", app, 1)]
    write(project / "app.py", SCRIPT.replace('"v1"', '"v3"'))
    again = program.ide.next_suspend()
    assert again.frames == [("<module>", app, PRINT_LINE)]
    program.wait_for("Hot reloaded file", count=2)
    program.ide.resume(again.thread_id)
    program.wait_for("v3 one one True")
    (project / "stop").write_text("")
    assert program.finish() == 0, program.output
    assert program.count("ZeroDivisionError") == 1 and program.count("stopping") == 1


UNCALLED = """\
import pathlib
import time


def unused():
    return "never"  # a breakpoint nobody meets


LABEL = "one"

if __name__ == "__main__":
    while not pathlib.Path("stop").exists():
        print("v1", LABEL, flush=True)
        time.sleep(0.02)
    print("stopping", flush=True)
"""


def test_a_script_body_restarts_past_a_breakpoint_in_a_function_it_never_calls(debug, project):
    lines = UNCALLED.splitlines()
    print_line = lines.index('        print("v1", LABEL, flush=True)') + 1
    unused_line = [number for number, line in enumerate(lines, 1) if "nobody meets" in line][0]
    program = debug({"app.py": UNCALLED},
                    breakpoints=[("app.py", print_line), ("app.py", unused_line)])
    app = program.path("app.py")
    assert program.ide.next_suspend().frames == [("<module>", app, print_line)]
    program.remove_breakpoint("app.py", 1)
    program.wait_for("Breakpoints changed")
    # A line more above the loop: the body stops at the print's new line, which only the engine's
    # own breakpoint marks (the one in the function stays where it was).
    write(project / "app.py", UNCALLED.replace('LABEL = "one"', 'LABEL = "one"\nEXTRA = 2')
          .replace('"v1"', '"v2"'))
    again = program.ide.next_suspend()
    assert again.frames == [("<module>", app, print_line + 1)]
    program.wait_for("Hot reloaded file")
    program.ide.resume(again.thread_id)
    program.wait_for("v2 one")
    (project / "stop").write_text("")
    assert program.finish() == 0, program.output
    assert program.count("stopping") == 1


REFUSING = """\
import threading

lock = threading.Lock()


def locked(a):
    with lock:
        c = a + 1  # stop
    return c


def generating(a):
    yield a
    yield a + 1  # stop


def outer(a):
    def helper():
        return a + 1  # stop
    return helper()


def handling(a):
    try:
        raise KeyError(a)
    except KeyError:
        c = a + 1  # stop
    return c


if __name__ == "__main__":
    print(f"result {CALL}", flush=True)
"""


@pytest.mark.parametrize("call, result, function, reason", [
    ("locked(1)", "2", "locked", "the thread is inside a with block"),
    ("list(generating(1))", "[1, 2]", "generating", "a generator cannot go back to its start"),
    # The caller of the stopped function waits for its call to return.
    ("outer(1)", "2", "outer", "the thread is stopped inside a call that it makes"),
    ("handling(1)", "2", "handling", "the thread is inside an except or finally block"),
], ids=["inside with", "generator", "mid-call", "inside except"])
def test_a_frame_that_cannot_move_keeps_its_code_and_the_reload_is_rolled_back(
        debug, project, call, result, function, reason):
    text = REFUSING.replace("CALL", call)
    lines = [number for number, line in enumerate(text.splitlines(), 1) if "# stop" in line]
    program = debug({"app.py": text}, breakpoints=[("app.py", line) for line in lines])
    stopped = program.ide.next_suspend()
    write(project / "app.py", text.replace("a + 1", "a + 100"))
    program.wait_for("Couldn't jump")
    # One notice that names the frame and says why and what happens next; the refusal is no
    # failure of the engine.
    program.wait_for("cannot restart")
    (notice,) = [line for line in program.lines if "cannot restart" in line]
    (line,) = [at for name, _, at in stopped.frames if name == function]
    assert notice.startswith(f"tovarin: {function} (app.py, line {line}) cannot restart: {reason}")
    assert notice.endswith(". The save was rolled back and the program keeps its old code; save "
                           "again once the thread has left that frame.")
    program.ide.resume(stopped.thread_id)
    assert program.finish() == 0, program.output
    program.wait_for(f"result {result}")
    assert program.count("Hot reloaded file") == 0
    for failure in ["internal error", "Unexepected error", "Vessik Error", "Traceback"]:
        assert program.count(failure) == 0, program.output


TWO_THREADS = """\
import threading


def plain(a):
    c = a + 1  # stop
    return c


def generating(a):
    yield a
    yield a + 1  # stop


def run(name, call):
    print(f"{name} {call()}", flush=True)


if __name__ == "__main__":
    threads = [threading.Thread(target=run, args=("plain", lambda: plain(1))),
               threading.Thread(target=run, args=("generating", lambda: list(generating(1))))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
"""


def test_a_frame_that_cannot_move_keeps_the_other_threads_frames_where_they_are(debug, project):
    lines = [number for number, line in enumerate(TWO_THREADS.splitlines(), 1) if "# stop" in line]
    program = debug({"app.py": TWO_THREADS}, breakpoints=[("app.py", line) for line in lines])
    stops = [program.ide.next_suspend(), program.ide.next_suspend()]
    assert sorted(stop.frames[0][0] for stop in stops) == ["generating", "plain"]
    write(project / "app.py", TWO_THREADS.replace("a + 1", "a + 100"))
    program.wait_for("cannot restart: a generator cannot go back to its start")
    # Every frame is checked before the first one moves: none did.
    assert program.count("Executing UpdateFrame") == 0, program.output
    assert program.count("Jumping to reload handler") == 0, program.output
    for stop in stops:
        program.ide.resume(stop.thread_id)
    assert program.finish() == 0, program.output
    program.wait_for("plain 2")
    program.wait_for("generating [1, 2]")


RESTARTING = """\
import functools


def logged(function):
    @functools.wraps(function)
    def wrapper(*args):
        return function(*args)
    return wrapper


@logged
def decorated(a):
    c = a + 1  # stop decorated
    return c


def looping(a):
    c = 0
    for _ in range(a):
        c = c + 1  # stop looping
    return c


def cleaning(a):
    try:
        pass
    finally:
        c = a + 1  # stop cleaning
    return c


def keep(first, second):
    return second


def passing(a):
    return keep(None,
                a + 1  # stop passing
                )


if __name__ == "__main__":
    print(f"result {CALL}", flush=True)
"""


@pytest.mark.parametrize("call, function, result", [
    ("decorated(1)", "decorated", "101"),
    ("looping(3)", "looping", "300"),
    ("cleaning(1)", "cleaning", "101"),
    # Stopped on a call's second line, with None among the call's values on the stack.
    ("passing(1)", "passing", "101"),
], ids=["decorated", "inside a loop", "inside finally", "None on the stack mid-call"])
def test_a_stopped_function_of_each_shape_restarts_on_its_new_code(debug, project, call, function,
                                                                   result):
    text = RESTARTING.replace("CALL", call)
    (line,) = [number for number, text_line in enumerate(text.splitlines(), 1)
               if text_line.endswith(f"# stop {function}")]
    program = debug({"app.py": text}, breakpoints=[("app.py", line)])
    stopped = program.ide.next_suspend()
    assert stopped.frames[0] == (function, program.path("app.py"), line)
    program.remove_breakpoint("app.py", 1)
    program.wait_for("Breakpoints changed")
    write(project / "app.py", text.replace(" + 1  # stop", " + 100  # stop"))
    program.wait_for("Hot reloaded file")
    # The frame went back to its start, ran on its new code and stopped at the same line.
    again = program.ide.next_suspend()
    assert again.frames[0] == stopped.frames[0]
    program.ide.resume(again.thread_id)
    assert program.finish() == 0, program.output
    program.wait_for(f"result {result}")
    program.assert_in_order(["Executing UpdateFrame", "Jumping to reload handler",
                             "Hot reloaded file", f"result {result}"])


CLASSES = """\
class Base:
    def who(self):
        return "base"


class Child(Base):
    label = "one"

    def who(self):
        return super().who() + " " + self.label


if __name__ == "__main__":
    print(f"who {Child().who()}", flush=True)
"""

LABEL_LINE = 7


def test_a_running_class_body_completes_with_its_new_body(debug, project):
    program = debug({"app.py": CLASSES}, breakpoints=[("app.py", LABEL_LINE)])
    app = program.path("app.py")
    stopped = program.ide.next_suspend()
    assert stopped.frames == [("Child", app, LABEL_LINE), ("<module>", app, 6)]
    edited = CLASSES.replace('"one"', '"two"').replace('+ " " +', '+ " new " +')
    write(project / "app.py", edited)
    program.wait_for("Hot reloaded file")
    # The class body runs again on its new text and stops at the breakpoint on its way; its
    # methods' super() finds the class that the statement makes.
    again = program.ide.next_suspend()
    assert again.frames == stopped.frames
    program.ide.resume(again.thread_id)
    assert program.finish() == 0, program.output
    program.wait_for("who base new two")
    assert program.count("Loading Sandbox") == 0
