"""The frame-reload handlers on real frames of injected code, without a debugger: the frame that
would be restarted calls its handler itself (through `restart`, a stand-in for the header's
restart branch), with its record entered into the frame manager by hand, and a debugger of the
test's own records the error breakpoint. The handlers run the new code with the frame's
arguments, module or class namespace, restore its mementos, and show and park new code that
fails. Each scenario runs in a fresh interpreter (the handlers live in the builtins)."""

import json
import textwrap

import pytest

from conftest import stand_in_scenario

# After the stand-in core's start.
PRELUDE = """
import builtins, json, pathlib, sys, threading
from tovarin.vessik.frames import FrameManager
from tovarin.vessik.frames.frame_handlers import MethodFrameHandler
from tovarin.vessik.frames.frame_records import FrameRecord
from tovarin.vessik.frames.mementos import Memento


class Debugger:
    # What the handlers ask of the debugger bridge, recorded.
    def __init__(self):
        self.calls, self.listed = [], []
    def cancel_wait(self):
        self.calls.append("cancel_wait")
    def add_breakpoint(self, bp):
        self.calls.append(["add", pathlib.Path(bp.file).name, bp.line, bp.func_name,
                           bp.condition, bp.expression, bp.hit_condition])
        self.listed.append(bp)
    def wait_for_hit(self, bp):
        self.calls.append("wait")
    def list_breakpoints(self):
        return list(self.listed)
    def remove_breakpoint(self, bp):
        self.calls.append("remove")
        self.listed.remove(bp)


class Kept(Memento):
    def restore(self):
        super().restore()
        events.append("restored")


debugger = Debugger()
manager = FrameManager(core=core, debugger=debugger, frame_restarter=core.frame_restarter)
core.frame_manager = manager
events, results = [], []


def restart(handler, *args):
    # The header's restart branch, called by the frame to restart: once, then a plain return.
    # EDIT (file, new text, how): the file changes first, and is reloaded (a function) or only
    # read again (a class or module body, which runs the new text itself).
    if results:
        return None
    frame = sys._getframe(1)
    module = core.record(frame.f_code.co_filename.rsplit("/", 1)[-1])
    manager.records[frame] = FrameRecord(module=module, py_obj=frame, frame_manager=manager,
                                         thread_id=threading.get_ident(), line=frame.f_lineno)
    if EDIT:
        name, text, how = EDIT
        core.edit(name, text)
        if how == "reload":
            core.reload(name)
        elif how == "preprocess":
            module.preprocess()
        else:  # the name is gone from the live module
            delattr(module.py_obj, how)
    results.append(None)
    result = handler(*args)
    results[0] = result
    return result


builtins.restart = restart
"""


@pytest.fixture
def run(tmp_path):
    """Runs `code` after the prelude in a fresh interpreter under the stand-in core with a frame
    restarter, with `files` in the project; the last line of its output that reads as JSON, and
    the completed process."""
    scenario = stand_in_scenario(tmp_path, "kinds=(), frames=True")
    home = tmp_path / "home"
    home.mkdir()

    def run_code(code, files):
        result = scenario.process(PRELUDE + textwrap.dedent(code), files, env={"HOME": str(home)})
        reported = [line for line in result.stdout.splitlines() if line.startswith(("[", '"'))]
        return json.loads(reported[-1]), result

    return run_code


CALC = """\
def f(a, b, *rest, k=1):
    total = a + b + k
    return restart(__method_frame_reload_handler__, [a, b, *rest], {"k": k}, MEMENTOS)


def g(a):
    return restart(__function_frame_reload_handler__, f, [a, a], {}, [])
"""

HANDLER_CALL = "restart(__method_frame_reload_handler__"
EDITED = CALC.replace(HANDLER_CALL, "('new', a, b, rest, k, total) or " + HANDLER_CALL)


@pytest.mark.parametrize("edit", [None, ("calc.py", EDITED, "reload")],
                         ids=["unchanged", "edited"])
def test_the_method_handler_runs_the_live_function_with_the_frames_arguments(run, edit):
    got, _ = run(f"""
        builtins.MEMENTOS = [Kept()]
        builtins.EDIT = {edit!r}
        import calc
        calc.f(1, 2, 3, k=4)
        frame = next(iter(manager.records))
        report([results[0].ret, results[0].error,
                frame.f_locals.get("__qm_mode__"), events,
                messages.texts().count("Restoring memento")])
        """, {"calc.py": CALC})
    if edit:
        # The new code ran, with the frame's current arguments.
        assert got[0] == ["new", 1, 2, [3], 4, 7]
    else:
        # Unchanged: the function ran again (its own restart returned None the second time).
        assert got[0] is None
    assert got[1:] == [None, "Stale", ["restored"], 1]


def test_the_function_handler_runs_the_given_function(run):
    got, _ = run("""
        builtins.MEMENTOS, builtins.EDIT = [], None
        import calc
        calc.g(5)
        frame = next(iter(manager.records))
        report([results[0].ret, frame.f_locals.get("__qm_mode__")])
        """, {"calc.py": CALC})
    # f(5, 5) ran; g's frame is not marked stale.
    assert got == [None, None]


def test_new_code_that_fails_is_shown_and_parked_under_an_error_breakpoint(run):
    failing = CALC.replace(HANDLER_CALL, "1 / 0 or " + HANDLER_CALL)
    got, result = run(f"""
        builtins.MEMENTOS = []
        builtins.EDIT = ("calc.py", {failing!r}, "reload")
        import calc
        calc.f(1, 2)
        for thread in threading.enumerate():
            if thread.name == "tovarin error breakpoint":
                thread.join(120)
        report([type(results[0].error).__name__, results[0].ret, debugger.calls,
                [t for t in messages.texts() if "error breakpoint" in t or "Exception" in t]])
        """, {"calc.py": CALC})
    assert got == ["ZeroDivisionError", None,
                   ["cancel_wait", ["add", "calc.py", 1, "f", "True", "", "True"], "wait",
                    "remove"],
                   ["Exception during executing new frame code.", "Adding error breakpoint",
                    "Deleting error breakpoint"]]
    # The user sees the traceback of the new code and the notice (plain: no terminal here).
    assert "\nTraceback (most recent call last):" in "\n" + result.stderr and "1 / 0" in result.stderr
    assert "the new code raised the exception above" in result.stderr


def test_a_function_that_the_module_no_longer_holds_fails_the_handler(run):
    got, result = run(f"""
        from tovarin.vessik.diagnostics.errors import GuardedFailure
        builtins.MEMENTOS = []
        builtins.EDIT = ("calc.py", {CALC!r}, "f")
        import calc
        try:
            calc.f(1, 2)
            outcome = "returned"
        except GuardedFailure:
            outcome = "GuardedFailure"
        report([outcome, messages.texts("ERROR")])
        """, {"calc.py": CALC})
    assert got == ["GuardedFailure", ["Could not retrieve method from module.", "Vessik Error"]]


def test_a_handler_called_from_no_recorded_frame_fails(run):
    got, _ = run("""
        from tovarin.vessik.diagnostics.errors import GuardedFailure
        builtins.EDIT = None
        try:
            MethodFrameHandler([], {}, [])
        except GuardedFailure as failure:
            report(str(failure))
        """, {})
    assert got == "Cannot retrieve current frame"


CLASSES = """\
class Base:
    def who(self):
        return "base"


class Child(Base):
    label = "one"
    removed = "old"

    def who(self):
        return super().who() + " " + self.label

    ns = restart(__class_frame_reload_handler__, [])
    if ns is not None:
        locals().update(ns.ret)
"""

NEW_CLASSES = CLASSES.replace('"one"', '"two"').replace('    removed = "old"\n', "")


def test_the_class_handler_runs_the_new_body_whose_methods_find_their_class(run):
    got, _ = run(f"""
        builtins.EDIT = ("classes.py", {NEW_CLASSES!r}, "preprocess")
        import classes
        frame = next(iter(manager.records))
        report([classes.Child().who(), classes.Child.removed,
                "__qm_class_cell__" in vars(classes.Child), frame.f_locals.get("__qm_mode__")])
        """, {"classes.py": CLASSES})
    # The new body's names win, a name that only the old body set stays, and the new methods'
    # super() finds the class that the old statement made.
    assert got == ["base two", "old", False, "Stale"]


BODY = """\
import sys
VALUE = "old"
result = restart(__module_frame_reload_handler__, [])
if result is not None:
    print("restarted", result.ret is sys.modules[__name__] if result.ret else None,
          result.ret is not None and result.ret.__dict__ is globals(), repr(result.error),
          flush=True)
    raise __ReturnFromModule__
"""


@pytest.mark.parametrize("new_value, printed, value", [
    ('"new"', "restarted True True None", "new"),
    ("1 / 0", "restarted None False ZeroDivisionError('division by zero')", "old")],
    ids=["new text", "new text that fails"])
def test_the_module_handler_runs_the_new_text_in_the_live_module(run, new_value, printed,
                                                                 value):
    new_body = BODY.replace('"old"', new_value)
    got, result = run(f"""
        builtins.EDIT = ("body.py", {new_body!r}, "preprocess")
        import body
        record = core.record("body.py")
        report([body.VALUE, record.py_obj is sys.modules["body"] is body])
        """, {"body.py": BODY})
    assert printed in result.stdout
    # One module object throughout: the record, the import system and the importer hold it.
    assert got == [value, True]


def test_a_module_header_given_no_module_leaves_the_old_body_without_merging(run):
    got, _ = run("""
        import ast
        from tovarin.vessik.diagnostics.errors import ReturnFromModule
        from tovarin.vessik.frames import FrameRestarter
        from tovarin.vessik.frames.frame_handlers import FrameReloadResult
        builtins.__module_frame_reload_handler__ = lambda mementos: FrameReloadResult(None)
        code = compile(FrameRestarter.inject_tree(ast.parse("after = True")), "m.py", "exec")
        namespace = {"__qm_mode__": "Restart", "__mementos__": []}
        try:
            exec(code, namespace)
            outcome = "ran on"
        except ReturnFromModule:
            outcome = "left"
        report([outcome, "after" in namespace])
        """, {})
    assert got == ["left", False]


def test_the_watch_of_an_error_breakpoint_ends_when_the_program_exits(run):
    failing = CALC.replace(HANDLER_CALL, "1 / 0 or " + HANDLER_CALL)
    # Its wait would last two minutes, longer than the interpreter may take to end.
    _, result = run(f"""
        import time

        class Waiting(Debugger):
            waiting = cancelled = False
            def cancel_wait(self):
                self.cancelled = self.waiting
                while self.waiting:
                    time.sleep(0.01)
            def wait_for_hit(self, bp):
                self.waiting = True
                end = time.monotonic() + 120
                while not self.cancelled and time.monotonic() < end:
                    time.sleep(0.02)
                print("watch", "cancelled" if self.cancelled else "timed out", flush=True)
                self.waiting = False

        manager.debugger = Waiting()
        builtins.MEMENTOS = []
        builtins.EDIT = ("calc.py", {failing!r}, "reload")
        import calc
        calc.f(1, 2)
        report("failed")
        """, {"calc.py": CALC})
    assert result.stdout.splitlines()[-1] == "watch cancelled"


def test_importing_the_engine_binds_the_handlers_and_nothing_of_a_restarter(run_python):
    result = run_python("""
        import builtins, json
        from tovarin.vessik.frames import *
        from tovarin.vessik.frames import frame_handlers as fh
        from tovarin.vessik.diagnostics.errors import ReturnFromModule
        names = sorted(name for name in dir() if not name.startswith("_") and name not in
                       ("builtins", "json", "fh", "ReturnFromModule"))
        bound = [builtins.__method_frame_reload_handler__ is fh.MethodFrameHandler,
                 builtins.__function_frame_reload_handler__ is fh.FunctionFrameHandler,
                 builtins.__module_frame_reload_handler__ is fh.ModuleFrameHandler,
                 builtins.__class_frame_reload_handler__ is fh.ClassFrameHandler,
                 builtins.__ReturnFromModule__ is ReturnFromModule,
                 builtins.__qm_sleep__ is fh.sleep_parked_frame,
                 hasattr(builtins, "__create_function_mementos__"),
                 hasattr(builtins, "__qm_sys__")]
        try:
            hash(FrameManager(core=None, debugger=None, frame_restarter=None))
            hashable = True
        except TypeError:
            hashable = False
        print(json.dumps([names, bound, hashable, fh.find_calling_frame(),
                          fh.sleep_parked_frame(),
                          [issubclass(h, fh.FrameHandlerBase) for h in (
                              fh.MethodFrameHandler, fh.FunctionFrameHandler,
                              fh.ModuleFrameHandler, fh.ClassFrameHandler)]]))
        """)
    assert result.returncode == 0, result.stderr
    names, bound, hashable, calling, slept, bases = json.loads(result.stdout)
    assert names == ["FrameManager", "FrameRestarter", "InjectedCodeTree", "UpdateFrameStep"]
    assert bound == [True] * 6 + [False, False]
    assert (hashable, calling, slept, bases) == (False, None, None, [True] * 4)
