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



MEMOIZED = """
class memoized_property:
    def __init__(self, fget):
        self.fget = fget
        self.__name__ = fget.__name__

    def __get__(self, obj, cls):
        if obj is None:
            return self
        obj.__dict__[self.__name__] = result = self.fget(obj)
        return result


class Widget:
    @memoized_property
    def size(self):
        return "old"
"""


def test_a_method_under_the_programs_own_memoizing_descriptor_takes_its_edit(scenario):
    got = scenario(
        """
        import app
        descriptor = app.Widget.__dict__["size"]
        executed = edit("app.py", ('return "old"', 'return "new"'))
        report([executed, app.Widget().size, app.Widget.__dict__["size"] is descriptor])
        """,
        {"app.py": MEMOIZED},
    )
    assert got == [["Update Module: app", "Update PropertyGet: app.Widget.size.fget"], "new",
                   True]


POINT = """
from typing import NamedTuple


class Point(NamedTuple):
    x: int
    y: int = 0
"""


def test_a_field_added_to_a_named_tuple_is_made_and_a_rollback_takes_it_away(scenario):
    got = scenario(
        """
        import shapes
        live = shapes.Point
        old = shapes.Point(1, 2)
        executed = edit("shapes.py", ("y: int = 0", "y: int = 0\\n    z: int = 5"))
        made = [repr(shapes.Point(1, 2, 3)), repr(shapes.Point(1)), shapes.Point._fields,
                repr(shapes.Point(1)._replace(z=4)), shapes.Point is live, tuple(old)]
        core.patcher.rollback()
        try:
            shapes.Point(1, 2, 3)
            after = "made"
        except TypeError:
            after = "refused"
        report([executed, made, shapes.Point._fields, after])
        """,
        {"shapes.py": POINT},
    )
    executed, made, fields, after = got
    assert executed == ["Update Module: shapes", "Update Class: shapes.Point",
                        "Add Variable: shapes.Point.z"]
    assert made == ["Point(x=1, y=2, z=3)", "Point(x=1, y=0, z=5)", ["x", "y", "z"],
                    "Point(x=1, y=0, z=4)", True, [1, 2]]
    assert [fields, after] == [["x", "y"], "refused"]


# A name bound by an import in one branch and by a def in the other, the import branch not taken.
COMPAT = {
    "if": """
import sys

if sys.platform == "win32":
    from ._winconsole import console
else:
    def console():
        return None


def helper():
    return "old"
""",
    "try": """
try:
    from ._speedups import console
except ImportError:
    def console():
        return None


def helper():
    return "old"
""",
}


@pytest.mark.parametrize("shape", sorted(COMPAT))
def test_a_name_bound_by_an_import_or_a_def_in_two_branches_reloads(scenario, shape):
    got = scenario(
        """
        import pkg.compat
        first = edit("pkg/compat.py", ('"old"', '"new"'))
        second = edit("pkg/compat.py", ("return None", "return 1"))
        report([first, second, pkg.compat.helper(), pkg.compat.console()])
        """,
        {"pkg/__init__.py": "", "pkg/compat.py": COMPAT[shape]},
    )
    assert got == [["Update Module: pkg.compat", "Update Function: pkg.compat.helper"],
                   ["Update Module: pkg.compat", "Update Function: pkg.compat.console"], "new", 1]


BASE = """
class Registry:
    kinds = {}


PLACEHOLDER = None
"""

IMPL = """
import base


class Impl:
    def name(self):
        return "old"


base.Registry.kinds["impl"] = Impl
base.PLACEHOLDER = Impl
"""


def test_what_a_module_stored_into_another_stays_through_saves_of_either(scenario):
    got = scenario(
        """
        import base, impl
        live = impl.Impl
        saves = [edit("impl.py", ("import base", "# a comment\\nimport base")),
                 edit("base.py", ("class Registry", "# a comment\\nclass Registry")),
                 edit("impl.py", ('"old"', '"new"'))]
        report([saves, base.Registry.kinds == {"impl": live}, base.PLACEHOLDER is live,
                impl.Impl is live, live().name()])
        """,
        {"base.py": BASE, "impl.py": IMPL},
    )
    assert got == [[["Update Module: impl"], ["Update Module: base"],
                    ["Update Module: impl", "Update Method: impl.Impl.name"]], True, True, True,
                   "new"]


STORED = """
class Widget:
    def name(self):
        return "old"


Widget.extra = 1
"""


@pytest.mark.parametrize("change, actions, values", [
    (("extra = 1", "extra = 2"), ["Update Module: app", "Update Variable: app.Widget.extra"],
     [2, "old"]),
    # The class's own edit keeps what the module body stored into it.
    (('"old"', '"new"'), ["Update Module: app", "Update Method: app.Widget.name"], [1, "new"]),
], ids=["the store", "the class"])
def test_a_store_of_the_module_body_into_its_own_class_follows_its_edit(scenario, change,
                                                                        actions, values):
    got = scenario(
        f"""
        import app
        live = app.Widget
        executed = edit("app.py", {change!r})
        report([executed, [app.Widget.extra, app.Widget().name()], app.Widget is live])
        """,
        {"app.py": STORED},
    )
    assert got == [actions, values, True]
