"""Reloads of real modules with the engine's own kinds: modules are imported through the import
hooks, their files change, the patcher reloads them, and the live objects show the new code;
failing new texts and rollbacks leave the program exactly as it was. Each scenario runs in a
fresh interpreter under the stand-in core of engine_stand_in.py."""

import textwrap

import pytest


@pytest.fixture
def scenario(engine_scenario):
    """Runs `code` under the stand-in core with the engine's kinds only, after writing `files`
    under the project root; returns the last line of the output read as JSON."""
    return engine_scenario


APP = """
import functools, types

def greet():
    return "old"

HANDLERS = {"greet": greet}
LISTED = [greet]
HOLDER = types.SimpleNamespace(fn=greet)

def call_default(fn=greet):
    return fn()

def deco(fn):
    @functools.wraps(fn)
    def wrapper(*args):
        return "<" + fn(*args) + ">"
    return wrapper

@deco
def shout():
    return "old"

@functools.lru_cache(maxsize=None)
def cached(x):
    return x * 1

X = 1
NAMES = ["a"]
CONFIG = {"k": 1}
"""

USER = """
from app import greet, X, NAMES, shout
from app import CONFIG as SETTINGS
"""


def new_app(old, *changes):
    text = textwrap.dedent(old)
    for before, after in changes:
        assert before in text, before
        text = text.replace(before, after)
    return text


CHANGED = new_app(
    APP,
    ('def greet():\n    return "old"', 'def greet():\n    return "new"'),
    ('def shout():\n    return "old"', 'def shout():\n    return "new"'),
    ("return x * 1", "return x * 10"),
    ("X = 1", "X = 2\nY = 3"),
    ('NAMES = ["a"]', 'NAMES = ["a", "b"]'),
    ('CONFIG = {"k": 1}', 'CONFIG = {"k": 2, "j": 3}'),
)


def test_functions_variables_and_their_users_take_the_new_code(scenario):
    got = scenario(
        f"""
        import app, user, types
        greet, shout, listed = app.greet, app.shout, app.LISTED
        # Holders that the running program made of its own.
        held = types.SimpleNamespace(fn=app.greet)
        def closure(fn=app.greet):
            return lambda: fn()
        call_later = closure()
        before = [app.cached(2), app.shout()]
        core.edit("app.py", {CHANGED!r})
        executed = core.reload("app.py")
        report([before, executed[0], "Update Module: user" in executed,
                # The function object stays; every holder runs the new body.
                app.greet is greet, [app.greet(), app.HANDLERS["greet"](), app.LISTED[0](),
                                     app.HOLDER.fn(), app.call_default(), user.greet(),
                                     held.fn(), call_later()],
                app.shout is shout, app.shout(), user.shout(), app.cached(2),
                [app.X, app.Y, user.X], [app.NAMES, user.NAMES, app.NAMES is listed],
                [app.CONFIG, user.SETTINGS]])
        """,
        {"app.py": APP, "user.py": USER},
    )
    (before, first, user_updated, same_greet, greetings, same_shout, shouted, user_shouted,
     cached, values, names, configs) = got
    assert before == [2, "<old>"]
    assert first == "Update Module: app" and user_updated
    assert same_greet and greetings == ["new"] * 8
    assert same_shout and shouted == user_shouted == "<new>"
    assert cached == 20
    assert values == [2, 3, 2]
    assert names[:2] == [["a", "b"], ["a", "b"]]
    assert configs == [{"k": 2, "j": 3}, {"k": 2, "j": 3}]


def test_a_reload_that_fails_in_a_user_is_rolled_back_exactly(scenario):
    got = scenario(
        f"""
        import app, user, checker
        from tovarin.vessik.diagnostics.errors import UserCodeFailure
        taken = {{name: snapshot(sys.modules[name]) for name in ("app", "user", "checker")}}
        symbols = {{name: core.record(name + ".py").symbol for name in ("app", "user", "checker")}}
        core.edit("app.py", {CHANGED!r})
        try:
            core.reload("app.py")
        except UserCodeFailure as failure:
            failed = type(failure.exc).__name__
        patched = app.greet()
        core.patcher.rollback()
        report([failed, patched,
                {{name: differences(taken[name], snapshot(sys.modules[name])) for name in taken}},
                [app.greet(), app.shout(), app.cached(2), app.X, user.X],
                all(core.record(n + ".py").symbol is s for n, s in symbols.items())])
        """,
        {"app.py": APP, "user.py": USER,
         # Its text fails once app has the new value: the reload stops after app was patched.
         "checker.py": "from app import X\nassert X == 1, 'checker needs the old X'\n"},
    )
    failed, patched, changed, values, symbols_back = got
    assert failed == "AssertionError"
    # The code swaps of a reload take effect together, at its end: a failed one makes none.
    assert patched == "old"
    assert changed == {"app": [], "user": [], "checker": []}
    assert values == ["old", "<old>", 2, 1, 1]
    assert symbols_back


@pytest.mark.parametrize("new_text", [
    "raise RuntimeError('new text fails')\n",
    "X = 2\ndef greet():\n    return 'new'\nreturn 1\n",
    "def greet(:\n",
])
def test_a_failing_new_text_changes_nothing(scenario, new_text):
    got = scenario(
        f"""
        import app, user
        from tovarin.vessik.diagnostics.errors import UserCodeFailure
        taken = {{name: snapshot(sys.modules[name]) for name in ("app", "user")}}
        core.edit("app.py", {new_text!r})
        try:
            core.reload("app.py")
        except UserCodeFailure:
            failed = True
        executed = [repr(a) for a in core.patcher.executed]
        core.patcher.rollback()
        report([failed, executed,
                {{name: differences(taken[name], snapshot(sys.modules[name])) for name in taken}}])
        """,
        {"app.py": APP, "user.py": USER},
    )
    assert got == [True, ["Update Module: app"], {"app": [], "user": []}]


WITHOUT_CALL_DEFAULT = new_app(APP, ("def call_default(fn=greet):\n    return fn()\n", ""))


def test_a_deleted_function_cannot_be_patched_and_leaves_the_program_unchanged(scenario):
    got = scenario(
        f"""
        import app, user
        from tovarin.vessik.diagnostics.errors import UnpatchableChangeError
        taken = snapshot(app)
        core.edit("app.py", {WITHOUT_CALL_DEFAULT!r})
        try:
            core.reload("app.py")
        except UnpatchableChangeError as error:
            reason = error.data["reason"]
        core.patcher.rollback()
        report([reason, differences(taken, snapshot(app)), app.call_default()])
        """,
        {"app.py": APP, "user.py": USER},
    )
    assert got == ["Function deleted", [], "old"]


@pytest.mark.parametrize("file_name, full_name, as_main", [
    ("main.py", "__main__", False),
    # A program run as a module keeps its dotted name; its main guard holds all the same.
    ("pkg/main.py", "pkg.main", True),
])
def test_the_main_module_is_reloaded_without_running_its_main_block_again(
        scenario, file_name, full_name, as_main):
    got = scenario(
        f"""
        import builtins, importlib.util
        from tovarin.vessik.modules.import_hooks import TrackingSourceLoader
        builtins.runs = []
        path = core.root / {file_name!r}
        loader = TrackingSourceLoader({full_name!r}, str(path), as_main={as_main!r})
        main = importlib.util.module_from_spec(importlib.util.spec_from_loader({full_name!r}, loader))
        sys.modules["__main__"] = main
        loader.exec_module(main)
        work = main.work
        core.edit({file_name!r}, path.read_text().replace("'old'", "'new'"))
        executed = core.reload({file_name!r})
        report([builtins.runs, main.work is work, main.work(), executed])
        """,
        {"pkg/__init__.py": "", file_name: """
            import builtins
            def work():
                return 'old'
            if __name__ == "__main__":
                builtins.runs.append(work())
            """},
    )
    runs, same, result, executed = got
    assert runs == ["old"]
    assert same and result == "new"
    assert executed == [f"Update Module: {full_name}", f"Update Function: {full_name}.work"]


CLASSES = """
import dataclasses, enum

class Shape:
    sides = 3

    def area(self):
        return "old area"

    @property
    def label(self):
        return "old label"

    @classmethod
    def make(cls):
        return "old make"

    @staticmethod
    def helper():
        return "old helper"

class Square(Shape):
    def area(self):
        return "old square"

class Color(enum.Enum):
    RED = 1
    GREEN = 2

@dataclasses.dataclass
class Point:
    x: int = 0

    def norm(self):
        return "old norm"
"""

CLASSES_CHANGED = new_app(
    CLASSES,
    ("sides = 3", "sides = 4"),
    ('return "old area"', 'return "new area"\n\n    def perimeter(self):\n        return "new perimeter"'),
    ('return "old label"', 'return "new label"'),
    ('return "old make"', 'return "new make"'),
    ('return "old helper"', 'return "new helper"'),
    ('return "old square"', 'return "new square"'),
    ("GREEN = 2", "GREEN = 2\n    BLUE = 3"),
    ('return "old norm"', 'return "new norm"'),
    ("x: int = 0", "x: int = 5"),
)

CLASS_CHECKS = """
[shape.area(), square.area(), shape.label, app.Shape.make(), shape.helper(), app.Shape.sides,
 getattr(shape, "perimeter", lambda: None)(), point.norm(), app.Point().x, point.x,
 [c.name for c in app.Color],
 type(shape) is Shape and type(square) is Square, app.Color.RED is red]
"""


def test_classes_and_their_members_take_the_new_code_on_existing_instances(scenario):
    got = scenario(
        f"""
        import app
        Shape, Square, red = app.Shape, app.Square, app.Color.RED
        shape, square, point = app.Shape(), app.Square(), app.Point(1)
        taken = snapshot(app)
        before = eval({CLASS_CHECKS!r})
        core.edit("app.py", {CLASSES_CHANGED!r})
        executed = core.reload("app.py")
        after = eval({CLASS_CHECKS!r})
        core.patcher.rollback()
        report([before, after, executed[0], differences(taken, snapshot(app)),
                eval({CLASS_CHECKS!r})])
        """,
        {"app.py": CLASSES},
    )
    before, after, first, changed, rolled_back = got
    assert before == ["old area", "old square", "old label", "old make", "old helper", 3, None,
                      "old norm", 0, 1, ["RED", "GREEN"], True, True]
    assert first == "Update Module: app"
    assert after == ["new area", "new square", "new label", "new make", "new helper", 4,
                     "new perimeter", "new norm", 5, 1, ["RED", "GREEN", "BLUE"], True, True]
    assert changed == []
    assert rolled_back == before


@pytest.mark.parametrize("change, reason", [
    (("class Square(Shape):\n    def area(self):\n        return \"new square\"\n", ""),
     "Class Deleted"),
    (("class Square(Shape):", "class Square:"), "Changed base class"),
])
def test_an_unpatchable_class_change_leaves_the_program_unchanged(scenario, change, reason):
    got = scenario(
        f"""
        import app
        from tovarin.vessik.diagnostics.errors import UnpatchableChangeError
        shape, square = app.Shape(), app.Square()
        taken = snapshot(app)
        core.edit("app.py", {new_app(CLASSES_CHANGED, change)!r})
        try:
            core.reload("app.py")
        except UnpatchableChangeError as error:
            data = error.data
        core.patcher.rollback()
        report([data["reason"], differences(taken, snapshot(app)), shape.area(), square.area()])
        """,
        {"app.py": CLASSES},
    )
    assert got == [reason, [], "old area", "old square"]


def test_what_a_reload_adds_to_the_main_module_pickles_like_the_rest(scenario):
    got = scenario(
        """
        import pickle
        main = core.run_as_main("main.py")
        core.edit("main.py", (core.root / "main.py").read_text() + (
            "def added():\\n    return 'added'\\n"
            "class Added:\\n    class Inner:\\n        pass\\n"
            "    @staticmethod\\n    def make():\\n        return Added.Inner()\\n"))
        executed = core.reload("main.py")
        again = [pickle.loads(pickle.dumps(main.added))(),
                 type(pickle.loads(pickle.dumps(main.Added.make()))).__qualname__,
                 pickle.loads(pickle.dumps(main.work))()]
        report([executed, again, [type(main.added.__module__).__name__,
                                  type(main.Added.__module__).__name__,
                                  type(main.Added.Inner.__module__).__name__]])
        """,
        {"main.py": "def work():\n    return 'work'\n"},
    )
    executed, again, module_types = got
    assert executed == ["Update Module: __main__", "Add Function: __main__.added",
                        "Add Class: __main__.Added"]
    assert again == ["added", "Added.Inner", "work"]
    assert module_types == ["str", "str", "str"]


def test_a_reload_keeps_nothing_of_its_sandbox_once_its_actions_are_dropped(scenario):
    got = scenario(
        """
        import gc
        import app, probes
        core.edit("app.py", "from probes import Probe\\n__probe__ = Probe('edited')\\n"
                            "def f():\\n    return 2\\n")
        core.reload("app.py")
        core.patcher.clear()
        gc.collect()
        report([app.f(), [ref() is None for ref in sys.probes_made]])
        """,
        # The list of probes lives outside the tracked modules (whose registries the sandbox's
        # run leaves as they were).
        {"probes.py": "import sys, weakref\nsys.probes_made = []\nclass Probe:\n"
                      "    def __init__(self, text=''):\n"
                      "        sys.probes_made.append(weakref.ref(self))\n",
         "app.py": "from probes import Probe\n__probe__ = Probe()\ndef f():\n    return 1\n"},
    )
    # The live module's probe lives on; the sandbox's went with the reload.
    assert got == [2, [False, True]]
