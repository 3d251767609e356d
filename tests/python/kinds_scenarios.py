"""Reload scenarios with the engine's own kinds: a real module is loaded (with a second module that
imports from it), its new text runs in a sandbox module, both become object trees, the actions of
their comparison are executed and then rolled back. Each scenario runs in a fresh interpreter
(see `run_scenario`), since it puts a core into the builtins and patches live objects."""

import pathlib
import textwrap

from conftest import run_python

TESTS = pathlib.Path(__file__).parent

PREAMBLE = '''
import functools, gc, json, os, sys, textwrap, types
import tree_kinds as tk
from tovarin.vessik.objects import object_tree as ot
from tovarin.vessik.objects.kind_support import ReloadContext
from tovarin.vessik.diagnostics.errors import UnpatchableChangeError

core = tk.start(os.getcwd(), kinds=[])
project = tk.Project(os.getcwd(), core)


def state(value):
    """What a reload may change of a live object, by identity where identity matters."""
    if isinstance(value, types.FunctionType):
        return ("function", value.__code__, value.__defaults__, value.__kwdefaults__,
                repr(value.__annotations__), value.__doc__, dict(value.__dict__),
                value.__closure__)
    if isinstance(value, (classmethod, staticmethod)):
        return (type(value), value.__func__, state(value.__func__))
    if isinstance(value, property):
        return (type(value), value.fget, value.fset, value.fdel)
    if isinstance(value, list):
        return ("list", list(value))
    if isinstance(value, dict):
        return ("dict", dict(value))
    return None


def snapshot(namespace, module_name):
    """Every name with its value, and within the module's classes and dictionaries, by identity."""
    taken = {}
    for name, value in list(namespace.items()):
        nested = None
        if isinstance(value, type) and value.__module__ == module_name:
            nested = snapshot(dict(vars(value)), module_name)
            nested["__bases__"] = (value.__bases__, None, None)
            for extra in ("_member_map_", "_member_names_", "_value2member_map_"):
                if extra in vars(value):
                    nested[extra + " copy"] = (None, None, repr(getattr(value, extra)))
        elif isinstance(value, dict) and name != "__builtins__":
            nested = snapshot(value, module_name)
        taken[name] = (value, nested, state(value))
    return taken


def same(a, b, where):
    assert a.keys() == b.keys(), (where, sorted(a.keys() ^ b.keys()))
    for name in a:
        (va, na, sa), (vb, nb, sb) = a[name], b[name]
        assert va is vb, (where, name, va, vb)
        assert sa == sb, (where, name, sa, sb)
        if na is not None:
            same(na, nb, where + "." + str(name))


def load(old_text, users=None):
    """The module app from its text, and a module with the given text importing from it (b, or
    star for a star import)."""
    app = project.load("app", old_text)
    b = project.load("star" if "*" in (users or "") else "b", users) if users else None
    return app, b


def reload(app, new_text):
    """The actions of the comparison (their texts) and the executed list."""
    old = project.tree(app)
    new = project.sandbox("app", new_text)
    executed = []
    with ReloadContext():
        actions = old.compare(new)
        for action in actions:
            action.execute(executed)
            action.post_execute()
    return [repr(a) for a in actions], executed


def unpatchable(app, new_text):
    """The data of the unpatchable-change error of the comparison."""
    old = project.tree(app)
    new = project.sandbox("app", new_text)
    try:
        with ReloadContext():
            old.compare(new)
    except UnpatchableChangeError as error:
        return error.data
    raise AssertionError("no unpatchable change")
'''


def run_scenario(tmp_path, code):
    """Runs the scenario's code after the preamble in a fresh interpreter; answers its output."""
    result = run_python(PREAMBLE + textwrap.dedent(code), env={"PYTHONPATH": str(TESTS)},
                        cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def round_trip(tmp_path, old_text, new_text, expected_actions, after, users=None,
               setup="", rolled_back=()):
    """Loads app (and b), reloads app with the new text, checks the action texts and the
    expressions `after`, rolls back and checks that every name, class member and dictionary item
    of app and b is back, by identity and state, and then the expressions `rolled_back`."""
    run_scenario(tmp_path, f"""
        app, b = load({textwrap.dedent(old_text)!r}, {textwrap.dedent(users or "") or None!r})
        exec({setup!r})
        before = snapshot(vars(app), "app")
        users_before = snapshot(vars(b), b.__name__) if b else None
        names, executed = reload(app, {textwrap.dedent(new_text)!r})
        expected = {list(expected_actions)!r}
        assert names == expected, names
        for check in {list(after)!r}:
            assert eval(check), check
        ot.rollback_actions(executed)
        same(before, snapshot(vars(app), "app"), "app")
        if b:
            same(users_before, snapshot(vars(b), b.__name__), b.__name__)
        for check in {list(rolled_back)!r}:
            assert eval(check), check
        print("done")
    """)
