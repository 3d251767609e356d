"""Reloads of real modules with the tests' own kinds: the old tree of a loaded module and the tree
of its new text are compared, the actions executed and rolled back, and every value, name and
frame local must come back exactly. Each scenario runs in a fresh interpreter, since it puts a
core into the builtins and rewrites references across the whole process."""

import pathlib
import textwrap

import pytest

from conftest import run_python

TESTS = pathlib.Path(__file__).parent

PREAMBLE = """
import functools, gc, os, sys, threading, types
import tree_kinds as tk
from tovarin.vessik.objects import object_tree as ot
from tovarin.vessik.diagnostics.log import logger

core = tk.start(os.getcwd())
project = tk.Project(os.getcwd(), core)
W = ot.WrappedObject


def snapshot(namespace):
    # Every name with its value, and within the module's classes and dictionaries, by identity.
    taken = {}
    for name, value in list(namespace.items()):
        nested = None
        if isinstance(value, type) and value.__module__ == namespace.get("__name__"):
            nested = snapshot(dict(vars(value)))
        elif isinstance(value, dict) and name != "__builtins__":
            nested = snapshot(value)
        taken[name] = (value, nested)
    return taken


def same(a, b, where="app"):
    assert a.keys() == b.keys(), (where, sorted(a.keys() ^ b.keys()))
    for name in a:
        (va, na), (vb, nb) = a[name], b[name]
        assert va is vb, (where, name, va, vb)
        if na is not None:
            same(na, nb, where + "." + name)
"""


def run_scenario(tmp_path, code):
    result = run_python(PREAMBLE + textwrap.dedent(code), env={"PYTHONPATH": str(TESTS)},
                        cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


# Old text, new text, the names that another module imports from it, and what the modules show
# after the reload (expressions that must be true).
CASES = {
    "variables": (
        "X = 1\nY = 'y'\nZ = [1]\n",
        "X = 2\nZ = [1]\nW = 3\n",
        ["X", "Y"],
        ["app.X == 2", "not hasattr(app, 'Y')", "app.W == 3", "app.Z is old_values['Z']"]),
    "functions": (
        "def f():\n    return 1\n",
        "def f():\n    return 2\n",
        ["f"],
        ["app.f() == 2", "user.f() == 1"]),
    "classes": (
        "class C:\n    a = 1\n    b = 2\n    def m(self):\n        return 1\n",
        "class C:\n    a = 10\n    c = 3\n    def m(self):\n        return 2\n",
        ["C"],
        ["app.C.a == 10", "not hasattr(app.C, 'b')", "app.C.c == 3", "app.C().m() == 2",
         "app.C is old_values['C']"]),
    "instance of the module's class": (
        "class C:\n    pass\nX = C()\nX.v = 1\n",
        "class C:\n    pass\nX = C()\nX.v = 2\n",
        ["X"],
        ["app.X.v == 2", "type(app.X) is app.C", "user.X.v == 1"]),
    "dictionaries": (
        "D = {'a': 1, 'b': 2}\n",
        "D = {'a': 10, 'c': 3}\n",
        ["D"],
        ["app.D == {'a': 10, 'c': 3}", "app.D is old_values['D']"]),
    "tuples": (
        "T = (1, 2)\n",
        "T = (1, 2, 3)\n",
        ["T"],
        ["app.T == (1, 2, 3)", "user.T == (1, 2, 3)"]),
    "decorated function": (
        "def f():\n    return 1\n",
        "import functools\n"
        "def deco(fn):\n    @functools.wraps(fn)\n    def wrapper():\n        return fn() * 10\n"
        "    return wrapper\n"
        "@deco\ndef f():\n    return 2\n",
        ["f"],
        ["app.f() == 20", "user.f() == 20"]),
    "dictionary replaced by a number": (
        "D = {'a': 1}\n",
        "D = 5\n",
        ["D"],
        ["app.D == 5"]),
    "defined name now imported": (
        "def dumps():\n    return 1\n",
        "from json import dumps\n",
        ["dumps"],
        ["app.dumps is __import__('json').dumps"]),
    "empty tuple": (
        "E = ()\n",
        "E = (1,)\n",
        ["E"],
        ["app.E == (1,)", "unrelated == ()", "user.E == ()"]),
}


@pytest.mark.parametrize("case", list(CASES))
def test_reload_then_rollback_restores_everything(tmp_path, case):
    old_text, new_text, imported, after = CASES[case]
    run_scenario(tmp_path, f"""
        app = project.load("app", {old_text!r})
        user = project.load("user", "from app import " + ", ".join({imported!r}) + "\\n")
        unrelated = ()
        old_values = dict(vars(app))
        before, user_before = snapshot(vars(app)), snapshot(vars(user))
        old = project.tree(app)
        new = project.sandbox("app", {new_text!r})
        executed = tk.reload(old, new)
        assert executed, "no action"
        for check in {after!r}:
            assert eval(check), check
        ot.rollback_actions(executed)
        assert executed == []
        same(before, snapshot(vars(app)))
        same(user_before, snapshot(vars(user)), "user")
    """)


def test_equal_tuple_gives_no_action(tmp_path):
    run_scenario(tmp_path, """
        app = project.load("app", "T = (1, 2)\\n")
        old, new = project.tree(app), project.sandbox("app", "T = (1, 2)\\n")
        assert new.py_obj.T is not app.T
        assert old.compare(new) == []
    """)


def test_deep_update_reaches_every_holder_and_rollback_restores_it(tmp_path):
    # The scenario keeps its own references in lists, which a deep update never rewrites.
    run_scenario(tmp_path, """
        app = project.load("app", "T = (1, 2)\\n")
        user = project.load("user", "from app import T\\n")
        old_t = [app.T]

        class Holder:
            pass

        holder = Holder()
        holder.t = app.T  # an instance attribute
        Holder.t = app.T  # a class attribute
        # Twice as value, once as key. The list keeps the dictionary tracked by the collector:
        # a dictionary of untracked values (tuples of numbers after a collection) is not seen.
        mapping = {"a": app.T, "b": app.T, app.T: "key", "tracked": []}
        kept = [[app.T], (app.T,), {app.T}, (lambda t=app.T: lambda: t)(), (lambda t=app.T: t)]

        ready, go, seen = threading.Event(), threading.Event(), []

        def worker():
            first = second = app.T  # two locals of a running frame of another thread
            ready.set()
            go.wait()
            seen.extend([first, second])

        thread = threading.Thread(target=worker, daemon=True)
        thread.start()
        ready.wait()

        def generator():
            held = app.T
            yield
            yield held

        suspended = generator()
        next(suspended)

        def holders():
            return [app.T, user.T, holder.t, Holder.t, mapping["a"], mapping["b"]]

        try:
            old, new = project.tree(app), project.sandbox("app", "T = (1, 2, 3)\\n")
            new_t = [new.py_obj.T]
            (action,) = old.compare(new)
            assert type(action) is W.DeepUpdateAction, action
            executed = []
            action.execute(executed)
            assert executed == [action]
            assert all(value is new_t[0] for value in holders()), holders()
            assert mapping[old_t[0]] == "key"
            in_list, in_tuple, in_set, closure, default = kept
            assert in_list[0] is old_t[0] and in_tuple[0] is old_t[0] and old_t[0] in in_set
            assert closure() is old_t[0] and default() is old_t[0]
            records = action.undo_records
            assert [r.key for r in records if r.mapping is mapping] == ["a", "b"]
            assert all(r.value is old_t[0] and r.action is action for r in records)
            frame_keys = sorted(r.key for r in records if isinstance(r.py_obj, types.FrameType))
            assert frame_keys == ["first", "held", "second"], frame_keys

            ot.rollback_actions(executed)
            assert all(value is old_t[0] for value in holders()), holders()
            assert next(suspended) is old_t[0]
        finally:
            go.set()
        thread.join()
        assert seen[0] is old_t[0] and seen[1] is old_t[0]
    """)


def test_deep_update_reaches_the_running_frames_it_leaves_running(tmp_path):
    run_scenario(tmp_path, """
        app = project.load("app", "T = (1, 2)\\n")
        ready, go, seen = threading.Event(), threading.Event(), []

        def worker():
            held = app.T
            ready.set()
            go.wait()
            seen.append(held)

        thread = threading.Thread(target=worker, daemon=True)
        thread.start()
        ready.wait()

        def generator():
            held = app.T
            yield
            yield held

        suspended = generator()
        next(suspended)
        try:
            old, new = project.tree(app), project.sandbox("app", "T = (1, 2, 3)\\n")
            tk.reload(old, new)
            assert next(suspended) == (1, 2, 3)
        finally:
            go.set()
        thread.join()
        assert seen == [(1, 2, 3)]
    """)


def test_frames_of_the_product_package_are_left_alone(tmp_path):
    run_scenario(tmp_path, """
        import tovarin
        package = os.path.dirname(tovarin.__file__)
        values = [(1, 2), (3, 4)]
        text = "def held(t):\\n    x = t\\n    yield\\n    yield x\\n"
        inside, outside = {}, {}
        exec(compile(text, os.path.join(package, "engine_code.py"), "exec"), inside)
        exec(compile(text, os.path.join(os.getcwd(), "other_engine_code.py"), "exec"), outside)
        engine_frame, other_frame = inside["held"](values[0]), outside["held"](values[0])
        next(engine_frame), next(other_frame)
        action = W.DeepUpdateAction(obj=tk.Variable(None, values[0], "t", None),
                                    new=tk.Variable(None, values[1], "t", None))
        action.execute([])
        assert next(engine_frame) is values[0]
        assert next(other_frame) is values[1]
    """)


def test_rollback_writes_back_only_what_still_holds_the_new_object(tmp_path):
    run_scenario(tmp_path, """
        old_t, new_t, program_t = [(1,)], [(2,)], [(3,)]

        def generator(t):
            a = t
            b = t
            yield
            nonlocal_state["b"] = b
            b = program_t[0]  # the program changes its own local after the update
            yield
            yield a, b

        nonlocal_state = {}
        running = generator(old_t[0])
        next(running)
        action = W.DeepUpdateAction(obj=tk.Variable(None, old_t[0], "t", None),
                                    new=tk.Variable(None, new_t[0], "t", None))
        action.execute([])
        next(running)
        assert nonlocal_state["b"] is new_t[0]
        action.rollback()
        a, b = next(running)
        assert a is old_t[0] and b is program_t[0]
    """)


def test_a_failed_rewrite_is_undone_exactly_as_far_as_it_went(tmp_path):
    run_scenario(tmp_path, """
        old_t, new_t = [(1, 2)], [(3, 4)]

        class Refusing(dict):
            def __setitem__(self, key, value):
                if key == "refused":
                    raise PermissionError(key)
                super().__setitem__(key, value)

        refusing = Refusing(first=old_t[0], refused=old_t[0], last=old_t[0])
        plain = {"x": old_t[0]}
        action = W.DeepUpdateAction(obj=tk.Variable(None, old_t[0], "t", None),
                                    new=tk.Variable(None, new_t[0], "t", None))
        executed = []
        try:
            action.execute(executed)
        except PermissionError:
            pass
        else:
            raise AssertionError("the refusal did not reach the caller")
        assert executed == [action]
        rewritten = [(r.mapping is refusing, r.key) for r in action.undo_records]
        assert (True, "first") in rewritten and (True, "last") not in rewritten
        ot.rollback_actions(executed)
        assert list(refusing) == ["first", "refused", "last"]
        assert all(v is old_t[0] for v in refusing.values()) and plain["x"] is old_t[0]
    """)


def test_no_holder_no_record(tmp_path):
    run_scenario(tmp_path, """
        action = W.DeepUpdateAction(obj=tk.Variable(None, (object(),), "t", None),
                                    new=tk.Variable(None, (1,), "t", None))
        action.obj.py_obj = (object(),)  # held by the node alone
        action.execute([])
        assert action.undo_records == []
        action.rollback()
    """)


def test_deep_update_of_a_method_reaches_warm_call_sites(tmp_path):
    run_scenario(tmp_path, """
        app = project.load("app", "class C:\\n    def m(self):\\n        return 1\\n")

        def call():
            return app.C().m()

        for _ in range(1000):  # specialised attribute lookups on the class
            call()
        old = project.tree(app)
        new = project.sandbox("app", "import functools\\n"
                              "def deco(fn):\\n    @functools.wraps(fn)\\n"
                              "    def wrapper(self):\\n        return fn(self) * 10\\n"
                              "    return wrapper\\n"
                              "class C:\\n    @deco\\n    def m(self):\\n        return 2\\n")
        actions = old.compare(new)
        # The engine's own import kind adds the new import as well.
        assert repr(actions) == ("[Add Import: app.functools, Add Function: app.deco, "
                                 "DeepUpdate Function: app.C.m]"), actions
        executed = tk.reload(old, new)
        assert call() == 20
        ot.rollback_actions(executed)
        assert call() == 1
    """)


def test_users_of_a_changed_name_are_updated(tmp_path):
    run_scenario(tmp_path, """
        app = project.load("app", "X = 1\\nY = 1\\n")
        project.load("user", "from app import X\\n")
        project.load("star", "from app import *\\n")
        old = project.tree(app)
        new = project.sandbox("app", "X = 2\\nY = 2\\nZ = 3\\n")
        actions = old.compare(new)
        got = [repr(a) for a in actions]
        # The addition updates the star importer; each change the modules that import its name.
        assert got == ["Add Variable: app.Z", "Update Variable: app.X", "Update Variable: app.Y",
                       "UpdateModule star.py", "UpdateModule user.py", "UpdateModule star.py",
                       "UpdateModule star.py"], got
    """)


def test_an_export_list_limits_the_star_importers_updates(tmp_path):
    run_scenario(tmp_path, """
        app = project.load("app", "__all__ = ['X']\\nX = 1\\nY = 1\\n")
        project.load("star", "from app import *\\n")
        old = project.tree(app)
        new = project.sandbox("app", "__all__ = ['X']\\nX = 1\\nZ = 3\\n")
        got = [repr(a) for a in old.compare(new)]
        assert got == ["Add Variable: app.Z", "Delete Variable: app.Y"], got
    """)


def test_foreign_members_by_the_module_symbols(tmp_path):
    run_scenario(tmp_path, """
        app = project.load("app", "from json import dumps\\ndef own():\\n    pass\\n")
        app.added_later = 1
        tree = project.tree(app)
        kinds = {name: type(node).__name__ for name, node in tree.children.items()}
        assert kinds == {"dumps": "ForeignerObject", "own": "Function",
                         "added_later": "ForeignerObject"}, kinds
        assert not ot.ForeignerObject.matches(key="own", py_obj=1, parent=tree)
        assert not ot.ForeignerObject.matches(key=3, py_obj=1, parent=tree)
        assert not ot.ForeignerObject.matches(key="dumps", py_obj=1)
        assert repr(tree["dumps"].public_view()) == "app.dumps: Foreigner"
    """)


def test_class_members_come_in_source_order_and_foreign_ones_are_left_out(tmp_path):
    run_scenario(tmp_path, """
        app = project.load("app", "class C:\\n    z = 1\\n    a = 2\\n    def m(self):\\n        pass\\n")
        app.C.extra = 5
        tree = project.tree(app)
        assert list(tree["C"].children) == ["z", "a", "m"], list(tree["C"].children)
    """)


def test_a_module_is_never_updated_for_its_own_names(tmp_path):
    run_scenario(tmp_path, """
        app = project.load("app", "X = 1\\n")
        project.load("other", "from app import X\\n")
        # The module's own imports hold its name (a module that imports itself).
        core.source_registry.module_for_name("app").add_import("app.X")
        importers = core.source_registry.importers_of("app.X")
        assert sorted(key.full_name for key in importers) == ["app", "other"], importers
        old = project.tree(app)
        new = project.sandbox("app", "X = 2\\n")
        got = [repr(a) for a in old.compare(new)]
        assert "UpdateModule other.py" in got and "UpdateModule app.py" not in got, got
    """)


def test_a_reload_that_fails_midway_is_rolled_back_past_a_failing_undo(tmp_path):
    run_scenario(tmp_path, """
        from tovarin.vessik.diagnostics.errors import EngineError
        text = (
            "class Meta(type):\\n"
            "    def __setattr__(cls, name, value):\\n"
            "        if name == 'locked':\\n"
            "            raise AttributeError('locked')\\n"
            "        super().__setattr__(name, value)\\n"
            "class C(metaclass=Meta):\\n"
            "    a = {}\\n"
            "    locked = {}\\n"
            "    z = {}\\n"
            "T = (1,)\\n")
        app = project.load("app", text.format(1, 1, 1))
        before = snapshot(vars(app))
        old, new = project.tree(app), project.sandbox("app", text.format(2, 2, 2))
        executed = []
        try:
            for action in old.compare(new):
                action.execute(executed)
        except AttributeError:
            pass
        else:
            raise AssertionError("the locked attribute was stored")
        assert [repr(a) for a in executed] == ["Update Variable: app.C.a",
                                               "Update Variable: app.C.locked"], executed
        try:
            ot.rollback_actions(executed)
        except EngineError as error:
            assert "1 of 4 undo steps failed" in str(error), error
        else:
            raise AssertionError("the failed undo was not reported")
        assert executed == []
        same(before, snapshot(vars(app)))
        ot.rollback_actions(executed)  # a second rollback has nothing left to undo
        same(before, snapshot(vars(app)))
    """)
