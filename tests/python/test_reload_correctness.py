"""What a reload keeps and what it changes: module-level values follow the edit and keep the
program's runtime state, packages keep their submodules, and a failed reload is undone exactly.
Each scenario runs in a fresh interpreter under the stand-in core of engine_stand_in.py with the
engine's own kinds."""

import textwrap

import pytest

# Shorthands of the scenarios, after the engine-kinds prelude of conftest.
HELPERS = """
import time

def edit(relative, *changes):
    '''Replaces texts in the file (each must be there) and reloads it; the actions as texts.'''
    path = core.root / relative
    text = path.read_text()
    for before, after in changes:
        assert before in text, before
        text = text.replace(before, after)
    path.write_text(text)
    return core.reload(relative)

def append(relative, line):
    '''Appends a line to the file and reloads it; the actions as texts.'''
    path = core.root / relative
    path.write_text(path.read_text() + line + "\\n")
    return core.reload(relative)
"""


@pytest.fixture
def scenario(engine_scenario):
    """Runs `code` under the stand-in core with the engine's kinds only and the shorthands above,
    after writing `files` under the project root; returns the last line of the output read as
    JSON."""
    return lambda code, files: engine_scenario(HELPERS + textwrap.dedent(code), files)


# --- Module-level values: what the edit changed, and the program's state ----------------------

STATEFUL = """
import collections, dataclasses, enum, itertools

COUNT = 0
REGISTRY = {"built-in": 1}
SEEN = set()
QUEUE = []
TICKETS = itertools.count()
Point = collections.namedtuple("Point", "x y")
Color = enum.Enum("Color", "R G")
Dynamic = type("Dynamic", (), {"k": 1})
Record = dataclasses.make_dataclass("Record", ["a"])

class Service:
    def name(self):
        return "service"

SERVICE = Service()
A = 1
B = A * 2

def work():
    return "old"
"""

STATE_OF = """
[app.COUNT, sorted(app.REGISTRY.items()), sorted(app.SEEN), app.QUEUE, repr(app.TICKETS),
 isinstance(point, app.Point), app.Color.R is red, isinstance(dynamic, app.Dynamic),
 isinstance(record, app.Record), app.SERVICE is service, getattr(app.SERVICE, "grown", None),
 getattr(app, "added_at_run_time", None),
 [pickle.loads(pickle.dumps(point)) == point, pickle.loads(pickle.dumps(red)) is red],
 app.A, app.B, app.work()]
"""


def test_a_reload_changes_what_the_edit_changed_and_keeps_the_runtime_state(scenario):
    got = scenario(
        f"""
        import pickle
        import app
        app.COUNT = 5
        app.REGISTRY["plugin"] = 2
        app.SEEN.add(3)
        app.QUEUE.append("job")
        next(app.TICKETS)
        point, red, dynamic, record = app.Point(1, 2), app.Color.R, app.Dynamic(), app.Record(1)
        service = app.SERVICE
        service.grown = "yes"
        app.added_at_run_time = "kept"
        comment = append("app.py", "# a comment")
        body = edit("app.py", ('return "old"', 'return "new"'))
        after_body = eval({STATE_OF!r})
        value = edit("app.py", ("A = 1", "A = 10"))
        report([comment, body, after_body, value, eval({STATE_OF!r})])
        """,
        {"app.py": STATEFUL},
    )
    comment, body, after_body, value, after_value = got
    assert comment == ["Update Module: app"]
    assert body == ["Update Module: app", "Update Function: app.work"]
    assert after_body == [5, [["built-in", 1], ["plugin", 2]], [3], ["job"], "count(1)", True,
                          True, True, True, True, "yes", "kept", [True, True], 1, 2, "new"]
    # The edited value and the value built from it follow; nothing else changes.
    assert value == ["Update Module: app", "Update Variable: app.A", "Update Variable: app.B"]
    assert after_value[:13] == after_body[:13] and after_value[13:] == [10, 20, "new"]


def test_an_edited_statement_updates_its_value_and_a_removed_one_deletes_it(scenario):
    got = scenario(
        """
        import app
        app.COUNT = 5
        app.added_at_run_time = 1
        executed = edit("app.py", ("COUNT = 0", "COUNT = 7"), ("OLD = 1\\n", ""),
                        ('LIMITS = {"a": 1}', 'LIMITS = {"a": 2, "b": 3}'))
        report([executed, app.COUNT, hasattr(app, "OLD"), app.LIMITS, app.added_at_run_time])
        """,
        {"app.py": 'COUNT = 0\nOLD = 1\nLIMITS = {"a": 1}\n'},
    )
    executed, count, has_old, limits, added = got
    assert executed[0] == "Update Module: app"
    assert sorted(executed[1:]) == sorted([
        "Update Variable: app.COUNT", "Delete Variable: app.OLD",
        "Update DictionaryItem: app.LIMITS.a", "Add DictionaryItem: app.LIMITS.b"])
    assert [count, has_old, limits, added] == [7, False, {"a": 2, "b": 3}, 1]


def test_importers_and_dependent_values_follow_a_changed_value(scenario):
    got = scenario(
        """
        import app, user
        user.LOCAL = "runtime"
        executed = edit("app.py", ("A = 1", "A = 2"))
        report([executed, [user.A, user.C, user.D, user.E, user.LOCAL]])
        """,
        {"app.py": "A = 1\nB = 1\n",
         "user.py": "import app\nfrom app import A, B\nC = A + 1\nD = app.A * 10\nE = B\n"
                    "LOCAL = 'text'\n"},
    )
    executed, values = got
    assert executed == ["Update Module: app", "Update Variable: app.A", "Update Module: user",
                        "Update Foreigner: user.A", "Update Variable: user.C",
                        "Update Variable: user.D"]
    assert values == [2, 3, 20, 1, "runtime"]


PACKAGE = {
    "pkg/__init__.py": "from . import eager\nfrom .eager import LEVEL\n",
    "pkg/eager.py": "LEVEL = 1\ndef f():\n    return 'eager'\n",
    "pkg/sub.py": "def f():\n    return 'sub'\n",
    "pkg/deep/__init__.py": "",
    "pkg/deep/leaf.py": "def f():\n    return 'leaf'\n",
}


@pytest.mark.parametrize("reloaded", ["pkg/__init__.py", "pkg/eager.py", "pkg/deep/__init__.py"])
def test_a_reload_never_removes_the_submodules_of_a_package(scenario, reloaded):
    got = scenario(
        f"""
        import pkg, pkg.sub, pkg.deep.leaf
        unchanged = core.reload({reloaded!r})
        commented = append({reloaded!r}, "# edited")
        # A changed value of a submodule updates the package, which imports it, nested.
        valued = edit("pkg/eager.py", ("LEVEL = 1", "LEVEL = 2"))
        import pkg.sub
        report([unchanged + commented + valued, pkg.eager.f(), pkg.sub.f(), pkg.deep.leaf.f(),
                pkg.LEVEL])
        """,
        PACKAGE,
    )
    executed, eager, sub, leaf, level = got
    assert "Update Module: pkg" in executed
    assert not [action for action in executed if action.startswith("Delete")]
    assert [eager, sub, leaf, level] == ["eager", "sub", "leaf", 2]


BLOCKS = """
import contextlib, sys
with contextlib.suppress(ImportError):
    def in_with():
        return "old"
for _ in range(1):
    def in_for():
        return "old"
else:
    class InForElse:
        def method(self):
            return "old"
while True:
    def in_while():
        return "old"
    break
if sys.maxsize < 0:
    pass
else:
    def in_else():
        return "old"
match sys.platform:
    case "nonesuch":
        pass
    case _:
        def in_case():
            return "old"
def moved():
    return "old"
"""

BLOCK_CALLS = ("[f() for f in (app.in_with, app.in_for, app.in_while, app.in_else, app.in_case, "
               "app.moved)] + [instance.method(), type(instance) is app.InForElse]")


def test_definitions_in_module_level_blocks_are_patched_in_place(scenario):
    moved_into_with = ('def moved():\n    return "new"\n',
                       'with contextlib.suppress(ImportError):\n'
                       '    def moved():\n        return "moved"\n')
    got = scenario(
        f"""
        import app
        instance, functions = app.InForElse(), [app.in_with, app.in_case, app.moved]
        executed = edit("app.py", ('return "old"', 'return "new"'))
        first = {BLOCK_CALLS}
        moved = edit("app.py", {moved_into_with!r})
        report([executed, first, moved, {BLOCK_CALLS},
                [a is b for a, b in zip(functions, [app.in_with, app.in_case, app.moved])]])
        """,
        {"app.py": BLOCKS},
    )
    executed, first, moved, second, same = got
    assert sorted(executed[1:]) == sorted([
        "Update Function: app.in_with", "Update Function: app.in_for",
        "Update Method: app.InForElse.method", "Update Function: app.in_while",
        "Update Function: app.in_else", "Update Function: app.in_case",
        "Update Function: app.moved"])
    assert first == ["new"] * 7 + [True]
    assert moved == ["Update Module: app", "Update Function: app.moved"]
    assert second == ["new"] * 5 + ["moved", "new", True] and same == [True, True, True]


def test_new_code_reads_the_live_values_that_the_reload_keeps(scenario):
    # The new text's own sentinel stands for the live one wherever the new code holds it.
    got = scenario(
        """
        import app
        checks = "[app.Builder().uses_default(), app.uses_default(), app.CHOICES[0] is app.DEFAULT]"
        before = eval(checks)
        executed = edit("app.py", ('"old"', '"new"'),
                        ("CHOICES = [DEFAULT]", "CHOICES = [DEFAULT, 1]"))
        report([before, executed, eval(checks), app.Builder().label()])
        """,
        {"app.py": """
            DEFAULT = object()
            CHOICES = [DEFAULT]
            def uses_default(value=DEFAULT):
                return value is DEFAULT
            class Builder:
                USE_DEFAULT = object()
                def uses_default(self, value=USE_DEFAULT):
                    return value is self.USE_DEFAULT
                def label(self):
                    return "old"
            """},
    )
    before, executed, after, label = got
    assert before == after == [True, True, True]
    assert "Update List: app.CHOICES" in executed and label == "new"


# --- The sandbox run and an exact rollback -----------------------------------------------------

FAILS = "\nraise RuntimeError('the new text fails')\n"


@pytest.mark.parametrize("statement", [
    "sys.modules[__name__].count += 1",
    "sys.modules[__name__].work = lambda: 'replaced'",
    "setattr(sys.modules[__name__], 'work', None)",
])
def test_what_the_new_text_does_through_sys_modules_happens_to_the_sandbox(scenario, statement):
    got = scenario(
        f"""
        import app
        from tovarin.vessik.diagnostics.errors import UserCodeFailure
        path = core.root / "app.py"
        original = path.read_text()
        path.write_text(original + {statement!r} + {FAILS!r})
        try:
            core.reload("app.py")
        except UserCodeFailure:
            core.patcher.rollback()
        report([app.count, app.work(), sys.modules["app"] is app])
        """,
        {"app.py": "import sys\ncount = 1\ndef work():\n    return 'old'\n"},
    )
    assert got == [1, "old", True]


def test_a_module_that_replaces_its_own_sys_modules_entry_leaves_the_live_one_there(scenario):
    got = scenario(
        """
        import app, other
        from tovarin.vessik.diagnostics.errors import UnpatchableChangeError
        entry = sys.modules["app"]
        try:
            edit("app.py", ("def gone():\\n    return 1\\n", ""))
        except UnpatchableChangeError as error:
            reason = error.data["reason"]
            core.patcher.rollback()
        kept = sys.modules["app"] is entry
        executed = edit("other.py", ("'old'", "'new'"))
        report([reason, kept, executed, other.work(), entry.value])
        """,
        {"app.py": """
            import sys, types
            def gone():
                return 1
            value = 1
            class Wrapper(types.ModuleType):
                pass
            replaced = Wrapper(__name__)
            replaced.__dict__.update(sys.modules[__name__].__dict__)
            sys.modules[__name__] = replaced
            del replaced.replaced
            """,
         "other.py": "def work():\n    return 'old'\n"},
    )
    reason, kept, executed, work, value = got
    assert reason == "Function deleted" and kept
    assert executed == ["Update Module: other", "Update Function: other.work"]
    assert [work, value] == ["new", 1]


def test_stores_into_other_modules_follow_the_edit_and_are_undone_by_the_rollback(scenario):
    got = scenario(
        """
        import config, app
        from tovarin.vessik.diagnostics.errors import UserCodeFailure
        first = config.LIMIT
        unchanged = append("app.py", "# edited")
        kept = config.LIMIT is first
        changed = edit("app.py", ("Limit(1)", "Limit(2)"))
        after = [config.LIMIT.size, type(config.LIMIT) is app.Limit, config.LIMIT is not first]
        core.edit("app.py", (core.root / "app.py").read_text().replace("Limit(2)", "Limit(3)")
                  + "raise RuntimeError('fails')\\n")
        try:
            core.reload("app.py")
        except UserCodeFailure:
            core.patcher.rollback()
        report([unchanged, kept, changed, after, config.LIMIT.size, config.OTHER])
        """,
        {"config.py": "LIMIT = None\nOTHER = 'kept'\n",
         "app.py": """
            import config
            class Limit:
                def __init__(self, size):
                    self.size = size
            config.LIMIT = Limit(1)
            setattr(config, "OTHER", "set by a call")
            """},
    )
    unchanged, kept, changed, after, size, other = got
    assert unchanged == ["Update Module: app"] and kept
    assert changed == ["Update Module: app", "Update Attribute: config.LIMIT"]
    assert after == [2, True, True]
    assert size == 2
    assert other == "set by a call"


def test_a_refused_reload_waits_for_its_own_save_and_blocks_no_other_file(scenario):
    got = scenario(
        """
        import app, other
        from tovarin.vessik.diagnostics.errors import UnpatchableChangeError
        reasons = []
        for _ in range(2):
            try:
                edit("app.py", ("def gone():\\n    return 1\\n", ""))
            except UnpatchableChangeError as error:
                reasons.append(error.data["reason"])
                core.patcher.rollback()
            core.edit("app.py", "def gone():\\n    return 1\\ndef work():\\n    return 'old'\\n")
        first = edit("other.py", ("'old'", "'new'"))
        second = edit("other.py", ("'new'", "'newer'"))
        report([reasons, first, second, other.work(), app.gone(), core.patcher.pending_modules])
        """,
        {"app.py": "def gone():\n    return 1\ndef work():\n    return 'old'\n",
         "other.py": "def work():\n    return 'old'\n"},
    )
    reasons, first, second, work, gone, pending = got
    assert reasons == ["Function deleted", "Function deleted"]
    assert first == ["Update Module: other", "Update Function: other.work"]
    assert second == first and [work, gone, pending] == ["newer", 1, []]


def test_a_rollback_puts_back_the_original_objects_and_cached_values(scenario):
    got = scenario(
        """
        import app
        f, perm = app.Tool.use, app.Perm
        originals = [f.__code__, f.__defaults__, f.__kwdefaults__, f.__dict__]
        f.__dict__["runtime"] = 1
        executed = edit("app.py", ("return 'old'", "return 'new'"), ("limit=1", "limit=2"),
                        ("W = 2", "W = 2\\n    X = 4"))
        during = [app.Tool().use(), (~perm.R).value, [m.name for m in perm]]
        core.patcher.rollback()
        now = [f.__code__, f.__defaults__, f.__kwdefaults__, f.__dict__]
        report([executed, during, [a is b for a, b in zip(originals, now)], f.__dict__,
                app.Tool().use(), (~perm.R).value, [m.name for m in perm], hasattr(perm, "X")])
        """,
        {"app.py": """
            import enum
            class Tool:
                def use(self, size=3, *, limit=1):
                    return 'old'
            class Perm(enum.Flag):
                R = 1
                W = 2
            """},
    )
    executed, during, same, attributes, used, inverted, members, has_x = got
    assert "Update Method: app.Tool.use" in executed and "Add EnumAttr: app.Perm.X" in executed
    assert during == ["new", 6, ["R", "W", "X"]]
    assert same == [True, True, True, True] and attributes == {"runtime": 1}
    assert [used, inverted, members, has_x] == ["old", 2, ["R", "W"], False]


def test_the_code_swaps_of_one_reload_take_effect_together(scenario):
    got = scenario(
        """
        import threading
        import a, b
        seen, stop = set(), threading.Event()
        def watch():
            # Both codes read between two points where the thread may be switched.
            while not stop.is_set():
                seen.add(("new" in a.part.__code__.co_consts, "new" in b.part.__code__.co_consts))
        watcher = threading.Thread(target=watch)
        watcher.start()
        core.edit("a.py", (core.root / "a.py").read_text().replace("1", "2").replace("old", "new"))
        # The nested update of b runs b's new text, which lets other threads run meanwhile.
        core.edit("b.py", (core.root / "b.py").read_text().replace("old", "new"))
        executed = core.reload("a.py")
        deadline = time.monotonic() + 30
        while (True, True) not in seen and time.monotonic() < deadline:
            time.sleep(0.01)
        stop.set()
        watcher.join()
        report([executed, sorted(seen)])
        """,
        {"a.py": "X = 1\ndef part():\n    return 'old'\n",
         "b.py": "import time\nfrom a import X\ntime.sleep(0.3 if X == 2 else 0)\n"
                 "def part():\n    return 'old'\n"},
    )
    executed, seen = got
    assert "Update Module: b" in executed and "Update Function: b.part" in executed
    assert seen == [[False, False], [True, True]]


def test_lambdas_and_partials_held_by_values_follow_their_edit(scenario):
    got = scenario(
        """
        import app
        kept = app.OPS["inc"]
        executed = edit("app.py", ("x * x", "x * x * x"), ("'old'", "'new'"),
                        ("partial(operator.add, 10)", "partial(operator.add, 20)"))
        report([executed, app.OPS["sq"](3), app.OPS["inc"] is kept, app.OPS["add"](1),
                app.Table.ROWS[0](), app.OPS["sq"].__globals__ is vars(app)])
        """,
        {"app.py": """
            import functools, operator
            OPS = {"sq": lambda x: x * x, "inc": functools.partial(operator.add, 1),
                   "add": functools.partial(operator.add, 10)}
            class Table:
                ROWS = [lambda: 'old']
            """},
    )
    executed, squared, inc_kept, added, row, live_globals = got
    assert sorted(executed[1:]) == ["Update DictionaryItem: app.OPS.add",
                                    "Update DictionaryItem: app.OPS.sq",
                                    "Update List: app.Table.ROWS"]
    assert [squared, inc_kept, added, row, live_globals] == [27, True, 21, "new", True]


def test_no_function_that_runs_after_a_reload_reads_the_sandbox_globals(scenario):
    got = scenario(
        """
        import app, registry
        app.COUNT = 5
        executed = edit("app.py", ("PREFIX = '/a'", "PREFIX = '/b'"))
        report([executed, app.router.prefix, app.router.table["/"](), registry.HANDLERS["page"](),
                app.router.table["/"].__globals__ is vars(app)])
        """,
        {"registry.py": "HANDLERS = {}\ndef register(fn):\n    HANDLERS[fn.__name__] = fn\n"
                        "    return fn\n",
         "app.py": """
            import registry
            COUNT = 0
            PREFIX = '/a'
            class Router:
                def __init__(self, prefix):
                    self.prefix, self.table = prefix, {}
                def route(self, path):
                    def add(fn):
                        self.table[path] = fn
                        return fn
                    return add
            router = Router(PREFIX)
            @router.route("/")
            def index():
                return COUNT
            @registry.register
            def page():
                return COUNT
            """},
    )
    executed, prefix, routed, registered, live_globals = got
    assert "Update Variable: app.router" in executed
    assert [prefix, routed, registered, live_globals] == ["/b", 5, 5, True]


def test_values_built_from_the_main_module_name_hold_the_plain_text(scenario):
    got = scenario(
        """
        main = core.run_as_main("main.py")
        executed = edit("main.py", ("1}", "2}"), ('"x"]', '"y"]'), ("(__name__,)", "(__name__, 1)"),
                        ("'old'", "'new'"))
        report([executed, main.REG["__main__"], main.NAMES[0] == "__main__", main.PAIR,
                main.Holder.NAME == "__main__", main.Holder().name() == "__main__",
                type(main.NAMES[0]).__name__, main.work()])
        """,
        {"main.py": """
            REG = {__name__: 1}
            NAMES = [__name__, "x"]
            PAIR = (__name__,)
            class Holder:
                NAME = __name__
                def name(self, default=__name__):
                    return default
            def work():
                return 'old'
            """},
    )
    executed, value, equal_name, pair, class_name, default_name, name_type, work = got
    assert "Update DictionaryItem: __main__.REG.__main__" in executed
    assert [value, equal_name, pair, class_name, default_name, name_type, work] == [
        2, True, ["__main__", 1], True, True, "str", "new"]


def test_a_slotted_class_keeps_its_slots_and_a_change_of_them_is_refused(scenario):
    got = scenario(
        """
        import app
        from tovarin.vessik.diagnostics.errors import UnpatchableChangeError
        old = app.V(1)
        executed = edit("app.py", ("'old'", "'new'"), ("x = attr.ib()", "x = attr.ib()  # the x"))
        new = app.V(2)
        works = [old.x, new.x, old.show(), new.show(), app.Plain(3).x]
        try:
            edit("app.py", ("x = attr.ib()", "x = attr.ib()\\n    y = attr.ib(default=0)"))
        except UnpatchableChangeError as error:
            refused = [error.data["reason"]]
            core.patcher.rollback()
        try:
            edit("app.py", ('__slots__ = ("x",)', '__slots__ = ("x", "z")'))
        except UnpatchableChangeError as error:
            refused.append(error.data["reason"])
            core.patcher.rollback()
        report([executed, works, refused, app.V(4).x, old.show()])
        """,
        {"app.py": """
            import attr
            @attr.s(slots=True)
            class V:
                x = attr.ib()
                def show(self):
                    return 'old'
            class Plain:
                __slots__ = ("x",)
                def __init__(self, x):
                    self.x = x
            """},
    )
    executed, works, refused, rebuilt, shown = got
    assert executed == ["Update Module: app", "Update Method: app.V.show"]
    assert works == [1, 2, "new", "new", 3]
    assert refused == ["Changed slots", "Changed slots"]
    assert [rebuilt, shown] == [4, "new"]


def test_values_that_hold_themselves_are_compared_and_updated(scenario):
    got = scenario(
        """
        import app
        first = append("app.py", "# edited")
        second = edit("app.py", ("L.append(L)", "L.append(L)\\nL.append(2)"),
                      ("A.append(B)", "A.append(B)\\nA.append(3)"), ("'old'", "'new'"),
                      ("D['self'] = D", "D['self'] = D\\nD['x'] = 1"))
        report([first, second, app.L[1] is app.L, app.L[2], app.A[1] is app.B,
                app.B[0] is app.A, app.D["self"] is app.D, app.D["x"], app.work()])
        """,
        {"app.py": "L = [1]\nL.append(L)\nA = [1]\nB = [A]\nA.append(B)\nD = {}\n"
                   "D['self'] = D\ndef work():\n    return 'old'\n"},
    )
    first, second, *values = got
    assert first == ["Update Module: app"]
    assert "Update List: app.L" in second and "Update Function: app.work" in second
    assert values == [True, 2, True, True, True, 1, "new"]


def test_an_edit_made_under_a_mock_patch_reaches_the_function_the_patch_restores(scenario):
    got = scenario(
        """
        from unittest import mock
        import app
        with mock.patch("app.work", return_value="mocked"), \\
                mock.patch.object(app.Tool, "use", return_value="mocked too"):
            executed = edit("app.py", ("'old'", "'new'"), ("'old use'", "'new use'"))
            during = [app.work(), app.Tool().use()]
        patcher = mock.patch("app.work", return_value="started")
        patcher.start()
        started = edit("app.py", ("'new'", "'newer'"))
        patcher.stop()
        report([executed, during, app.work(), app.Tool().use(), started])
        """,
        {"app.py": "def work():\n    return 'old'\nclass Tool:\n    def use(self):\n"
                   "        return 'old use'\n"},
    )
    executed, during, work, use, started = got
    assert sorted(executed[1:]) == ["Update Function: app.work", "Update Method: app.Tool.use"]
    assert during == ["mocked", "mocked too"]
    assert [work, use] == ["newer", "new use"] and "Update Function: app.work" in started


def test_the_registries_of_other_modules_keep_what_they_held(scenario):
    # Running the new text registers its handlers again; the live registries keep the live ones.
    got = scenario(
        """
        import registry, app
        before = [list(registry.HANDLERS), dict(registry.EVENTS), set(registry.NAMES)]
        unchanged = append("app.py", "# edited")
        body = edit("app.py", ("'old'", "'new'"))
        after = [list(registry.HANDLERS), dict(registry.EVENTS), set(registry.NAMES)]
        report([unchanged, body, before == after, len(registry.HANDLERS),
                registry.EVENTS["app"](), registry.HANDLERS[0]()])
        """,
        {"registry.py": "HANDLERS = []\nEVENTS = {}\nNAMES = set()\n",
         "app.py": """
            import registry
            def handle():
                return 'old'
            registry.HANDLERS.append(handle)
            registry.EVENTS["app"] = handle
            registry.NAMES.add(object())
            """},
    )
    unchanged, body, same, count, event, handler = got
    assert unchanged == ["Update Module: app"]
    assert body == ["Update Module: app", "Update Function: app.handle"]
    assert [same, count, event, handler] == [True, 1, "new", "new"]


# --- Reloads that follow each other: the second works on what the first left ------------------

@pytest.mark.parametrize("first, second, third", [
    # A lambda replaced by a function, whose body the next reload edits.
    ("g = lambda: 'v0'\n", "def g():\n    return 'v1'\n", "def g():\n    return 'v2'\n"),
    # A function replaced by a value and back again.
    ("def g():\n    return 'v0'\n", "g = 'v1'\n", "def g():\n    return 'v2'\n"),
    # A function that a decorator added by the first reload wraps, then its body.
    ("def deco(fn):\n    return lambda: fn()\ndef g():\n    return 'v0'\n",
     "def deco(fn):\n    return lambda: fn()\n@deco\ndef g():\n    return 'v1'\n",
     "def deco(fn):\n    return lambda: fn()\n@deco\ndef g():\n    return 'v2'\n"),
])
def test_a_replacement_made_by_one_reload_is_what_the_next_reload_edits(scenario, first, second,
                                                                        third):
    got = scenario(
        f"""
        import app
        def value():
            return app.g() if callable(app.g) else app.g
        seen = [value()]
        core.edit("app.py", {second!r})
        core.reload("app.py")
        held = app.g
        seen.append(value())
        core.edit("app.py", {third!r})
        executed = core.reload("app.py")
        seen.append(value())
        report([seen, held() if callable(held) else held, executed])
        """,
        {"app.py": first},
    )
    seen, held, executed = got
    assert seen == ["v0", "v1", "v2"], executed
    # What the first reload made is what the second one changed, wherever it is held.
    assert held == ("v1" if second.startswith("g = 'v1'") else "v2")


def test_a_rollback_after_a_second_reload_puts_back_what_the_first_one_made(scenario):
    got = scenario(
        """
        import app
        edit("app.py", ("return 'v0'", "return 'v1'"), ("LIMIT = 0", "LIMIT = 1"))
        f = app.f
        after_first = [f.__code__, app.LIMIT, app.Tool.use.__code__, app.f()]
        edit("app.py", ("return 'v1'", "return 'v2'"), ("LIMIT = 1", "LIMIT = 2"),
             ("return 'tool'", "return 'tool 2'"))
        during = [app.f(), app.LIMIT, app.Tool().use()]
        core.patcher.rollback()
        now = [f.__code__, app.LIMIT, app.Tool.use.__code__, app.f()]
        same = [a is b for a, b in zip(after_first[:1] + after_first[2:3], now[:1] + now[2:3])]
        # The next reload works from the rolled-back state.
        edit("app.py", ("return 'v2'", "return 'v3'"))
        report([during, same, now[1], now[3], app.f(), app.LIMIT, app.Tool().use()])
        """,
        {"app.py": "LIMIT = 0\ndef f():\n    return 'v0'\n"
                   "class Tool:\n    def use(self):\n        return 'tool'\n"},
    )
    during, same, limit, value, edited, limit_after, used = got
    assert during == ["v2", 2, "tool 2"]
    assert same == [True, True] and (limit, value) == (1, "v1")
    assert (edited, limit_after, used) == ("v3", 2, "tool 2")
