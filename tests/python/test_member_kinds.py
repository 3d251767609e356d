"""The class and member kinds: which kind each member of a class gets, reloads that patch
classes, methods, class and static methods, properties, enumerations and data classes in place,
each followed by a rollback, and the changes that cannot be patched."""

import json

import pytest

from kinds_scenarios import round_trip, run_scenario
from tovarin.vessik.objects import member_kinds as mk
from tovarin.vessik.objects import value_kinds as vk


@pytest.mark.parametrize("kind, priority, kind_name", [
    (vk.ReferenceNode, 10000, "Reference"), (vk.FunctionNode, 10, "Function"),
    (vk.CachedFunctionNode, 40, "CachedFunction"), (vk.LambdaNode, 20, "Lambda"),
    (vk.DictionaryNode, 30, "Dictionary"), (vk.DictionaryItemNode, 20, "DictionaryItem"),
    (vk.VariableNode, 5, "Variable"), (vk.AllNode, 80, "All"), (vk.ImportNode, 20000, "Import"),
    (vk.CollectionBase, 100, "Object"), (vk.IterableNode, 100, "Iterable"),
    (vk.ListNode, 100, "List"), (vk.TupleNode, 100, "Tuple"),
    (vk.DecoratedFunctionNode, 30, "DecoratedFunction"),
    (vk.MockedFunctionNode, 11, "MockedFunction"),
    (vk.DecoratedFunctionObjectNode, 30, "DecoratedFunctionObject"),
    (mk.PropertyNode, 10, "Property"), (mk.PropertyGetNode, 10, "PropertyGet"),
    (mk.PropertySetNode, 10, "PropertySet"), (mk.PropertyDelNode, 10, "PropertyDel"),
    (mk.ClassNode, 30, "Class"), (mk.DataClassNode, 30, "DataClass"),
    (mk.MethodNode, 10, "Method"), (mk.DecoratedMethodNode, 12, "Method"),
    (mk.CachedMethodNode, 30, "Method"), (mk.ClassMethodNode, 15, "ClassMethod"),
    (mk.DecoratedClassMethodNode, 30, "ClassMethod"),
    (mk.CachedClassMethodNode, 40, "CachedClassMethod"), (mk.StaticMethodNode, 20, "StaticMethod"),
    (mk.EnumNode, 40, "Enum"), (mk.EnumAttrNode, 40, "EnumAttr"),
    (mk.LambdaMethodNode, 20, "LambdaMethod"),
    (mk.DecoratedStaticMethodNode, 30, "DecoratedStaticMethod"),
    (mk.CachedStaticMethodNode, 40, "CachedStaticMethod"),
    (mk.DecoratedMethodObjectNode, 12, "DecoratedMethodObject"),
])
def test_class_level_values(kind, priority, kind_name):
    assert kind.priority() == priority
    assert kind.kind_name == kind_name
    abstract = kind in (vk.CollectionBase, vk.IterableNode)
    assert vars(kind)["__abstract__"] is abstract


def test_parent_kinds_and_the_function_update_class():
    assert mk.MethodNode.parent_kinds() == [mk.ClassNode]
    assert mk.PropertyGetNode.parent_kinds() == [mk.PropertyNode]
    assert mk.EnumAttrNode.parent_kinds() == [mk.EnumNode]
    assert vk.DictionaryItemNode.parent_kinds() == [vk.DictionaryNode]
    # Every function and method kind patches through the function kind's update class.
    for kind in (vk.CachedFunctionNode, vk.LambdaNode, vk.DecoratedFunctionNode, mk.MethodNode,
                 mk.ClassMethodNode, mk.CachedStaticMethodNode, mk.PropertySetNode):
        assert issubclass(kind.UpdateAction, vk.FunctionNode.UpdateAction), kind
    assert issubclass(mk.DataClassNode.UpdateAttrsAction, vk.VariableNode.UpdateAction)


CLASSES = '''
import enum, functools
from dataclasses import dataclass

def log(fn):
    @functools.wraps(fn)
    def wrapper(*args):
        return fn(*args)
    return wrapper

class Holder:
    def __init__(self, fn):
        self.func = fn
    def __get__(self, obj, owner=None):
        return self

class C:
    greeting = "hi"
    def plain(self):
        return 1
    @log
    def logged(self):
        return 1
    @functools.lru_cache
    def cached(self):
        return 1
    @Holder
    def held(self):
        return 1
    key = lambda self: 1
    @classmethod
    def make(cls):
        return cls
    @classmethod
    @log
    def logged_make(cls):
        return cls
    @classmethod
    @functools.lru_cache
    def cached_make(cls):
        return cls
    @staticmethod
    def util():
        return 1
    @staticmethod
    @log
    def logged_util():
        return 1
    @staticmethod
    @functools.lru_cache
    def cached_util():
        return 1
    @property
    def x(self):
        return 1
    @x.setter
    def x(self, value):
        pass
    @x.deleter
    def x(self):
        pass
    def get_z(self):
        return 3
    z = property(get_z)
    @functools.cached_property
    def total(self):
        return 1
    again = plain
    class Inner:
        v = 1

@dataclass
class Point:
    x: int
    y: int = 0

class Color(enum.Enum):
    A = 1
    B = 2
    ALIAS = 2
'''

KINDS = {
    "app.C": ("Class", "Class"), "app.C.greeting": ("Variable", "Variable"),
    "app.C.plain": ("Method", "Method"), "app.C.logged": ("Method", "Method"),
    "app.C.cached": ("Method", "Method"), "app.C.held": ("DecoratedMethodObject",
                                                         "DecoratedMethodObject"),
    "app.C.key": ("LambdaMethod", "LambdaMethod"), "app.C.make": ("ClassMethod", "ClassMethod"),
    "app.C.logged_make": ("ClassMethod", "ClassMethod"),
    "app.C.cached_make": ("CachedClassMethod", "CachedClassMethod"),
    "app.C.util": ("StaticMethod", "StaticMethod"),
    "app.C.logged_util": ("DecoratedStaticMethod", "DecoratedStaticMethod"),
    "app.C.cached_util": ("CachedStaticMethod", "CachedStaticMethod"),
    "app.C.x": ("Property", "Property"), "app.C.x.fget": ("PropertyGet", "PropertyGet"),
    "app.C.x.fset": ("PropertySet", "PropertySet"), "app.C.x.fdel": ("PropertyDel", "PropertyDel"),
    "app.C.z": ("Property", "Property"), "app.C.z.fget": ("Reference", "Object"),
    "app.C.total": ("Property", "Property"), "app.C.total.fget": ("PropertyGet", "PropertyGet"),
    "app.C.again": ("Reference", "Object"), "app.C.Inner": ("Class", "Class"),
    "app.C.Inner.v": ("Variable", "Variable"), "app.Point": ("DataClass", "DataClass"),
    "app.Point.y": ("Variable", "Variable"),
    "app.Point.__dataclass_fields__": ("Variable", "Variable"),
    "app.Color": ("Enum", "Enum"), "app.Color.A": ("EnumAttr", "EnumAttr"),
    "app.Color.ALIAS": ("Reference", "Object"),
}

# The exact kind classes where two kinds share a kind name.
CLASSES_OF = {
    "app.C.logged": "DecoratedMethodNode", "app.C.cached": "CachedMethodNode",
    "app.C.logged_make": "DecoratedClassMethodNode", "app.C.plain": "MethodNode",
}


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    output = run_scenario(tmp_path_factory.mktemp("classes"), f"""
        app, _ = load({CLASSES!r})
        nodes = project.tree(app).collect_all()
        print(json.dumps({{name: [node.kind_name, type(node.public_view()).__name__,
                                 type(node).__name__]
                          for name, node in nodes.items()}}))
    """)
    return json.loads(output)


@pytest.mark.parametrize("name", sorted(KINDS))
def test_each_member_gets_its_kind_and_view(tree, name):
    kind_name, view, cls = tree[name]
    assert (kind_name, view) == KINDS[name]
    if name in CLASSES_OF:
        assert cls == CLASSES_OF[name]


def test_members_without_a_source_definition_are_left_out(tree):
    assert "app.C.__init__" not in tree and "app.C.__dict__" not in tree
    assert "app.Color._member_map_" not in tree and "app.Point.__init__" not in tree


GREETER = '''
class Base:
    def hello(self):
        return "base"

class Greeter(Base):
    greeting = "hi"

    def __init__(self):
        self.n = 1

    def hello(self):
        return self.greeting
'''

ENUM = '''
import enum

class Color(enum.Enum):
    A = 1
    B = 2
    ALIAS = 2
'''

PROPERTY = '''
class C:
    @property
    def x(self):
        return 1
'''


@pytest.mark.parametrize("old, new, actions, after", [
    pytest.param(
        GREETER, GREETER + "\n    def shout(self):\n        return super().hello().upper() + MARK\n"
        "\nMARK = '!'\n",
        ["Add Variable: app.MARK", "Add Method: app.Greeter.shout"],
        ["instance.shout() == 'BASE!'",
         "app.Greeter.shout.__globals__ is vars(app)",
         "app.Greeter.shout.__closure__[0].cell_contents is app.Greeter"],
        id="method added, super and live globals"),
    pytest.param(
        GREETER, GREETER.replace("return self.greeting", "return self.greeting * 2"),
        ["Update Method: app.Greeter.hello"],
        ["instance.hello() == 'hihi'", "app.Greeter.hello is before['Greeter'][1]['hello'][0]"],
        id="method body"),
    pytest.param(
        GREETER, GREETER.replace("self.n = 1", "super().__init__()\n        self.n = 2"),
        # The method below it moved down a line: its code changes too.
        ["Update Method: app.Greeter.__init__", "Update Method: app.Greeter.hello"],
        ["app.Greeter().n == 2"],
        id="method that starts to use super"),
    pytest.param(
        GREETER, GREETER.replace('greeting = "hi"', 'greeting = "hello"'),
        ["Update Variable: app.Greeter.greeting"],
        ["instance.hello() == 'hello'"],
        id="class variable"),
    pytest.param(
        GREETER, GREETER + "\nclass Loud(Greeter):\n    def hello(self):\n"
        "        return super().hello().upper()\n",
        ["Add Class: app.Loud"],
        ["app.Loud().hello() == 'HI'", "app.Loud.__bases__ == (app.Greeter,)",
         "isinstance(app.Loud(), app.Base)"],
        id="class added, based on a live class"),
    pytest.param(
        "class C:\n    class Inner:\n        v = 1\n    class Gone:\n        pass\n",
        "class C:\n    class Inner:\n        v = 2\n",
        ["Delete Class: app.C.Gone", "Update Variable: app.C.Inner.v"],
        ["app.C.Inner.v == 2", "not hasattr(app.C, 'Gone')"],
        id="nested classes"),
    pytest.param(
        PROPERTY, PROPERTY.replace("return 1", "return 2"),
        ["Update PropertyGet: app.C.x.fget"],
        ["instance.x == 2", "vars(app.C)['x'] is before['C'][1]['x'][0]"],
        id="property getter"),
    pytest.param(
        PROPERTY, PROPERTY + "    @x.setter\n    def x(self, value):\n        self._x = value\n",
        ["Update Property: app.C.x"],
        ["setattr(instance, 'x', 5) or instance._x == 5",
         "vars(app.C)['x'].fget is before['C'][1]['x'][0].fget"],
        id="property setter added"),
    pytest.param(
        "class C:\n    @classmethod\n    def make(cls):\n        return 1\n"
        "    @staticmethod\n    def util():\n        return 1\n",
        "class C:\n    @classmethod\n    def make(cls):\n        return 2\n"
        "    @staticmethod\n    def util():\n        return 3\n",
        ["Update ClassMethod: app.C.make", "Update StaticMethod: app.C.util"],
        ["app.C.make() == 2 and app.C.util() == 3",
         "vars(app.C)['make'] is before['C'][1]['make'][0]",
         "vars(app.C)['util'] is before['C'][1]['util'][0]"],
        id="class and static methods keep their descriptors"),
    pytest.param(
        "class C:\n    @classmethod\n    def make(cls):\n        return 1\n",
        "class C:\n    @staticmethod\n    def make():\n        return 2\n",
        ["DeepUpdate ClassMethod: app.C.make"],
        ["isinstance(vars(app.C)['make'], staticmethod)", "app.C.make() == 2"],
        id="class method became a static method"),
    pytest.param(
        "import functools\nclass C:\n    @functools.lru_cache\n    def f(self):\n        return 1\n"
        "c = C()\nc.f()\n",
        "import functools\nclass C:\n    @functools.lru_cache\n    def f(self):\n        return 2\n"
        "c = C()\nc.f()\n",
        ["Update Method: app.C.f"],
        ["app.C.f.cache_info().currsize == 0", "app.c.f() == 2"],
        id="cached method"),
    pytest.param(
        ENUM, ENUM.replace("B = 2\n    ALIAS = 2", "B = 3\n    ALIAS = 3"),
        ["Update EnumAttr: app.Color.B"],
        ["app.Color(3) is app.Color.B", "app.Color.B is before['Color'][1]['B'][0]",
         "app.Color.B.value == 3", "2 not in app.Color._value2member_map_"],
        id="enumeration value, same member"),
    pytest.param(
        ENUM, ENUM + "    C = 4\n",
        ["Add EnumAttr: app.Color.C"],
        ["app.Color.C is app.Color(4)", "type(app.Color.C) is app.Color",
         "list(app.Color) == [app.Color.A, app.Color.B, app.Color.C]"],
        id="enumeration member added"),
    pytest.param(
        ENUM, ENUM.replace("    A = 1\n", ""),
        ["Delete EnumAttr: app.Color.A"],
        ["list(app.Color) == [app.Color.B]", "not hasattr(app.Color, 'A')"],
        id="enumeration member deleted"),
    pytest.param(
        "import enum\nclass Num(enum.IntEnum):\n    X = 1\n    Y = 2\nHELD = {'y': Num.Y}\n",
        "import enum\nclass Num(enum.IntEnum):\n    X = 1\n    Y = 5\nHELD = {'y': Num.Y}\n",
        ["Update EnumAttr: app.Num.Y", "Update DictionaryItem: app.HELD.y"],
        ["app.Num.Y == 5 and app.Num(5) is app.Num.Y", "type(app.Num.Y) is app.Num",
         "app.HELD['y'] is app.Num.Y"],
        id="integer enumeration value"),
    pytest.param(
        "import enum\nclass F(enum.Flag):\n    A = 1\n    B = 2\n",
        "import enum\nclass F(enum.Flag):\n    A = 1\n    B = 2\n    C = 4\n",
        ["Add EnumAttr: app.F.C"],
        ["(app.F.A | app.F.C).value == 5", "app.F.C in app.F(7)", "~app.F.A == app.F.B | app.F.C"],
        id="flag member added"),
    pytest.param(
        "from dataclasses import dataclass\n@dataclass\nclass Point:\n    x: int\n    y: int\n",
        "from dataclasses import dataclass\n@dataclass\nclass Point:\n    x: int\n    y: int\n"
        "    z: int = 0\n",
        ["Update DataClass: app.Point", "Add Variable: app.Point.z"],
        ["app.Point(1, 2).z == 0 and app.Point(1, 2, 3).z == 3",
         "repr(app.Point(1, 2)) == 'Point(x=1, y=2, z=0)'",
         "[f.name for f in __import__('dataclasses').fields(app.Point)] == ['x', 'y', 'z']"],
        id="data class field added"),
    pytest.param(
        "from dataclasses import dataclass\n@dataclass(frozen=True)\nclass F:\n    a: int\n",
        "from dataclasses import dataclass\n@dataclass(frozen=True)\nclass F:\n    a: int\n"
        "    b: int = 1\n",
        ["Update DataClass: app.F", "Add Variable: app.F.b"],
        ["app.F(1).b == 1",
         "__import__('pytest').raises(__import__('dataclasses').FrozenInstanceError,"
         " setattr, app.F(1), 'a', 2)"],
        id="frozen data class"),
    pytest.param(
        "class P:\n    x: int = 0\n",
        "from dataclasses import dataclass\n@dataclass\nclass P:\n    x: int = 0\n",
        ["Add Foreigner: app.dataclass", "Update Class: app.P"],
        ["app.P(5).x == 5", "repr(app.P()) == 'P(x=0)'", "app.P(1) == app.P(1)"],
        id="class becomes a data class"),
    pytest.param(
        "class C:\n    def one(self):\n        return 1\n    def two(self):\n        return 2\n"
        "    z = property(one)\n",
        "class C:\n    def one(self):\n        return 1\n    def two(self):\n        return 2\n"
        "    z = property(two)\n",
        ["Update Property: app.C.z"],
        ["instance.z == 2", "vars(app.C)['z'].fget is app.C.two"],
        id="property of the call form, another method"),
    pytest.param(
        "import functools\nclass C:\n    @functools.cached_property\n    def total(self):\n"
        "        return 1\n",
        "import functools\nclass C:\n    @functools.cached_property\n    def total(self):\n"
        "        return 2\n",
        ["Update PropertyGet: app.C.total.fget"], ["instance.total == 2"],
        id="cached property"),
    pytest.param(
        "import functools\ndef log(fn):\n    @functools.wraps(fn)\n    def wrapper(*a):\n"
        "        return fn(*a)\n    return wrapper\n"
        "class C:\n    @log\n    def m(self):\n        return 1\n"
        "    @classmethod\n    @log\n    def make(cls):\n        return 1\n",
        "import functools\ndef log(fn):\n    @functools.wraps(fn)\n    def wrapper(*a):\n"
        "        return fn(*a)\n    return wrapper\n"
        "class C:\n    @log\n    def m(self):\n        return 2\n"
        "    @classmethod\n    @log\n    def make(cls):\n        return 2\n",
        ["Update Method: app.C.m", "Update ClassMethod: app.C.make"],
        ["instance.m() == 2 and app.C.make() == 2",
         "vars(app.C)['m'] is before['C'][1]['m'][0]"],
        id="decorated method and class method"),
])
def test_reload_and_rollback(tmp_path, old, new, actions, after):
    setup = ("instance = app.Greeter()" if "Greeter" in old else
             "instance = app.C()" if "class C:" in old else "")
    round_trip(tmp_path, old, new, actions, after, setup=setup)


@pytest.mark.parametrize("old, new, reason, key, name", [
    pytest.param(GREETER, "class Base:\n    pass\n", "Class Deleted", "class", "app.Greeter",
                 id="class deleted"),
    pytest.param(GREETER, "GreeterX = 1\n" + GREETER.replace("class Greeter(Base):",
                                                         "class Greeter(object):"),
                 "Changed base class", "class", "app.Greeter", id="base changed"),
    pytest.param("class M(type):\n    pass\nclass A:\n    pass\n",
                 "class M(type):\n    pass\nclass A(metaclass=M):\n    pass\n",
                 "Changed base class", "class", "app.A", id="metaclass changed"),
    pytest.param("class A:\n    pass\n", "A = 1\n", "Class Deleted", "class", "app.A",
                 id="class became a value"),
    pytest.param(GREETER, GREETER.replace("    def hello(self):\n        return self.greeting\n",
                                          ""),
                 "Function deleted", "function", "app.Greeter.hello", id="method deleted"),
])
def test_changes_that_cannot_be_patched(tmp_path, old, new, reason, key, name):
    # The details name the user's class or function itself (the log shows its display form).
    run_scenario(tmp_path, f"""
        app, _ = load({old!r})
        before = snapshot(vars(app), "app")
        data = unpatchable(app, {new!r})
        assert data == {{"reason": {reason!r}, {key!r}: {name!r}}}, data
        same(before, snapshot(vars(app), "app"), "app")
    """)


def test_a_failing_reload_restores_classes_and_enumerations(tmp_path):
    run_scenario(tmp_path, """
        old_text = ("import enum\\nclass Color(enum.Enum):\\n    A = 1\\n    B = 2\\n"
                    "class C:\\n    @property\\n    def x(self):\\n        return 1\\n"
                    "    @classmethod\\n    def make(cls):\\n        return 1\\n")
        new_text = ("import enum\\nclass Color(enum.Enum):\\n    A = 1\\n    B = 3\\n    C = 4\\n"
                    "class C:\\n    @property\\n    def x(self):\\n        return 2\\n"
                    "    @x.setter\\n    def x(self, v):\\n        pass\\n"
                    "    @classmethod\\n    def make(cls):\\n        return 2\\n"
                    "    def added(self):\\n        return 1\\n")
        app, _ = load(old_text)
        before = snapshot(vars(app), "app")
        maps = repr((app.Color._member_map_, app.Color._member_names_,
                     app.Color._value2member_map_))
        old, new = project.tree(app), project.sandbox("app", new_text)
        executed = []
        with ReloadContext():
            for action in old.compare(new):
                action.execute(executed)
        assert app.Color(3) is app.Color.B and app.C().x == 2 and app.C.make() == 2
        ot.rollback_actions(executed)
        same(before, snapshot(vars(app), "app"), "app")
        assert maps == repr((app.Color._member_map_, app.Color._member_names_,
                             app.Color._value2member_map_))
        assert app.Color(2) is app.Color.B and not hasattr(app.Color, "C")
        assert app.C().x == 1 and app.C.make() == 1 and not hasattr(app.C, "added")
    """)
