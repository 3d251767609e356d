"""A program started by the IDE's debug command (`tovarin pydev_proxy`), against a fake IDE on
127.0.0.1: the program runs under the debugger with the engine, stops at the IDE's breakpoints
with only the user's frames shown, steps, resumes, ends with its exit code, and hot-reloads as
without the debugger."""

import pytest

from .harness import looping_app, write

APP = """\
import sys


def work(n):
    total = n * 2
    return total


if __name__ == "__main__":
    print(f"value {work(21)}", flush=True)
    sys.exit(5)
"""


@pytest.mark.parametrize("mode, module", [("ID", False), ("LINE", False), ("ID", True)],
                         ids=["ID", "LINE", "ID, a module"])
def test_a_program_started_by_the_debugger_stops_steps_and_ends_with_its_code(debug, mode,
                                                                                module):
    program = debug({"app.py": APP}, target="app" if module else "app.py", mode=mode,
                    module=module, breakpoints=[("app.py", 5)])
    ide, app = program.ide, program.path("app.py")
    stopped = ide.next_suspend()
    # The IDE's stack holds the user's frames only: none of the engine's or the launcher's.
    assert stopped.stop_reason == "111"
    assert stopped.frames == [("work", app, 5), ("<module>", app, 10)]
    assert stopped.thread_id in [t.id for t in ide.threads() if t.name == "MainThread"]
    ide.step_over(stopped.thread_id)
    stepped = ide.next_suspend()
    assert (stepped.thread_id, stepped.stop_reason) == (stopped.thread_id, "108")
    assert stepped.frames == [("work", app, 6), ("<module>", app, 10)]
    ide.resume(stepped.thread_id)
    assert program.finish() == 5, program.output
    program.assert_in_order(["Created Core", "Initial breakpoints", "value 42",
                             "Exiting with code 5"])
    # The breakpoint that the IDE set before the run is among the engine's initial ones.
    assert program.count(f"{app!r}: {{5: ") == 1
    # The launch chose pydevd's patchable frame class, without its frozen-modules warning.
    assert program.count("Debugger feature off") == 0
    assert "frozen modules" not in program.output
    ide.wait_disconnected()


def line_of(text, line):
    """The number of the line of `text` that reads `line`."""
    return text.splitlines().index(line) + 1


def test_a_program_under_the_debugger_hot_reloads_and_stops_in_its_new_code(debug, project):
    # A breakpoint in the file before the run: the module runs traced (modules without one run
    # untraced, for speed), and the IDE stops there when the program ends.
    text = looping_app(shown="1")
    ending = line_of(text, '    print("stopping", flush=True)')
    program = debug({"app.py": text}, breakpoints=[("app.py", ending)])
    app = program.path("app.py")
    program.wait_for("value 1")
    changed = looping_app(shown="2")
    write(project / "app.py", changed)
    program.wait_for("Hot reloaded file")
    program.wait_for("value 2")
    # A breakpoint set while the program runs is a change of the running debugger, and the
    # reloaded function stops at it.
    line = line_of(changed, "    return 2")
    breakpoint_id = program.set_breakpoint("app.py", line)
    stopped = program.ide.next_suspend()
    program.wait_for("Breakpoints changed")
    assert stopped.frames[0] == ("shown", app, line)
    assert [(f.name, f.file) for f in stopped.frames[1:]] == [("<module>", app)]
    program.remove_breakpoint("app.py", breakpoint_id)
    program.ide.resume(stopped.thread_id)
    (project / "stop").write_text("")
    ended = program.ide.next_suspend()
    assert ended.frames == [("<module>", app, ending)]
    program.ide.resume(ended.thread_id)
    assert program.finish() == 0, program.output
    program.wait_for("stopping")
    assert program.count("Debugger feature off") == 0


CALC = """\
def work(n):
    total = 0
    for i in range(n):
        total += i
    return total
"""

WAITING_APP = """\
import pathlib, time
import calc

if __name__ == "__main__":
    print("ready", flush=True)
    while not pathlib.Path("go").exists():
        time.sleep(0.02)
    print(f"result {calc.work(3)}", flush=True)
"""


@pytest.mark.parametrize("mode, body, result", [("ID", "total += i * 10", 30),
                                                 ("LINE", "total += i * 10", 30),
                                                 ("ID", "total += i", 3)],
                         ids=["ID", "LINE", "ID, only moved"])
def test_a_breakpoint_that_the_ide_moves_with_its_line_stops_the_reloaded_function(debug, project,
                                                                                  mode, body,
                                                                                  result):
    # A conditional breakpoint in a function that the script's main loop calls; an edit adds a
    # line above the function (and changes its body, or leaves it as it was), and the IDE moves
    # the breakpoint down with its line, as an editor does. The main module had no breakpoint:
    # it runs traced all the same.
    condition = "i == 2"
    program = debug({"app.py": WAITING_APP, "calc.py": CALC}, mode=mode,
                    breakpoints=[("calc.py", 4, {"condition": condition})])
    program.wait_for("ready")
    write(project / "calc.py", "OFFSET = 1\n" + CALC.replace("total += i", body))
    program.wait_for("Hot reloaded file")
    program.remove_breakpoint("calc.py", 1 if mode == "ID" else 4)
    program.set_breakpoint("calc.py", 5, condition=condition)
    program.wait_for("Breakpoints changed", count=2)
    (project / "go").write_text("")
    stopped = program.ide.next_suspend()
    assert stopped.frames[0] == ("work", program.path("calc.py"), 5)
    program.ide.resume(stopped.thread_id)
    assert program.finish() == 0, program.output
    program.wait_for(f"result {result}")
    # A function that only moved gets its new lines without an action line.
    assert (program.count("Update Function: calc.work") > 0) == (body != "total += i")
    # The log names the breakpoints' places, never their conditions.
    assert condition not in program.output


# The frame-reload headers are invisible to the program: its names and its stops are those of
# pydevd alone. Breakpoints on the lines of a class statement, a method's and a function's `def`
# and a body's first line.
INVISIBLE_APP = """\
import inspect
import sys


class Config:
    def __init__(self, **names):
        self.names = sorted(names)


def work(a, b=2, *rest, **options):
    total = a + b
    names = [sorted(locals()), sorted(vars()), sorted(sys._getframe().f_locals),
             sorted(inspect.currentframe().f_locals), inspect.getargvalues(sys._getframe())]
    return Config(**locals()).names, names


class Holder:
    kept = 1


if __name__ == "__main__":
    for _ in range(2):
        print(f"names {work(1)}", flush=True)
    print(f"holder {sorted(vars(Holder))} {sorted(n for n in globals() if n.startswith('__'))}",
          flush=True)
"""


def test_the_headers_change_neither_the_program_s_names_nor_where_and_how_often_it_stops(debug):
    lines = [line_of(INVISIBLE_APP, text) for text in (
        "class Config:", "    def __init__(self, **names):", "def work(a, b=2, *rest, **options):",
        "    total = a + b")]
    runs = []
    for plain in (True, False):
        program = debug({"app.py": INVISIBLE_APP}, plain=plain,
                        breakpoints=[("app.py", line) for line in lines])
        stops = [stop.frames for stop in program.stops_to_the_end()]
        assert program.finish() == 0, program.output
        printed = [line for line in program.output.splitlines()
                   if line.startswith(("names ", "holder "))]
        runs.append((stops, printed))
    (plain_stops, plain_printed), (stops, printed) = runs
    assert printed == plain_printed and len(printed) == 3
    assert stops == plain_stops
    # Every breakpoint's line was met: the def lines only where the definitions ran.
    assert {frame.line for frames in stops for frame in frames[:1]} == set(lines)
