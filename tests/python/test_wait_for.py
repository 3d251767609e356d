"""The bounded retry loop wait_for."""

import time

import pytest

from tovarin.vessik.support import waiting
from tovarin.vessik.support.waiting import wait_for, wait_until


class Script:
    """A condition that plays back outcomes (values, or exceptions to raise) and logs the calls,
    the pauses and the time-out."""

    def __init__(self, *outcomes):
        self.outcomes = list(outcomes)
        self.events = []

    def condition(self):
        self.events.append("condition")
        outcome = self.outcomes.pop(0)
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome

    def before_attempt(self):
        self.events.append("before")

    def on_timeout(self):
        self.events.append("timeout")

    def sleep(self, seconds):
        self.events.append(("sleep", seconds))


@pytest.fixture
def script(monkeypatch):
    def make(*outcomes):
        played = Script(*outcomes)
        monkeypatch.setattr(time, "sleep", played.sleep)
        return played

    return make


def run(script, attempts, **options):
    return wait_for(
        attempts=attempts,
        interval=0.1,
        condition=script.condition,
        on_timeout=script.on_timeout,
        before_attempt=script.before_attempt,
        **options,
    )


PAUSE = ("sleep", 0.1)
TRY = ["before", "condition"]


@pytest.mark.parametrize(
    "attempts, outcomes, result, events",
    [
        (0, [], None, ["timeout"]),
        (-3, [], None, ["timeout"]),
        (3, ["text"], "text", TRY),
        (5, [""] * 5, "", (TRY + [PAUSE]) * 5 + ["timeout"]),
        (5, [OSError()] * 4 + ["late"], "late", TRY * 5),
        (3, ["", OSError(), ""], "", TRY + [PAUSE] + TRY + TRY + [PAUSE] + ["timeout"]),
        (2, [0, []], [], TRY + [PAUSE] + TRY + [PAUSE] + ["timeout"]),
    ],
    ids=[
        "no-attempts",
        "negative-attempts",
        "true-at-once",
        "five-empty-reads",
        "failures-then-true",
        "failure-between-false-results",
        "last-completed-result",
    ],
)
def test_attempts_pauses_and_result(script, attempts, outcomes, result, events):
    played = script(*outcomes)
    assert run(played, attempts) == result
    assert played.events == events


@pytest.mark.parametrize(
    "attempts, outcomes",
    [
        (3, [ValueError("a"), ValueError("b"), ValueError("last")]),
        (2, ["", ValueError("last")]),
    ],
)
def test_the_last_attempts_failure_propagates_without_time_out(script, attempts, outcomes):
    played = script(*outcomes)
    with pytest.raises(ValueError, match="last"):
        run(played, attempts)
    assert "timeout" not in played.events


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_an_interrupt_or_exit_request_ends_the_wait_at_once(script, interrupt):
    played = script(interrupt(), "never reached")
    with pytest.raises(interrupt):
        run(played, 5)
    assert played.events == TRY


def test_a_failing_before_attempt_is_retried_like_the_condition(script, monkeypatch):
    played = script("ready")
    calls = []

    def flaky():
        calls.append(1)
        if len(calls) == 1:
            raise RuntimeError("not yet")

    assert wait_for(3, 0.1, played.condition, before_attempt=flaky) == "ready"
    assert len(calls) == 2 and played.events == ["condition"]


def test_raise_on_timeout_fails_after_on_timeout(script):
    played = script("", "")
    with pytest.raises(RuntimeError, match="^Timeout waiting for condition$"):
        run(played, 2, raise_on_timeout=True)
    assert played.events[-1] == "timeout"
    with pytest.raises(RuntimeError, match="Timeout waiting for condition"):
        run(script(), 0, raise_on_timeout=True)


def test_defaults_succeed_on_the_first_attempt(script):
    played = script()
    assert wait_for(1, 5) is True
    assert played.events == []


@pytest.mark.parametrize("attempts", [2.5, "3", None])
def test_a_count_that_is_not_an_integer_fails_before_any_attempt(script, attempts):
    played = script("x")
    with pytest.raises(TypeError):
        run(played, attempts)
    assert played.events == []


def test_failures_outside_the_attempts_propagate(script):
    class Undecidable:
        def __bool__(self):
            raise LookupError("no truth")

    played = script(Undecidable(), "unused")
    with pytest.raises(LookupError):
        run(played, 3)

    def broken_timeout():
        raise KeyError("timeout hook")

    with pytest.raises(KeyError):
        wait_for(1, 0.1, condition=lambda: False, on_timeout=broken_timeout)


def test_the_package_takes_wait_for_over():
    assert waiting.wait_for is wait_until.wait_for is wait_for
    assert wait_until.__all__ == ["wait_for"]
