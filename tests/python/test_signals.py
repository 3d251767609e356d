"""The signal registry, with real signals in fresh interpreters."""

import signal

import pytest

# The logging facade's record (order 10, every signal of the table) and the core's (order 0,
# interrupt only), as the engine registers them.
FIXTURE = """
import os, signal, sys
from tovarin.vessik.support import platform_info
from tovarin.vessik.support.runtime_utils import SignalHandler, SignalHandlers

def callback(name):
    def call(signum, frame):
        print(name, signal.Signals(signum).name, frame is not None, flush=True)
    return call

{before}
SignalHandlers.install()
SignalHandlers.register(SignalHandler(
    callback=callback("log"), signals=list(platform_info.signals), order=10))
SignalHandlers.register(SignalHandler(callback=callback("core"), signals=[signal.SIGINT], order=0))
{after}
print("alive", flush=True)
"""


def run_signals(run_python, before="", after=""):
    return run_python(FIXTURE.format(before=before, after=after))


def test_interrupt_runs_the_callbacks_highest_order_first(run_python):
    result = run_signals(run_python, after="os.kill(os.getpid(), signal.SIGINT)")
    assert result.stdout.splitlines() == ["log SIGINT True", "core SIGINT True", "alive"]
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP])
def test_termination_still_ends_the_process_with_its_signal(run_python, signum):
    result = run_signals(run_python, after=f"os.kill(os.getpid(), {int(signum)})")
    assert result.stdout.splitlines() == [f"log {signum.name} True"]
    assert result.returncode == -signum


def test_termination_goes_on_to_the_programs_own_handler(run_python):
    result = run_signals(
        run_python,
        before="signal.signal(signal.SIGTERM, lambda s, f: print('program handler', flush=True))",
        after="os.kill(os.getpid(), signal.SIGTERM)\nos.kill(os.getpid(), signal.SIGTERM)",
    )
    assert result.stdout.splitlines() == [
        "log SIGTERM True",
        "program handler",
        "log SIGTERM True",
        "program handler",
        "alive",
    ]
    assert result.returncode == 0, result.stderr


def test_only_termination_signals_get_the_dispatcher(run_python):
    result = run_signals(
        run_python,
        after="""
dispatched = sorted(
    signal.Signals(s).name for s in platform_info.signals
    if signal.getsignal(s) == SignalHandlers.dispatch)
print(dispatched)
print(len(platform_info.signals))
""",
    )
    assert result.stdout.splitlines()[:2] == ["['SIGHUP', 'SIGINT', 'SIGQUIT', 'SIGTERM']", "15"]


def test_dispatch_order_and_late_records(run_python):
    result = run_signals(
        run_python,
        after="""
SignalHandlers.register(SignalHandler(callback=callback("late-a"), signals=[signal.SIGINT], order=10))
SignalHandlers.register(SignalHandler(callback=callback("late-b"), signals=[signal.SIGINT], order=10))
SignalHandlers.register(SignalHandler(callback=callback("usr"), signals=[signal.SIGUSR1], order=99))
os.kill(os.getpid(), signal.SIGINT)
SignalHandlers.dispatch(signal.SIGWINCH, None)  # named by no record
""",
    )
    assert result.stdout.splitlines() == [
        "log SIGINT True",
        "late-a SIGINT True",
        "late-b SIGINT True",
        "core SIGINT True",
        "alive",
    ], result.stderr


def test_a_failing_callback_stops_the_dispatch(run_python):
    result = run_signals(
        run_python,
        after="""
def fail(signum, frame):
    raise LookupError("callback failed")
SignalHandlers.register(SignalHandler(callback=fail, signals=[signal.SIGINT], order=5))
try:
    os.kill(os.getpid(), signal.SIGINT)
except LookupError as error:
    print("raised", error)
""",
    )
    assert result.stdout.splitlines() == ["log SIGINT True", "raised callback failed", "alive"]


def test_signal_handler_is_a_record(run_python):
    result = run_python(
        """
        from tovarin.vessik.support.runtime_utils import SignalHandler
        a = SignalHandler(callback=print, signals=[2], order=0)
        print(a == SignalHandler(print, [2], 0), a)
        try:
            SignalHandler(callback=print, signals=[2])
        except TypeError:
            print("order required")
        """
    )
    assert result.stdout.splitlines() == [
        "True SignalHandler(callback=<built-in function print>, signals=[2], order=0)",
        "order required",
    ]
