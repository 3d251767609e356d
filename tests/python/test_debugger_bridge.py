"""The debugger bridge against the real pydevd: breakpoint records, listing and snapshots, the
engine's own breakpoints and waits, thread commands, the stack that the IDE is shown, the
breakpoint-change log and the frame-exit listeners.

Each scenario that attaches pydevd runs in a fresh interpreter (pydevd's global state cannot be
reset) with the fake IDE of fake_ide.py; the record tests need no debugger."""

import json
import os
import pathlib
import textwrap
import types

import pytest

from tovarin.vessik.debugger import bridge as bridge_module
from tovarin.vessik.debugger.bridge import BreakpointRecord, DebuggerBase

TESTS_DIR = str(pathlib.Path(__file__).parent)

PRELUDE = """
import json, logging, os, pathlib, sys, threading, time
sys.path.insert(0, {tests_dir!r})
from fake_ide import attach, wait_until, breakpoint_table
from tovarin.vessik.debugger.bridge import BreakpointRecord, BreakpointNotFound, DebuggerBridge
from engine_stand_in import Messages

log = Messages()

def logged(message):  # the data of the engine's log records with this message
    return [r.data for r in log.records if r.getMessage() == message]
MODE = {mode!r}

def report(value):
    print(json.dumps(value, default=repr))

def fields(r):
    return [r.line, r.func_name, r.condition, r.expression, r.hit_condition, r.is_logpoint,
            r.suspend_policy]
"""

# A pure-Python trace dispatch, as the engine asks for when it starts the backend itself.
DEBUG_ENV = {"PYDEVD_USE_CYTHON": "NO", "PYDEVD_DISABLE_FILE_VALIDATION": "1"}

APP = """\
def work(n):
    total = 0
    for i in range(n):
        total += i
    return total


def outer(n):
    return work(n) + 1
"""


@pytest.fixture
def scenario(run_python, tmp_path):
    """Runs `code` (after the prelude and the `support` code) in a fresh interpreter in the
    project directory, which holds `files` (app.py by default); returns the last line of its
    output read as JSON."""
    root = tmp_path / "project"
    root.mkdir()

    def run(code, files=None, mode="ID", env=None, support=""):
        for name, text in (files if files is not None else {"app.py": APP}).items():
            path = root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(textwrap.dedent(text))
        prelude = PRELUDE.format(tests_dir=TESTS_DIR, mode=mode)
        result = run_python(prelude + support + textwrap.dedent(code), env={**DEBUG_ENV, **(env or {})},
                            cwd=str(root), timeout=120)
        assert result.returncode == 0, result.stdout + result.stderr
        return json.loads(result.stdout.strip().splitlines()[-1])

    run.root = root
    return run


# --- Records --------------------------------------------------------------------------------

@pytest.fixture
def linked(tmp_path):
    """A project directory and a symbolic link to it: (real file, the same file through the
    link)."""
    real = tmp_path / "real"
    real.mkdir()
    (real / "app.py").write_text("x = 1\n")
    (tmp_path / "link").symlink_to(real)
    return real / "app.py", tmp_path / "link" / "app.py"


def record(file, line=3, **fields):
    return BreakpointRecord(file=pathlib.Path(file), line=line, func_name="work", **fields)


def test_records_are_equal_by_real_file_and_line_only(linked):
    real, through_link = linked
    base = record(real)
    same = [record(real, condition="x > 1", expression="x", hit_condition="@HIT@ > 2",
                   is_logpoint=True, suspend_policy="ALL"),
            BreakpointRecord(file=str(real), line=3, func_name="other"),
            record(through_link)]
    other = [record(real, line=4), record(real.with_name("other.py")),
             3, "app.py", None, (real, 3)]
    assert all(base == r and not base != r for r in same)
    assert not any(base == r for r in other)
    assert all(base != r for r in other)
    with pytest.raises(TypeError):
        hash(base)


def test_a_record_defaults_and_log_data():
    got = BreakpointRecord(file=pathlib.Path("/srv/shop/cart.py"), line=7, func_name="Cart.add")
    assert (got.condition, got.expression, got.hit_condition, got.is_logpoint,
            got.suspend_policy) == (None, None, None, False, "THREAD")
    data = got.log_data()
    assert list(data) == ["file", "line", "func_name"]
    assert data["line"] == 7
    assert "cart" not in data["file"] and data["file"].endswith(".py")
    # The function name is shown part by part.
    assert data["func_name"].count(".") == 1 and "Cart" not in data["func_name"]


def fake_debugger(table):
    return types.SimpleNamespace(breakpoints=table)


def test_find_returns_the_breakpoint_of_the_records_file_on_its_line(linked, tmp_path):
    real, through_link = linked
    elsewhere = str(tmp_path / "elsewhere.py")
    table = {elsewhere: {3: "elsewhere:3"}, str(real): {2: "app:2", 3: "app:3"}}
    assert record(real).find(debugger=fake_debugger(table)) == "app:3"
    assert record(through_link).find(debugger=fake_debugger(table)) == "app:3"
    assert record(elsewhere).find(debugger=fake_debugger(table)) == "elsewhere:3"


@pytest.mark.parametrize("table", [{}, {"/x/app.py": {}}, {"/x/app.py": {4: "bp"}},
                                   {"/x/APP.py": {3: "bp"}}])
def test_find_without_a_match_names_the_file_and_line(table):
    with pytest.raises(bridge_module.BreakpointNotFound) as raised:
        record("/x/app.py").find(debugger=fake_debugger(table))
    assert str(raised.value) == "Can't find breakpoint (file:/x/app.py, line:3)"
    assert type(raised.value).__mro__[1] is Exception


def test_the_hooks_record_is_shared_and_the_base_cannot_run_to_a_line():
    first, second = DebuggerBase(), DebuggerBase()
    assert first.hooks is second.hooks
    assert isinstance(first.hooks, DebuggerBase.Hooks)
    assert DebuggerBase.Hooks.__qualname__ == "DebuggerBase.Hooks"
    with pytest.raises(TypeError):
        DebuggerBase(hooks=DebuggerBase.Hooks())
    with pytest.raises(NotImplementedError):
        first.run_and_break_in_line(1, 2, None)
    assert bridge_module.__all__ == ["BreakpointRecord", "DebuggerBase"]


# --- Breakpoint commands --------------------------------------------------------------------

@pytest.mark.parametrize("mode", ["ID", "LINE"])
def test_the_engines_breakpoints_leave_the_users_alone(scenario, mode):
    got = scenario("""
        ide = attach(MODE)
        import app
        path = pathlib.Path(app.__file__)
        real = os.path.realpath(path)
        bridge = DebuggerBridge()
        ide.set_breakpoint(path, 3, breakpoint_id=7, condition="n > 1")
        user = wait_until(lambda: breakpoint_table().get(real, {}).get(3))

        # A temporary breakpoint on the user's line stands in front of it, then goes away.
        temporary = BreakpointRecord(file=path, line=3, func_name="work", condition="True",
                                     expression="", hit_condition="True")
        bridge.add_breakpoint(temporary)
        bridge.add_breakpoint(temporary)
        ours = breakpoint_table()[real][3]
        bridge.remove_breakpoint(temporary)
        by_id = bridge.global_debugger.file_to_id_to_line_breakpoint[real]
        kept = breakpoint_table()[real][3] is user and list(by_id.values()) == [user]

        # The user's breakpoint is removed by its own id.
        bridge.remove_breakpoint(BreakpointRecord(file=path, line=3, func_name="work"))
        user_gone = (breakpoint_table().get(real) == {} and
                     bridge.global_debugger.api_received_breakpoints == {})
        report([ours.breakpoint_id < 0, ours.condition, ours.hit_condition, user.condition,
                kept, user_gone])
    """, mode=mode)
    assert got == [True, "True", "True", "n > 1", True, True]


def test_texts_and_flags_reach_the_backend_unchanged_and_survive_removing_all(scenario):
    got = scenario("""
        ide = attach(MODE)
        import app
        path = pathlib.Path(app.__file__)
        bridge = DebuggerBridge()
        log_point = BreakpointRecord(file=path, line=4, func_name="work",
                                     condition="n >\\t1\\nand True", expression="'i=%s' % i",
                                     hit_condition="@HIT@ >= 2", is_logpoint=True,
                                     suspend_policy="ALL")
        plain = BreakpointRecord(file=path, line=2, func_name="work")
        bridge.add_breakpoints([log_point, plain])
        listed = bridge.list_breakpoints()
        removed = bridge.remove_all_breakpoints()
        empty = bridge.list_breakpoints()
        bridge.add_breakpoints(removed)
        again = bridge.list_breakpoints()
        bridge.remove_breakpoint(BreakpointRecord(file=path, line=9, func_name="outer"))
        report([[str(r.file) == os.path.realpath(path) for r in listed],
                [fields(r) for r in listed], [fields(r) for r in removed], empty,
                [fields(r) for r in again], len(bridge.list_breakpoints())])
    """)
    log_point = [4, "work", "n >\t1\nand True", "'i=%s' % i", "@HIT@ >= 2", True, "ALL"]
    plain = [2, "work", None, None, None, False, "THREAD"]
    assert got == [[True, True], [log_point, plain], [log_point, plain], [],
                   [log_point, plain], 2]


def test_a_breakpoint_that_the_backend_cannot_place_is_not_left_half_made(scenario):
    got = scenario("""
        ide = attach(MODE)
        bridge = DebuggerBridge()
        missing = BreakpointRecord(file=pathlib.Path("missing.py").absolute(), line=1,
                                   func_name="f")
        try:
            bridge.add_breakpoint(missing)
        except BreakpointNotFound as error:
            message = str(error)
        py_db = bridge.global_debugger
        report([message, py_db.api_received_breakpoints, bridge.list_breakpoints()])
    """)
    assert got[0].startswith("Can't find breakpoint (file:") and got[0].endswith(
        "missing.py, line:1)")
    assert got[1:] == [{}, []]


def test_removing_all_ends_when_a_breakpoint_stays(scenario):
    got = scenario("""
        ide = attach(MODE)
        import app
        class Stubborn(DebuggerBridge):
            def remove_breakpoint(self, record):
                pass
        bridge = Stubborn()
        bridge.add_breakpoint(BreakpointRecord(file=pathlib.Path(app.__file__), line=2,
                                               func_name="work"))
        report([bridge.remove_all_breakpoints(), len(bridge.list_breakpoints())])
    """)
    assert got == [[], 1]


# --- Waiting for hits -----------------------------------------------------------------------

# Counts the wait's polls: its lookups of the breakpoint and its sleeps on this thread (the
# sleeps return at once).
COUNTED_WAIT = """
import time as time_module
me = threading.get_ident()
counts = {"find": 0, "sleep": 0}
real_sleep = time_module.sleep

def counting_sleep(seconds):
    if threading.get_ident() == me:
        counts["sleep"] += 1
    else:
        real_sleep(seconds)

class Counted(BreakpointRecord):
    def find(self, debugger):
        counts["find"] += 1
        return super().find(debugger)

def counted_wait(bridge, record):
    counts.update(find=0, sleep=0)
    time_module.sleep = counting_sleep
    try:
        bridge.wait_for_hit(record)
    finally:
        time_module.sleep = real_sleep
    return [counts["find"], counts["sleep"], bridge.waiting_for_hit, bridge.cancel_requested]
"""


def test_a_wait_polls_for_about_five_seconds_and_ends_at_the_first_hit(scenario):
    got = scenario(support=COUNTED_WAIT, code="""
        ide = attach(MODE)
        import app
        path = pathlib.Path(app.__file__)
        bridge = DebuggerBridge()
        target = Counted(file=path, line=4, func_name="work", condition="True",
                         hit_condition="True")
        absent = counted_wait(bridge, target)
        bridge.add_breakpoint(target)
        never_hit = counted_wait(bridge, target)
        worker = threading.Thread(target=app.work, args=(1,))
        worker.start()
        ide.resume(ide.next_suspend().thread_id)
        worker.join(30)
        hit_count = target.find(bridge.global_debugger)._hit_count
        after_hit = counted_wait(bridge, target)
        report([absent, never_hit, hit_count, after_hit])
    """)
    assert got == [[51, 0, False, False], [51, 51, False, False], 1, [1, 0, False, False]]


def test_cancel_ends_a_running_wait_and_a_failed_wait_leaves_nothing_to_cancel(scenario):
    got = scenario("""
        ide = attach(MODE)
        import app
        bridge = DebuggerBridge()
        bridge.cancel_wait()
        idle = [bridge.waiting_for_hit, bridge.cancel_requested]

        never = BreakpointRecord(file=pathlib.Path(app.__file__), line=4, func_name="work")
        bridge.add_breakpoint(never)
        waiter = threading.Thread(target=bridge.wait_for_hit, args=(never,))
        waiter.start()
        wait_until(lambda: bridge.waiting_for_hit)
        bridge.cancel_wait()
        cancelled = [bridge.waiting_for_hit, bridge.cancel_requested]
        waiter.join(10)

        class Broken(BreakpointRecord):
            def find(self, debugger):
                raise LookupError("lookup failed")
        try:
            bridge.wait_for_hit(Broken(file=never.file, line=4, func_name="work"))
        except LookupError as error:
            failed = str(error)
        after_failure = [bridge.waiting_for_hit, bridge.cancel_requested]
        bridge.cancel_wait()
        report([idle, cancelled, waiter.is_alive(), failed, after_failure])
    """)
    assert got == [[False, False], [False, False], False, "lookup failed", [False, False]]


# --- Running a thread to a line, thread commands --------------------------------------------

# The stand-in core of the module-update tests: user modules get records with their symbols.
STAND_IN = """
from engine_stand_in import start as start_core
core, core_messages = start_core(os.getcwd(), kinds=())
"""


@pytest.mark.parametrize("mode", ["ID", "LINE"])
def test_a_thread_runs_on_to_the_line_and_stops_there(scenario, mode):
    got = scenario(support=STAND_IN, mode=mode, code="""
        ide = attach(MODE)
        bridge = DebuggerBridge()
        core.debugger = bridge
        import app
        path = pathlib.Path(app.__file__)
        real = os.path.realpath(path)
        work = core.record("app.py").symbol.lookup("work")
        ide.set_breakpoint(path, 4, breakpoint_id=1)
        wait_until(lambda: breakpoint_table().get(real))
        worker = threading.Thread(target=app.outer, args=(3,))
        worker.start()
        stops = [ide.next_suspend()]
        # The user's breakpoint lies on the way to the line: the thread only runs on.
        bridge.run_and_break_in_line(5, worker.ident, work)
        placed = sorted(breakpoint_table()[real])
        stops.append(ide.next_suspend())
        ide.remove_breakpoint(path, 1 if MODE == "ID" else 4)
        wait_until(lambda: not breakpoint_table().get(real))
        # Nothing on the way: a breakpoint of the engine's stops it, then goes away.
        bridge.run_and_break_in_line(5, worker.ident, work)
        stops.append(ide.next_suspend())
        left = breakpoint_table().get(real)
        bridge.step_return_thread(worker.ident)
        stops.append(ide.next_suspend())
        bridge.resume_thread(worker.ident)
        worker.join(30)
        report([[[s.frames[0].name, s.frames[0].line, s.stop_reason] for s in stops], placed,
                left, worker.is_alive(), logged("Run and break in line"),
                worker.ident, work.span.body_start])
    """)
    stops, placed, left, alive, logged, ident, body_start = got
    assert stops == [["work", 4, "111"], ["work", 4, "111"], ["work", 5, "111"],
                     ["outer", 9, "109"]]
    assert (placed, left, alive, body_start) == ([4], {}, False, 2)
    assert logged == [{"line": 5, "thread_id": ident}] * 2


def test_a_thread_that_the_backend_does_not_list_is_refused(scenario):
    got = scenario(support=STAND_IN, code="""
        ide = attach(MODE)
        bridge = DebuggerBridge()
        import app
        real = os.path.realpath(app.__file__)
        work = core.record("app.py").symbol.lookup("work")
        # pydevd hides its own threads from threading.enumerate.
        own = next(t for t in list(threading._active.values())
                   if getattr(t, "is_pydev_daemon_thread", False) and t.name != "fake-ide")
        refused = []
        for call in [lambda: bridge.resume_thread(4242), lambda: bridge.step_return_thread(4242),
                     lambda: bridge.resume_thread(own.ident),
                     lambda: bridge.run_and_break_in_line(5, 4242, work)]:
            try:
                call()
            except RuntimeError as error:
                refused.append(str(error))
        report([refused, breakpoint_table().get(real), own.ident])
    """)
    refused, left, own = got
    assert refused == ["Can't find thread with id 4242"] * 2 + [
        f"Can't find thread with id {own}", "Can't find thread with id 4242"]
    assert left == {}


# --- The stack that the IDE is shown --------------------------------------------------------

STACK_FILES = {
    "app.py": """\
        def target():
            return 1


        def outer(call):
            return call()


        def restarting(call):
            __qm_mode__ = "Restart"
            return call()


        def with_backend(call):
            pydevd = None
            return call()


        def _call_with_frames_removed(call):
            return call()


        def runner(path):
            with open(path) as file:
                code = compile(file.read(), path, "exec")
            exec(code, {"__name__": "script"})
        """,
    "first.py": "from app import target; target()\n",
    "script.py": "from app import target\ntarget()\n",
    "outer_script.py": "import os; exec(compile(open('script.py').read(), "
                       "os.path.abspath('script.py'), 'exec'), {})\n",
}


def test_the_ides_stack_shows_the_users_frames_only(scenario):
    got = scenario(files=STACK_FILES, code="""
        import functools, importlib
        from tovarin.vessik.support.runtime_utils import package_dir
        ide = attach(MODE)
        bridge = DebuggerBridge()
        import app
        ide.set_breakpoint(app.__file__, 2, breakpoint_id=1)
        wait_until(lambda: breakpoint_table())

        shims = {}
        engine_file = os.path.join(str(package_dir()), "launcher_shim.py")
        exec(compile("def engine_call(call):\\n    return call()\\n", engine_file, "exec"), shims)
        exec(compile("exec_call = lambda call: call()\\n", "<string>", "exec"), shims)

        def stack_of(target, *args):
            worker = threading.Thread(target=target, args=args)
            worker.start()
            stop = ide.next_suspend()
            ide.resume(stop.thread_id)
            worker.join(30)
            return [[f.name, os.path.basename(f.file), f.line] for f in stop.frames]

        P = functools.partial
        hidden_between = P(app.outer, P(shims["engine_call"], P(app.restarting, P(
            app.with_backend, P(app._call_with_frames_removed, P(shims["exec_call"],
                                                                 app.target))))))
        report([stack_of(hidden_between),
                stack_of(importlib.import_module, "first"),
                stack_of(app.runner, os.path.abspath("script.py")),
                stack_of(app.runner, os.path.abspath("outer_script.py"))])
    """)
    between, imported, run_script, nested_scripts = got
    assert [frame[:2] for frame in between] == [
        ["target", "app.py"], ["outer", "app.py"], ["run", "threading.py"],
        ["_bootstrap_inner", "threading.py"], ["_bootstrap", "threading.py"]]
    # A module body run by a function ends the stack; one run by a module body does not.
    assert imported == [["target", "app.py", 2], ["<module>", "first.py", 1]]
    assert run_script == [["target", "app.py", 2], ["<module>", "script.py", 2]]
    assert nested_scripts == [["target", "app.py", 2], ["<module>", "script.py", 2],
                              ["<module>", "outer_script.py", 1]]


@pytest.mark.parametrize("debug", [False, True])
def test_the_stack_filter_is_off_with_the_debug_switch(scenario, debug):
    got = scenario(f"""
        from tovarin.vessik.diagnostics import test_switches
        test_switches._set(debug={debug})
        import pydevd
        from _pydevd_bundle.pydevd_net_command_factory_xml import NetCommandFactory
        before = NetCommandFactory._iter_visible_frames_info
        DebuggerBridge()
        report(NetCommandFactory._iter_visible_frames_info is before)
    """)
    assert got is debug


# --- The breakpoint-change log --------------------------------------------------------------

@pytest.mark.parametrize("verbose", ["True", "False"])
def test_changed_breakpoints_are_logged_without_their_texts_when_verbose(scenario, verbose):
    got = scenario(env={"QM_VERBOSE": verbose}, code="""
        ide = attach(MODE)
        import app
        bridge = DebuggerBridge()
        ide.set_breakpoint(app.__file__, 3, breakpoint_id=1, condition="secret_count > 1",
                           expression="secret_value")
        wait_until(lambda: bridge.last_breakpoints)
        changed = logged("Breakpoints changed")
        py_db = bridge.global_debugger
        py_db.on_breakpoints_changed()
        bridge.record_initial_breakpoints()
        report([changed, logged("Breakpoints changed") == changed,
                log.texts().count("Initial breakpoints"),
                [str(r.data) for r in log.records if "secret" in str(r.data) + r.getMessage()],
                list(bridge.last_breakpoints) == [os.path.realpath(app.__file__)]])
    """)
    changed, unchanged, initial, leaked, remembered = got
    assert (unchanged, initial, leaked, remembered) == (True, 0, [], True)
    if verbose == "False":
        assert changed == []
        return
    ((shown,),) = changed
    assert shown.endswith(".py") and "app" not in shown
    ((line, entry),) = changed[0][shown].items()
    assert line == "3"
    assert entry["condition"] is True and entry["expression"] is True
    assert entry["hit_condition"] is False and entry["func_name"] != "None"


def test_breakpoints_set_before_the_bridge_are_its_initial_ones(scenario):
    got = scenario("""
        ide = attach(MODE)
        import app
        ide.set_breakpoint(app.__file__, 3, breakpoint_id=1)
        wait_until(lambda: breakpoint_table())
        bridge = DebuggerBridge()
        bridge.record_initial_breakpoints()
        initial = logged("Initial breakpoints")
        report([sorted(map(str, bridge.initial_breakpoint_files)) ==
                [os.path.realpath(app.__file__)], len(initial),
                [list(lines) for lines in initial[0].values()]])
    """)
    assert got == [True, 1, [[3]]]


def test_a_bridge_without_a_debugger_session(scenario):
    got = scenario("""
        import pydevd
        from _pydev_bundle import pydev_log
        first, second = DebuggerBridge(), DebuggerBridge()
        heard = []
        first.hooks.frame_exit_listeners.append(heard.append)
        first.record_initial_breakpoints()
        try:
            first.list_breakpoints()
        except AttributeError:
            refused = True
        # The backend's own error output is off, whatever it is called with.
        silenced = [pydev_log.error("failed %s", 1, extra=2), pydev_log.warn("w"),
                    pydev_log.error_once("e", 3), pydev_log.error is pydev_log.exception]
        report([first.global_debugger, sorted(first.initial_breakpoint_files),
                sorted(first.breakpoint_files()),
                second.hooks is first.hooks,
                second.hooks.frame_exit_listeners == [heard.append],
                log.texts(), refused, silenced])
    """)
    assert got == [None, [], [], True, True, [], True, [None, None, None, False]]


# --- Frame-exit listeners -------------------------------------------------------------------

LISTENED = """\
def plain():
    x = 1
    return x


def caught():
    try:
        raise ValueError
    except ValueError:
        pass
    return 2


def gen():
    yield 1
    yield 2


def closed():
    yield 1
    yield 2


def stop_here():
    return 3
"""

# pydevd traces a frame only while its function holds a breakpoint: these never stop.
TRACED = """
ide = attach(MODE)
bridge = DebuggerBridge()
import app
real = os.path.realpath(app.__file__)
for line in (2, 8, 15, 20):
    ide.set_breakpoint(app.__file__, line, breakpoint_id=line, condition="False")
wait_until(lambda: len(breakpoint_table().get(real, {})) == 4)
ended = []
def listener(frame):
    # Only the program's frames: the test's own (the IDE's calls) may be traced too.
    if os.path.realpath(frame.f_code.co_filename) == real:
        ended.append(frame.f_code.co_name)
"""


def test_listeners_hear_of_each_frame_that_ends_once(scenario):
    got = scenario(files={"app.py": LISTENED}, support=TRACED, code="""
        bridge.hooks.frame_exit_listeners.append(listener)
        app.plain()
        plain = list(ended)
        app.caught()
        generated = list(app.gen())
        paused = app.closed()
        next(paused)
        before_close = list(ended)
        paused.close()
        report([plain, before_close, ended, generated])
    """)
    assert got == [["plain"], ["plain", "caught", "gen"], ["plain", "caught", "gen", "closed"],
                   [1, 2]]


def test_a_failing_listener_is_logged_and_the_debugger_goes_on(scenario):
    got = scenario(files={"app.py": LISTENED}, support=TRACED, code="""
        def failing(frame):
            raise LookupError("listener failed")
        bridge.hooks.frame_exit_listeners[:] = [failing, listener]
        app.plain()
        ide.set_breakpoint(app.__file__, 25, breakpoint_id=25)
        wait_until(lambda: 25 in breakpoint_table()[real])
        worker = threading.Thread(target=app.stop_here)
        worker.start()
        stop = ide.next_suspend()
        ide.resume(stop.thread_id)
        worker.join(30)
        app.plain()
        failures = [r for r in log.records if r.getMessage() == "A frame-exit listener failed"]
        report([ended, stop.frames[0].name, len(failures), r.levelname,
                "listener failed" in failures[0].data["traceback"]])
    """.replace(" r.levelname", " failures[0].levelname"))
    assert got == [["plain", "stop_here", "plain"], "stop_here", 3, "ERROR", True]


def test_with_the_cython_speed_ups_only_the_frame_exit_listeners_are_off(scenario):
    got = scenario(support=STAND_IN, env={"PYDEVD_USE_CYTHON": None}, code="""
        ide = attach(MODE)
        from _pydevd_bundle.pydevd_trace_dispatch import USING_CYTHON
        bridge = DebuggerBridge()
        DebuggerBridge()
        heard = []
        bridge.hooks.frame_exit_listeners.append(heard.append)
        import app
        path = pathlib.Path(app.__file__)
        work = core.record("app.py").symbol.lookup("work")
        ide.set_breakpoint(path, 4, breakpoint_id=1)
        wait_until(lambda: breakpoint_table())
        worker = threading.Thread(target=app.outer, args=(3,))
        worker.start()
        stops = [ide.next_suspend()]
        ide.remove_breakpoint(path, 1)
        wait_until(lambda: not breakpoint_table().get(os.path.realpath(path)))
        bridge.run_and_break_in_line(5, worker.ident, work)
        stops.append(ide.next_suspend())
        bridge.resume_thread(worker.ident)
        worker.join(30)
        warnings = [r for r in log.records if r.levelname == "WARNING"]
        report([USING_CYTHON, [[f.name, f.line] for s in stops for f in s.frames[:2]],
                [w.getMessage() for w in warnings], [w.data for w in warnings], heard])
    """)
    cython, frames, warnings, data, heard = got
    assert cython is True
    assert frames == [["work", 4], ["outer", 9], ["work", 5], ["outer", 9]]
    assert warnings == ["Debugger feature off: the frame-exit listeners"]
    assert data == [{"missing": "a patchable PyDBFrame (the Cython speed-ups are in use)"}]
    assert heard == []


# --- A reload under the debugger ------------------------------------------------------------

def test_a_breakpoint_moved_by_the_ide_stops_the_new_code_after_a_reload(scenario):
    got = scenario(support=STAND_IN, code="""
        ide = attach(MODE)
        bridge = DebuggerBridge()
        core.debugger = bridge
        import app
        path = pathlib.Path(app.__file__)
        real = os.path.realpath(path)
        ide.set_breakpoint(path, 4, breakpoint_id=1, condition="i == 2")
        wait_until(lambda: breakpoint_table().get(real))
        # A line above the function, and a new body; the IDE moves the breakpoint with its line.
        core.edit("app.py", "OFFSET = 1\\n" + open(path).read().replace("total += i",
                                                                          "total += i * 10"))
        ide.remove_breakpoint(path, 1)
        ide.set_breakpoint(path, 5, breakpoint_id=1, condition="i == 2")
        wait_until(lambda: list(breakpoint_table().get(real, {})) == [5])
        core.reload("app.py")
        results = []
        worker = threading.Thread(target=lambda: results.append(app.outer(3)))
        worker.start()
        stop = ide.next_suspend()
        ide.resume(stop.thread_id)
        worker.join(30)
        changes = logged("Breakpoints changed")
        report([results, [stop.frames[0].name, stop.frames[0].line],
                [[list(lines) for lines in data.values()] for data in changes],
                any("i == 2" in str(r.data) for r in log.records)])
    """)
    results, stopped, changes, leaked = got
    assert results == [31]
    assert stopped == ["work", 5]
    assert changes[0] == [[4]] and changes[-1] == [[5]]
    assert leaked is False


def test_without_the_backend_the_module_loads_and_no_bridge_is_made(scenario, tmp_path):
    hidden = tmp_path / "hidden"
    hidden.mkdir()
    (hidden / "pydevd.py").write_text("raise ImportError('no debugger here')\n")
    got = scenario(env={"PYTHONPATH": str(hidden)}, code="""
        from tovarin.vessik.debugger import bridge as module
        try:
            DebuggerBridge()
        except ImportError as error:
            refused = str(error)
        report([module.__all__, refused])
    """)
    assert got == [["BreakpointRecord", "DebuggerBase"], "no debugger here"]


def test_a_backend_without_a_part_turns_only_that_feature_off(scenario):
    got = scenario("""
        ide = attach(MODE)
        from _pydevd_bundle import pydevd_api, pydevd_comm_constants
        del pydevd_api.PyDevdAPI.remove_breakpoint, pydevd_comm_constants.CMD_STEP_RETURN
        import app
        DebuggerBridge()
        bridge = DebuggerBridge()
        refused = []
        for call in [lambda: bridge.add_breakpoint(BreakpointRecord(
                         file=pathlib.Path(app.__file__), line=2, func_name="work")),
                     lambda: bridge.step_return_thread(threading.get_ident())]:
            try:
                call()
            except RuntimeError as error:
                refused.append(str(error))
        ide.set_breakpoint(app.__file__, 2, breakpoint_id=1)
        wait_until(lambda: bridge.last_breakpoints)
        warnings = [r for r in log.records if r.levelname == "WARNING"]
        report([[r.getMessage() for r in warnings], [r.data["missing"] for r in warnings],
                refused, len(bridge.list_breakpoints())])
    """)
    warnings, missing, refused, listed = got
    assert warnings == ["Debugger feature off: the engine's own breakpoints",
                        "Debugger feature off: resuming and stepping threads"]
    assert missing == ["PyDevdAPI.remove_breakpoint",
                       "_pydevd_bundle.pydevd_comm_constants.CMD_STEP_RETURN"]
    assert refused == ["The debugger backend cannot add breakpoints",
                       "The debugger backend cannot step threads"]
    assert listed == 1
