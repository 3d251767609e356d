"""The function, variable and import kinds: which kind each member of a real module gets, and
reloads that patch functions in place, store values, change dictionaries and lists in place and
replace tuples, each followed by a rollback that puts everything back."""

import json

import pytest

from kinds_scenarios import round_trip, run_scenario

MODULE = '''
import functools
import json as js
from os import path
from unittest import mock

TIMEOUT = 5
ROUTES = {"a": 1, 2: "two", "nested": {"x": 1}}
__all__ = ["compute"]

def compute(x=1):
    return x + 1

async def fetch():
    return 1

sq = lambda x: x * x
h = compute
HANDLERS = [compute, 2, [3]]
PAIR = (1, compute)

def log_calls(fn):
    @functools.wraps(fn)
    def wrapper(*args):
        return fn(*args)
    return wrapper

@log_calls
def g():
    return 1

@functools.lru_cache
def fib(n):
    return n

class Holder:
    def __init__(self, fn):
        self.func = fn
    def __call__(self):
        return self.func()

@Holder
def held():
    return 1

double = mock.MagicMock()
'''

KINDS = {
    "app.functools": "Import", "app.js": "Import", "app.path": "Import",
    "app.TIMEOUT": "Variable", "app.ROUTES": "Dictionary", "app.ROUTES.a": "DictionaryItem",
    "app.ROUTES.[2]": "DictionaryItem", "app.ROUTES.nested": "Dictionary",
    "app.ROUTES.nested.x": "DictionaryItem", "app.__all__": "All",
    "app.compute": "Function", "app.fetch": "Function", "app.sq": "Lambda",
    "app.h": "Reference", "app.HANDLERS": "List", "app.HANDLERS.[0]": "Reference",
    "app.HANDLERS.[1]": "Variable", "app.HANDLERS.[2]": "List", "app.PAIR": "Tuple",
    "app.PAIR.[1]": "Reference", "app.g": "DecoratedFunction", "app.fib": "CachedFunction",
    "app.held": "DecoratedFunctionObject", "app.double": "MockedFunction",
    "app.log_calls": "Function",
}


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    output = run_scenario(tmp_path_factory.mktemp("kinds"), f"""
        app, _ = load({MODULE!r})
        print(json.dumps([line.split(": ") for line in project.tree(app).describe_tree()]))
    """)
    return dict(json.loads(output))


@pytest.mark.parametrize("name", sorted(KINDS))
def test_each_member_gets_its_kind(tree, name):
    assert tree[name] == KINDS[name]


def test_the_function_kinds_get_the_users_function(tmp_path):
    run_scenario(tmp_path, f"""
        app, _ = load({MODULE!r})
        nodes = project.tree(app).collect_all()
        inner = {{name: nodes["app." + name].get_function() for name in
                  ("compute", "g", "fib", "held", "sq")}}
        assert inner["compute"] is app.compute
        assert inner["g"] is app.g.__wrapped__ and inner["g"].__code__.co_name == "g"
        assert inner["fib"] is app.fib.__wrapped__
        assert inner["held"] is app.held.func
        assert nodes["app.g"].get_code() is inner["g"].__code__
        assert nodes["app.h"].target == "compute"
        assert nodes["app.g"].refers_to("g", app.g) and nodes["app.g"].refers_to("g", inner["g"])
    """)


@pytest.mark.parametrize("old, new, actions, after", [
    pytest.param(
        "def compute():\n    return 1\n", "def compute():\n    return 2\n",
        ["Update Function: app.compute"],
        ["app.compute() == 2", "b.compute() == 2", "b.compute is before['compute'][0]",
         "b.compute is app.compute"],
        id="function body"),
    pytest.param(
        "def f(x=1, *, y=[1]):\n    return x\n", "def f(x=2, *, y=[2]):\n    return x\n",
        ["Update Function: app.f"],
        ["app.f() == 2", "app.f.__kwdefaults__ == {'y': [2]}"],
        id="defaults"),
    pytest.param(
        "TIMEOUT = 5\n", "TIMEOUT = 10\n",
        ["Update Variable: app.TIMEOUT", "UpdateModule b.py"],
        ["app.TIMEOUT == 10"],
        id="variable with an importer"),
    pytest.param(
        "import functools\ndef log(fn):\n    @functools.wraps(fn)\n    def wrapper():\n"
        "        return fn()\n    return wrapper\n@log\ndef g():\n    return 1\n",
        "import functools\ndef log(fn):\n    @functools.wraps(fn)\n    def wrapper():\n"
        "        return fn()\n    return wrapper\n@log\ndef g():\n    return 2\n",
        ["Update DecoratedFunction: app.g"],
        ["app.g() == 2", "app.g is before['g'][0]", "b.g is app.g"],
        id="decorated function body"),
    pytest.param(
        "import functools\ndef log(fn):\n    @functools.wraps(fn)\n    def wrapper():\n"
        "        return fn()\n    return wrapper\ndef timed(fn):\n    @functools.wraps(fn)\n"
        "    def wrapper():\n        return fn() * 10\n    return wrapper\n"
        "@log\ndef g():\n    return 1\n",
        "import functools\ndef log(fn):\n    @functools.wraps(fn)\n    def wrapper():\n"
        "        return fn()\n    return wrapper\ndef timed(fn):\n    @functools.wraps(fn)\n"
        "    def wrapper():\n        return fn() * 10\n    return wrapper\n"
        "@timed\ndef g():\n    return 1\n",
        ["DeepUpdate DecoratedFunction: app.g"],
        ["app.g() == 10", "b.g is app.g", "app.g.__wrapped__.__globals__ is vars(app)"],
        id="decorator changed"),
    pytest.param(
        "import functools\n@functools.lru_cache\ndef fib(n):\n    return n\nfib(3)\n",
        "import functools\n@functools.lru_cache\ndef fib(n):\n    return n * 2\n",
        ["Update CachedFunction: app.fib"],
        ["app.fib.cache_info().currsize == 0", "app.fib(3) == 6"],
        id="cached function, cache cleared"),
    pytest.param(
        "sq = lambda x: x * x\n", "sq = lambda x: x * x * x\n",
        ["Update Lambda: app.sq"], ["app.sq(2) == 8"],
        id="lambda"),
    pytest.param(
        "async def fetch():\n    return 1\n", "async def fetch():\n    return 2\n",
        ["Update Function: app.fetch"],
        ["__import__('asyncio').run(app.fetch()) == 2"],
        id="async function"),
    pytest.param(
        "def compute():\n    return 1\nh = compute\n",
        "def compute():\n    return 2\nh = compute\n",
        ["Update Function: app.compute"], ["app.h() == 2", "app.h is app.compute"],
        id="alias gets no action"),
    pytest.param(
        "ROUTES = {'a': 1, 'gone': 0}\n", "ROUTES = {'a': 1, 'b': 2, 3: 'three'}\n",
        ["Add DictionaryItem: app.ROUTES.b", "Add DictionaryItem: app.ROUTES.[3]",
         "Delete DictionaryItem: app.ROUTES.gone"],
        ["app.ROUTES is before['ROUTES'][0]", "app.ROUTES == {'a': 1, 'b': 2, 3: 'three'}"],
        id="dictionary items"),
    pytest.param(
        "def f():\n    return 1\nL = [1, f]\n", "def f():\n    return 2\ndef new():\n"
        "    return f()\nL = [1, f, new, [2]]\n",
        ["Add Function: app.new", "Update Function: app.f", "Update List: app.L"],
        ["app.L is before['L'][0]", "app.L[1] is app.f", "app.L[2] is app.new",
         "app.L[2]() == 2", "app.new.__globals__ is vars(app)", "app.L[3] == [2]"],
        id="list in place, its items live"),
    pytest.param(
        "def f():\n    return 1\nT = (1, f)\n", "def f():\n    return 2\nT = (2, f)\n",
        ["Update Function: app.f", "DeepUpdate Tuple: app.T"],
        ["app.T == (2, app.f)", "app.T[1] is app.f"],
        id="tuple replaced, its items live"),
    pytest.param(
        "from unittest import mock\nfake = mock.MagicMock()\n",
        "from unittest import mock\nfake = mock.MagicMock()\n",
        [], ["app.fake is before['fake'][0]"],
        id="test double kept"),
    pytest.param(
        "import json\nX = json\n", "import os\nX = os\n",
        ["Add Import: app.os", "Delete Import: app.json", "Update Import: app.X"],
        ["app.X is __import__('os')"],
        id="import"),
    pytest.param(
        "def one():\n    return 1\ndef two():\n    return 2\nh = one\n",
        "def one():\n    return 1\ndef two():\n    return 2\nh = two\n",
        ["Update Reference: app.h"], ["app.h is app.two"],
        id="alias of another function"),
    pytest.param(
        "class Holder:\n    def __init__(self, fn):\n        self.func = fn\n"
        "    def __call__(self):\n        return self.func()\n@Holder\ndef held():\n    return 1\n",
        "class Holder:\n    def __init__(self, fn):\n        self.func = fn\n"
        "    def __call__(self):\n        return self.func()\n@Holder\ndef held():\n    return 2\n",
        ["Update DecoratedFunctionObject: app.held"],
        ["app.held() == 2", "app.held is before['held'][0]"],
        id="decorator object keeps the function"),
    pytest.param(
        "def swap(fn):\n    return lambda: 'swapped'\n@swap\ndef g():\n    return 1\n",
        "def swap(fn):\n    return lambda: 'swapped'\n@swap\ndef g():\n    return 2\n",
        ["DeepUpdate DecoratedFunction: app.g"], ["app.g is not before['g'][0]"],
        id="no function behind the decorator: replaced"),
    pytest.param(
        "def swap(fn):\n    return lambda: 'swapped'\n@swap\ndef g():\n    return 1\n",
        "def swap(fn):\n    return lambda: 'swapped'\n@swap\ndef g():\n    return 1\n",
        [], ["app.g is before['g'][0]"],
        id="no function behind the decorator, unchanged"),
])
def test_reload_and_rollback(tmp_path, old, new, actions, after):
    # A second module imports every function and the variable TIMEOUT by name.
    names = [name for name in ("compute", "TIMEOUT", "g")
             if f"def {name}(" in old or f"{name} = " in old]
    users = "from app import " + ", ".join(names) + "\n" if names else None
    round_trip(tmp_path, old, new, actions, after, users=users)


def test_an_added_function_lives_in_the_running_module(tmp_path):
    # The new function reads the module's state as the program changes it, not the sandbox's.
    round_trip(tmp_path, "STATE = 1\n",
               "STATE = 1\ndef read():\n    return STATE\n",
               ["Add Function: app.read"],
               ["app.read() == 1",
                "setattr(app, 'STATE', 7) or app.read() == 7",
                "setattr(app, 'STATE', 1) or True"],
               rolled_back=["not hasattr(app, 'read')"])


@pytest.mark.parametrize("old, new, data", [
    ("def old_helper():\n    return 1\ndef keep():\n    return 2\n",
     "def keep():\n    return 2\n",
     {"reason": "Function deleted", "function": "app.old_helper"}),
    ("async def gone():\n    return 1\n", "X = 1\n",
     {"reason": "Function deleted", "function": "app.gone"}),
])
def test_a_deleted_function_cannot_be_patched(tmp_path, old, new, data):
    run_scenario(tmp_path, f"""
        app, _ = load({old!r})
        before = snapshot(vars(app), "app")
        assert unpatchable(app, {new!r}) == {data!r}
        same(before, snapshot(vars(app), "app"), "app")
    """)


def test_a_changed_export_list_updates_the_star_importers(tmp_path):
    round_trip(tmp_path, "__all__ = ['a']\na = 1\nb = 2\n", "__all__ = ['a', 'b']\na = 1\nb = 2\n",
               ["Update All: app.__all__", "UpdateModule star.py"],
               ["app.__all__ == ['a', 'b']"], users="from app import *\n")


def test_a_function_that_became_a_value_is_replaced(tmp_path):
    round_trip(tmp_path, "def f():\n    return 1\n", "f = 3\n",
               ["DeepUpdate Function: app.f"], ["app.f == 3"])


def test_a_container_that_became_a_value_is_replaced(tmp_path):
    round_trip(tmp_path, "D = {'a': 1}\nL = [1]\n", "D = None\nL = 2\n",
               ["Delete Dictionary: app.D", "Add Variable: app.D", "Delete List: app.L",
                "Add Variable: app.L"],
               ["app.D is None", "app.L == 2"])


def test_a_failing_reload_restores_code_defaults_and_values(tmp_path):
    run_scenario(tmp_path, """
        app, _ = load("def f(x=1):\\n    return x\\nL = [1]\\nD = {'a': 1}\\nT = (1,)\\n")
        before = snapshot(vars(app), "app")
        old = project.tree(app)
        new = project.sandbox("app", "def f(x=2):\\n    return -x\\nL = [2]\\nD = {'a': 2}\\n"
                                     "T = (2,)\\nBOOM = 1\\n")
        executed = []
        try:
            with ReloadContext():
                for action in old.compare(new):
                    action.execute(executed)
                    if executed[-1].obj.name == "T":
                        raise RuntimeError("a later step fails")
        except RuntimeError:
            pass
        assert app.f() == -2 and app.L == [2] and app.D == {"a": 2}
        ot.rollback_actions(executed)
        same(before, snapshot(vars(app), "app"), "app")
        assert app.f() == 1 and app.L == [1] and app.T == (1,) and not hasattr(app, "BOOM")
    """)


def test_a_default_whose_equality_fails_counts_as_changed(tmp_path):
    # The default comes from a variable; its text is unchanged and its texts print alike.
    run_scenario(tmp_path, """
        text = ("class Opaque:\\n"
                "    def __init__(self, v):\\n        self.v = v\\n"
                "    def __eq__(self, other):\\n        raise TypeError('no comparison')\\n"
                "    def __repr__(self):\\n        return 'Opaque()'\\n"
                "LIMIT = Opaque({})\\n"
                "def f(x=LIMIT):\\n    return x.v\\n")
        app, _ = load(text.format(1))
        names, executed = reload(app, text.format(2))
        assert app.f() == 2 and "Update Function: app.f" in names, names
    """)


def test_reloads_in_a_row(tmp_path):
    # The second reload starts from what the first one left: the added function, new code.
    run_scenario(tmp_path, """
        texts = ["def helper():\\n    return 1\\n",
                 "def helper():\\n    return 2\\ndef extra():\\n    return helper() + 10\\n",
                 "def helper():\\n    return 3\\ndef extra():\\n    return helper() + 20\\n"]
        app, _ = load(texts[0])
        helper = app.helper
        symbol = core.source_registry.lookup(project.path("app"))
        for text, expected in zip(texts[1:], (12, 23)):
            old = tk.Project.node(app, symbol, core.source_registry, project.path("app"))
            new = project.sandbox("app", text)
            symbol = new.symbol
            executed = tk.reload(old, new)
            gc.collect()
            assert app.extra() == expected and app.helper is helper, [repr(a) for a in executed]
        assert [repr(a) for a in executed] == ["Update Function: app.helper",
                                               "Update Function: app.extra"]
        ot.rollback_actions(executed)
        gc.collect()
        assert app.extra() == 12 and app.helper() == 2
    """)


def test_a_plug_in_collection_kind_compares_values_its_own_way(tmp_path):
    # What the pandas comparers do: a kind derived from CollectionBase with an equality of its
    # own ("equals"), here for a small frame-like class of the user's module.
    run_scenario(tmp_path, """
        from tovarin.vessik.objects import kind_registry, value_kinds as vk

        class FrameComparer(vk.CollectionBase):
            kind_name = "Frame"

            @classmethod
            def matches(cls, key, py_obj, parent=None):
                return type(py_obj).__name__ == "Frame"

            def same_value(self, new):
                return self.py_obj.equals(new.py_obj)

        core.plugin_registry.kinds = [FrameComparer]
        core.kind_registry.reload()
        text = ("class Frame:\\n    def __init__(self, rows):\\n        self.rows = rows\\n"
                "    def equals(self, other):\\n        return self.rows == other.rows\\n"
                "DATA = Frame({rows})\\n")
        app, _ = load(text.format(rows=[1]))
        assert FrameComparer.priority() == 100
        assert reload(app, text.format(rows=[1]))[0] == []
        names, executed = reload(app, text.format(rows=[1, 2]))
        assert names == ["Update Frame: app.DATA"], names
        assert app.DATA.rows == [1, 2] and type(app.DATA) is app.Frame
        ot.rollback_actions(executed)
        assert app.DATA.rows == [1]
    """)


def test_nodes_are_built_as_their_class_would_build_them(tmp_path):
    # The engine's own kinds are built without calling the class; whatever a subclass or a
    # patched class puts into construction must still run, with the same fields.
    run_scenario(tmp_path, """
        from tovarin.vessik.objects import value_kinds as vk

        seen = []

        class CountedVariable(vk.VariableNode):
            def __post_init__(self):
                super().__post_init__()
                seen.append("variable " + self.name)

        core.plugin_registry.kinds = [CountedVariable]
        core.kind_registry.reload()
        app, _ = load("X = 1\\ndef f():\\n    return 1\\nh = f\\n"
                      "class C:\\n    def m(self):\\n        return 2\\n")
        tree = project.tree(app)
        x, f, m = tree["X"], tree["f"], tree["C"]["m"]
        assert type(x) is CountedVariable and seen == ["variable X"], (type(x), seen)
        assert f.module is tree and f.parent is tree and f.py_obj is app.f
        assert (f.key, f.name, f.symbol.full_name) == ("f", "f", "app.f"), (f.key, f.name, f.symbol)
        assert m.parent is tree["C"] and m.module is tree and m.py_obj is vars(app.C)["m"]
        assert m.symbol.full_name == "app.C.m", m.symbol

        post_init, init = vk.FunctionNode.__post_init__, vk.ReferenceNode.__init__

        def traced_post_init(self):
            seen.append("function " + self.key)
            post_init(self)

        def traced_init(self, *args, **kwargs):
            seen.append("reference " + kwargs["key"])
            init(self, *args, **kwargs)

        vk.FunctionNode.__post_init__, vk.ReferenceNode.__init__ = traced_post_init, traced_init
        try:
            tree = project.tree(app)
        finally:
            vk.FunctionNode.__post_init__, vk.ReferenceNode.__init__ = post_init, init
        assert {"function f", "function m", "reference h"} <= set(seen), seen
        assert tree["f"].name == "f" and tree["h"].target == "f"
    """)


def test_a_kinds_own_action_checks_decide_the_comparison(tmp_path):
    # The engine's function kind asks its actions directly; a kind that brings its own actions
    # is asked through them.
    run_scenario(tmp_path, """
        from tovarin.vessik.objects import value_kinds as vk

        class AlwaysUpdated(vk.FunctionNode):
            class UpdateAction(vk.FunctionNode.UpdateAction):
                @classmethod
                def is_needed(cls, old, new):
                    return True

            class DeepUpdateAction(vk.FunctionNode.DeepUpdateAction):
                @classmethod
                def is_needed(cls, old, new):
                    return False

        text = "def f():\\n    return 1\\n"
        app, _ = load(text)
        assert reload(app, text)[0] == []
        core.plugin_registry.kinds = [AlwaysUpdated]
        core.kind_registry.reload()
        assert type(project.tree(app)["f"]) is AlwaysUpdated
        assert reload(app, text)[0] == ["Update Function: app.f"]
    """)
