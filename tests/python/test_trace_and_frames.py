"""Trace control (in fresh interpreters: it changes the trace function) and the frame helpers."""

import sys

import pytest

from tovarin.vessik.support import runtime_utils as ru


def test_tracing_disabled_and_set_trace(run_python):
    result = run_python(
        """
        import io, sys
        from tovarin.vessik.support import runtime_utils as ru

        def tracer(frame, event, arg):
            return None

        # Like a debugger's guard on sys.settrace, this one complains on standard error.
        real_settrace = sys.settrace
        def noisy_settrace(function):
            sys.stderr.write("debugger warning\\n")
            real_settrace(function)
        sys.settrace = noisy_settrace

        sys.stderr = mine = io.StringIO()
        ru.set_trace(tracer)
        print(sys.gettrace() is tracer, sys.stderr is mine, repr(mine.getvalue()))

        with ru.tracing_disabled():
            print(sys.gettrace())
        print(sys.gettrace() is tracer)
        try:
            with ru.tracing_disabled():
                raise LookupError
        except LookupError:
            pass
        print(sys.gettrace() is tracer, sys.stderr is mine)
        sys.stderr = sys.__stderr__
        """
    )
    assert result.stdout.splitlines() == ["True True ''", "None", "True", "True True"]
    assert result.stderr == ""


def test_taking_tracing_off_where_nothing_traces_calls_no_settrace(run_python):
    """A tracked import takes tracing off around the engine's work: without a trace function that
    is no call of sys.settrace at all (a debugger's guard on it would hear of each import)."""
    result = run_python(
        """
        import sys
        from tovarin.vessik.support import runtime_utils as ru
        from tovarin.vessik.support.runtime_utils import trace_control
        calls = []
        real_settrace = sys.settrace
        def counting_settrace(function):
            calls.append(function)
            real_settrace(function)
        sys.settrace = counting_settrace
        ru.set_trace(None)
        trace_control.stop_tracing()
        with trace_control.tracing(False):
            pass
        with ru.tracing_disabled():
            pass
        print(len(calls))
        def tracer(frame, event, arg):
            return None
        real_settrace(tracer)
        with trace_control.tracing(False):
            inside = sys.gettrace()
        print(inside, sys.gettrace() is tracer, calls == [None, tracer])
        """
    )
    assert result.stdout.splitlines() == ["0", "None True True"], result.stderr


TRACE_CONTROL = """
import sys
from tovarin.vessik.support import runtime_utils as ru
from tovarin.vessik.support.runtime_utils import TraceControl, trace_control

def debugger(frame, event, arg):
    return None
def other(frame, event, arg):
    return None

print(isinstance(trace_control, TraceControl), trace_control.speedups_enabled())
sys.settrace(other)
trace_control.stop_tracing()
print("after stop:", sys.gettrace() is other)
trace_control.save_trace(debugger)
trace_control.restore_trace()
print("after restore:", sys.gettrace() is debugger)
sys.settrace(other)
for flag in (True, False):
    with trace_control.tracing(flag):
        inside = sys.gettrace()
    print("tracing", flag, inside is debugger, inside is None, sys.gettrace() is other)
"""


@pytest.mark.parametrize(
    "speedups, expected",
    [
        (
            None,
            [
                "True True",
                "after stop: False",
                "after restore: True",
                "tracing True True False True",
                "tracing False False True True",
            ],
        ),
        # Without the speed-ups the trace control leaves every trace function in place.
        (
            "False",
            [
                "True False",
                "after stop: True",
                "after restore: False",
                "tracing True False False True",
                "tracing False False False True",
            ],
        ),
    ],
)
def test_trace_control(run_python, speedups, expected):
    result = run_python(TRACE_CONTROL, {"QM_DEBUGGERSPEEDUPS": speedups})
    assert result.stdout.splitlines() == expected, result.stderr


def test_silence_warnings_restores_warn_also_after_an_error(run_python):
    result = run_python(
        """
        import warnings
        from tovarin.vessik.support import runtime_utils as ru
        original = warnings.warn
        with ru.silence_warnings():
            print(warnings.warn("quiet", DeprecationWarning, stacklevel=2))
        try:
            with ru.silence_warnings():
                raise KeyError
        except KeyError:
            pass
        print(warnings.warn is original)
        """
    )
    assert result.stdout.splitlines() == ["None", "True"]
    assert "quiet" not in result.stderr


def frames_in(filename, name="work"):
    """A chain of frames: `name` (compiled as `filename`) calls back into `inner`."""
    namespace = {"sys": sys}
    code = compile(f"def {name}(inner):\n    return inner()\n", filename, "exec")
    exec(code, namespace)
    return namespace[name]


def test_iter_frames_walks_the_callers():
    def innermost():
        return sys._getframe()

    frame = frames_in("/srv/app/work.py")(innermost)
    walked = list(ru.iter_frames(frame))
    assert walked[0] is frame
    assert walked[1].f_code.co_filename == "/srv/app/work.py"
    assert walked[2] is sys._getframe()
    assert walked[-1].f_back is None


@pytest.mark.parametrize(
    "debugger_file",
    [
        "/usr/lib/python3/dist-packages/_pydevd_bundle/pydevd_frame.py",
        "/usr/lib/python3/dist-packages/pydevd.py",
        "/opt/ide/helpers/pydev/pydevd.py",
        "/opt/ide/helpers/pydev/_pydev_bundle/pydev_monkey.py",
    ],
)
def test_iter_frames_can_pass_over_the_debuggers_frames(debugger_file):
    def innermost():
        return sys._getframe()

    frame = frames_in(debugger_file)(innermost)
    plain = list(ru.iter_frames(frame))
    skipped = list(ru.iter_frames(frame, skip_pydev=True))
    assert plain[1].f_code.co_filename == debugger_file
    assert skipped == [plain[0]] + plain[2:]


def test_iter_frames_is_lazy_and_refuses_what_is_no_frame():
    walk = ru.iter_frames(sys._getframe())
    assert iter(walk) is walk
    assert next(walk) is sys._getframe()
    assert list(ru.iter_frames(None)) == []
    with pytest.raises(TypeError, match="frame"):
        ru.iter_frames("not a frame")


@pytest.mark.parametrize(
    "filename, expected",
    [
        ("/opt/ide/pydev/helpers.py", True),
        ("/usr/lib/python3/dist-packages/_pydevd_bundle/pydevd_comm.py", True),
        ("/usr/lib/python3/dist-packages/_pydev_bundle/pydev_log.py", True),
        ("/usr/lib/python3/dist-packages/pydevd_tracing.py", True),
        ("/usr/lib/python3/dist-packages/pydevd.py", True),
        ("/home/me/mypydev/tool.py", False),
        ("/home/me/pydevtools/tool.py", False),
        ("/home/me/project/pydev.py", False),
        ("/home/me/project/app.py", False),
        ("<string>", False),
    ],
)
def test_is_pydev_frame_matches_the_debuggers_files(filename, expected):
    frame = frames_in(filename)(sys._getframe)
    assert frame.f_code.co_filename == filename
    assert ru.is_pydev_frame(frame) is expected


@pytest.mark.parametrize(
    "filename, name, expected",
    [
        ("/usr/lib/python3/dist-packages/pydevd.py", "do_wait_suspend", True),
        ("/opt/ide/pydev/pydevd.py", "_do_wait_suspend_inner", True),
        ("/usr/lib/python3/dist-packages/pydevd.py", "process_internal_commands", False),
        ("/home/me/app.py", "do_wait_suspend", False),
    ],
)
def test_is_pydevd_wait_frame(filename, name, expected):
    frame = frames_in(filename, name)(sys._getframe)
    assert ru.is_pydevd_wait_frame(frame) is expected


def test_locals_to_fast_pushes_edited_and_removed_locals():
    def body():
        x, y = 1, 2
        frame = sys._getframe()
        mapping = frame.f_locals
        mapping["x"] = 10
        del mapping["y"]
        ru.locals_to_fast(frame)
        try:
            return x, y
        except NameError:
            return x, "unbound"

    assert body() == (10, "unbound")


def test_locals_to_fast_pushes_a_mapping_that_was_pushed_before():
    def body():
        x = 1
        frame = sys._getframe()
        mapping = frame.f_locals
        assert frame.f_locals is mapping  # refreshed again, now with `mapping` in it
        ru.locals_to_fast(frame)
        # The interpreter pushes a mapping once per refresh; this one is pushed again.
        mapping["x"] = 20
        ru.locals_to_fast(frame)
        return x

    assert body() == 20


def test_locals_to_fast_reaches_a_callers_frame():
    def callee():
        caller = sys._getframe(1)
        caller.f_locals["value"] = "new"
        ru.locals_to_fast(caller)

    def caller():
        value = "old"
        callee()
        return value

    assert caller() == "new"


def test_locals_to_fast_refuses_what_is_no_frame():
    with pytest.raises(TypeError, match="frame"):
        ru.locals_to_fast({"x": 1})


def test_locals_to_fast_on_a_module_frame_keeps_its_namespace():
    namespace = {"ru": ru, "sys": sys}
    exec(
        "x = 1\n"
        "frame = sys._getframe()\n"
        "frame.f_locals['x'] = 2\n"
        "ru.locals_to_fast(frame)\n"
        "y = x\n",
        namespace,
    )
    assert namespace["y"] == 2 and namespace["ru"] is ru


def test_replace_frame_local_writes_one_local_only_where_it_holds_the_expected_value():
    old, new = object(), object()

    def body():
        a = b = old
        frame = sys._getframe()
        assert ru.replace_frame_local(frame, "a", old, new)
        assert not ru.replace_frame_local(frame, "b", new, "never")  # b does not hold `new`
        assert not ru.replace_frame_local(frame, "missing", old, new)
        return a, b

    a, b = body()
    assert a is new and b is old


def test_replace_frame_local_keeps_what_the_frame_did_since_its_mapping_was_read():
    def generator():
        x = "old"
        stale = sys._getframe().f_locals  # a snapshot the frame then outdates
        y = "changed later"
        yield stale
        yield x, y

    running = generator()
    assert "y" not in next(running)  # pushing that snapshot would unbind y
    assert ru.replace_frame_local(running.gi_frame, "x", "old", "new")
    assert next(running) == ("new", "changed later")


def test_frame_holds_reads_locals_and_cells_without_refreshing_the_mapping():
    target = object()

    def outer():
        held = target
        inner = lambda: held  # noqa: E731 - `held` is a cell of this frame
        frame = sys._getframe()
        answer = ru.frame_holds(frame, target), ru.frame_holds(frame, object())
        return answer, inner

    (holds, other), _ = outer()
    assert holds and not other
    namespace = {"ru": ru, "sys": sys, "target": target}
    exec("result = ru.frame_holds(sys._getframe(), target)\n", namespace)
    assert namespace["result"]  # a module frame: its namespace is its locals
