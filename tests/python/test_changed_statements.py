"""A reload runs only the statements that the edit changed, or that make or read a value it
changes: unchanged statements with side effects never run again, registering decorators do not
register twice, a function that only moved gets its new line numbers silently. Each scenario runs
in a fresh interpreter under the stand-in core with the engine's own kinds."""

import textwrap

import pytest

HELPERS = """
def edit(relative, *changes):
    '''Replaces texts in the file (each must be there) and reloads it; the actions as texts.'''
    path = core.root / relative
    text = path.read_text()
    for before, after in changes:
        assert before in text, before
        text = text.replace(before, after)
    path.write_text(text)
    return core.reload(relative)
"""


@pytest.fixture
def scenario(engine_scenario):
    return lambda code, files: engine_scenario(HELPERS + textwrap.dedent(code), files)


RUNS_COUNTED = """
import sys
sys.runs = getattr(sys, "runs", 0) + 1
LIMIT = 10
SCALED = LIMIT * 2

def f():
    return 1
"""


@pytest.mark.parametrize("change, actions, runs, values", [
    # A function's body: the counting statement does not run again.
    (("return 1", "return 2"), ["Update Module: app", "Update Function: app.f"], 1, [2, 10, 20]),
    # A value and its reader run again; the counting statement still not.
    (("LIMIT = 10", "LIMIT = 30"),
     ["Update Module: app", "Update Variable: app.LIMIT", "Update Variable: app.SCALED"], 1,
     [1, 30, 60]),
    # The counting statement itself changed: it runs, once.
    (("+ 1\n", "+ 10\n"), ["Update Module: app"], 11, [1, 10, 20]),
], ids=["function", "value and reader", "edited side effect"])
def test_only_the_changed_statements_and_their_readers_run(scenario, change, actions, runs,
                                                           values):
    got = scenario(
        f"""
        import sys, app
        executed = edit("app.py", {change!r})
        report([executed, sys.runs, [app.f(), app.LIMIT, app.SCALED]])
        """,
        {"app.py": RUNS_COUNTED},
    )
    assert got == [actions, runs, values]


REGISTERING = """
HANDLERS = []

def handler(function):
    HANDLERS.append(function)
    return function

@handler
def greet():
    return "old"
"""


def test_an_edited_function_under_a_registering_decorator_is_registered_once(scenario):
    got = scenario(
        """
        import app
        first = app.greet
        executed = edit("app.py", ('"old"', '"new"'))
        report([executed, len(app.HANDLERS), app.HANDLERS[0](), app.greet is first])
        """,
        {"app.py": REGISTERING},
    )
    assert got == [["Update Module: app", "Update Function: app.greet"], 1, "new", True]


MOVED = """
def fail():
    raise ValueError("here")

class Box:
    def fail(self):
        raise ValueError("there")
"""


def test_a_function_that_only_moved_gets_its_new_lines_and_a_rollback_puts_them_back(scenario):
    got = scenario(
        """
        import app
        before = [app.fail.__code__.co_firstlineno, app.Box.fail.__code__.co_firstlineno]
        executed = edit("app.py", ("\\ndef fail", "\\n# one\\n# two\\n\\ndef fail"))
        after = [app.fail.__code__.co_firstlineno, app.Box.fail.__code__.co_firstlineno]
        try:
            app.Box().fail()
        except ValueError as error:
            line = error.__traceback__.tb_next.tb_frame.f_lineno
        core.patcher.rollback()
        back = [app.fail.__code__.co_firstlineno, app.Box.fail.__code__.co_firstlineno]
        report([executed, before, after, line, back])
        """,
        {"app.py": MOVED},
    )
    executed, before, after, line, back = got
    assert executed == ["Update Module: app"]
    assert after == [before[0] + 3, before[1] + 3] and line == before[1] + 4
    assert back == before


def test_a_module_level_getattr_takes_its_edited_body(scenario):
    got = scenario(
        """
        import app
        executed = edit("app.py", ('"old"', '"new"'))
        report([executed, app.anything])
        """,
        {"app.py": 'def __getattr__(name):\n    return "old"\n'},
    )
    assert got == [["Update Module: app", "Update Function: app.__getattr__"], "new"]
