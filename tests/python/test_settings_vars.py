"""Settings variables and the groups that hold them: values, conversion, checks, the walk."""

import copy
import inspect
import types
from typing import List, Optional, Union

import pytest

from tovarin.vessik.settings_library import (
    ComputedVarError,
    Ctx,
    CtxGroup,
    NoTypeError,
    NoValueError,
    UndefinedVarError,
    ValidationErrors,
    WrongTypeError,
    computed_ctx_var,
    ctx_var,
)
from tovarin.vessik.settings_library.ctx import CtxVar
from tovarin.vessik.settings_library.vars import (
    BaseVar,
    ComputedMixin,
    FinalVar,
    Var,
    VarGroup,
    VarType,
)

NO_ANNOTATION = object()


def root_with(var, annotation=NO_ANNOTATION, name="app", annotations=None, **more):
    """A context root (it reads nothing from outside) holding `var` as `v`, plus the members
    `more` with their `annotations`."""
    def body(namespace):
        namespace.update(v=var, **more)
        namespace["__annotations__"] = dict(annotations or {})
        if annotation is not NO_ANNOTATION:
            namespace["__annotations__"]["v"] = annotation

    return types.new_class("Root", (Ctx,), exec_body=body)(name)


def leaf(group, name):
    """The variable object itself, past the group's attribute rule."""
    return object.__getattribute__(group, name)


# ---- Variables


def test_the_classes_are_generic_abstract_interpreter_classes():
    assert VarType.__name__ == "VarType"
    assert Var[int].__origin__ is Var and VarGroup[CtxVar].__origin__ is VarGroup
    with pytest.raises(TypeError, match="abstract"):
        FinalVar()
    BaseVar()  # groups derive from it: it can be made

    class Constant(FinalVar):
        def _init_value(self):
            self._value = 42

        def _get_errors(self):
            return super()._get_errors()

        def _get_value(self):
            return self._value

        def _set_value(self, new_value):
            pass

    root = root_with(Constant(), int)
    assert root.v == 42 and root.errors == []


def test_default_and_default_factory():
    assert root_with(Var(5), int).v == 5
    assert root_with(Var(), int).v is None

    calls = []

    def factory():
        calls.append(1)
        return 2

    declared = Var(1, factory)
    first, second = root_with(declared, int), root_with(declared, int)
    # The factory wins over the default and runs once, when the variable is made.
    assert first.v == second.v == 2
    assert calls == [1]

    with pytest.raises(ZeroDivisionError):
        class Broken(Ctx):
            v: int = ctx_var(default_factory=lambda: 1 / 0)


@pytest.mark.parametrize("current, expected", [(0, 7), (False, 7), ("", 7), (None, 7), (3, 3)])
def test_initial_value_replaces_only_a_false_current_value(current, expected):
    var = Var(7)
    var._value = current
    var._init_value()
    assert var._value == expected


@pytest.mark.parametrize("type_, text, expected", [
    (bool, "True", True),
    (bool, "true", False),
    (bool, "TRUE", False),
    (bool, "1", False),
    (bool, "", False),
    (bool, " True", False),
    (int, "12", 12),
    (float, "0.7", 0.7),
    (str, "abc", "abc"),
])
def test_text_conversion(type_, text, expected):
    var = Var()
    var._type_ = type_
    result = var._from_str(text)
    assert result == expected and type(result) is type_


@pytest.mark.parametrize("type_, error", [(int, ValueError), (None, TypeError),
                                          (List[str], TypeError)])
def test_text_conversion_failures_are_the_interpreters(type_, error):
    var = Var()
    var._type_ = type_
    with pytest.raises(error):
        var._from_str("abc")


@pytest.mark.parametrize("annotation, value, expected", [
    (NO_ANNOTATION, 5, [NoTypeError]),
    (NO_ANNOTATION, None, [NoTypeError]),
    (int, None, [NoValueError]),
    (Optional[int], None, []),
    (float, 1, [WrongTypeError]),
    (int, True, []),
    (List[str], 5, []),
    ("int", "text", []),
    (str, "text", []),
])
def test_error_check_yields_at_most_one_error(annotation, value, expected):
    errors = root_with(Var(value), annotation).errors
    assert [type(error) for error in errors] == expected
    if expected == [WrongTypeError]:
        assert (errors[0].type_, errors[0].got_type, errors[0].var_name) == (float, int, "app.v")


@pytest.mark.parametrize("annotation, optional, type_", [
    (bool, False, bool),
    (Optional[int], True, int),
    (int | None, True, int),
    (Union[int, str, None], True, int),
    (Union[None, int], True, type(None)),
    (Union[int, str], False, Union[int, str]),
    (List[str], False, List[str]),
    ("int", False, "int"),
    (NO_ANNOTATION, False, None),
])
def test_annotation_gives_type_and_optional_flag(annotation, optional, type_):
    var = leaf(root_with(Var(), annotation), "v")
    assert (var._optional, var._type_) == (optional, type_)


def test_computed_getter_failure_becomes_one_error_and_leaves_it_not_ready():
    failure = LookupError("no such key")

    def getter(root):
        if root.broken:
            raise failure
        return 1

    root = root_with(ComputedMixin(getter), int, broken=CtxVar(False),
                     annotations={"broken": bool})
    root.broken = True
    errors = root.errors
    assert [type(error) for error in errors] == [ComputedVarError]
    assert str(errors[0]).endswith("\n" + repr(failure))
    # Not ready any more: the group hands out the variable object itself.
    assert root.v is leaf(root, "v")


def test_computed_getter_failure_outside_the_exception_family_propagates():
    class Stop(BaseException):
        pass

    def getter(root):
        if root.stop:
            raise Stop()
        return 1

    root = root_with(ComputedMixin(getter), int, stop=CtxVar(False), annotations={"stop": bool})
    root.stop = True
    with pytest.raises(Stop):
        root.errors


def test_computed_getter_value_is_type_checked():
    errors = root_with(ComputedMixin(lambda root: "text"), int).errors
    assert [type(error) for error in errors] == [WrongTypeError]


def test_computed_getter_runs_on_every_read_and_four_times_per_check():
    calls = []

    def getter(root):
        calls.append(1)
        return 3

    root = root_with(ComputedMixin(getter), int)
    assert len(calls) == 1  # stored once by the walk
    root.v
    root.v
    assert len(calls) == 3
    assert root.errors == []
    assert len(calls) == 7


def test_computed_without_getter_or_setter():
    stored = root_with(ComputedMixin(), int)
    stored.v = 4
    assert stored.v == 4

    fixed = root_with(ComputedMixin(lambda root: 1), int)
    fixed.v = 9
    assert leaf(fixed, "v")._value == 9
    assert fixed.v == 1


def test_computed_setter_receives_the_root_and_the_value():
    def setter(root, value):
        root.base = value

    root = root_with(ComputedMixin(lambda root: root.base * 2, setter), int,
                     base=ctx_var(1), annotations={"base": int})
    root.v = 10
    assert (root.base, root.v) == (10, 20)


def test_text_form_is_the_full_name():
    assert repr(leaf(root_with(Var(True), bool, name="app"), "v")) == "app.v"
    assert repr(leaf(root_with(Var(True), bool, name=""), "v")) == ".v"
    assert repr(Var()) == ""


def test_subclasses_in_python_override_the_operations():
    class Upper(CtxVar):
        def _get_value(self):
            return super()._get_value().upper()

    assert root_with(Upper("abc"), str).v == "ABC"


# ---- Groups


class Database(CtxGroup):
    host: str = ctx_var("localhost")
    port: int = ctx_var(5432)


class App(Ctx):
    b: int = ctx_var(2)
    a: int = ctx_var(1)
    Upper: int = ctx_var(0)
    _private: int = ctx_var(0)
    db = Database(name="ignored")
    tags: list = ctx_var(default_factory=lambda: ["x"])
    label = "a plain value"

    def describe(self):
        return f"{self._name} on {self.db.host}"

    @property
    def evaluated(self):
        raise AssertionError("the walk evaluated a property")


def test_walk_order_and_member_list():
    app = App("app")
    assert [member._name for member in app._children] == ["Upper", "_private", "a", "b", "db", "tags"]
    assert [var._fullname for var in app._flat] == [
        "app.Upper", "app._private", "app.a", "app.b", "app.db.host", "app.db.port", "app.tags"]


def test_nested_group_takes_its_attribute_name_and_links():
    app = App("app")
    assert app.db is leaf(app, "db")
    assert app.db._name == "db"
    assert app.db._root is app and app.db._parent is app
    assert leaf(app.db, "host")._root is app
    assert (app.db.host, app.db.port) == ("localhost", 5432)
    assert app._children is leaf(app, "_children")


def test_instances_work_on_their_own_copies():
    first, second = App("app"), App("app")
    first.a = 10
    first.tags.append("y")
    first.db.port = 1
    assert (second.a, second.tags, second.db.port) == (1, ["x"], 5432)
    declared = App.__dict__["a"]
    assert (declared._value, declared._ready, declared._name) == (None, False, "")


@pytest.mark.parametrize("make, members", [
    # A variable that a subclass replaces by a plain value is no member, and the reverse is one.
    (lambda: type("Root", (type("Base", (Ctx,), {"x": ctx_var(1), "y": 2}),),
                  {"x": 3, "y": ctx_var(4)}), ["y"]),
    # A data descriptor of the class (a property) that shares no name with a variable.
    (lambda: type("Root", (Ctx,), {"p": property(lambda self: 1), "v": ctx_var(1)}), ["v"]),
    # A class that shadows its __dict__ (the lookup goes through inspect's own).
    (lambda: type("Root", (Ctx,), {"__dict__": {}, "v": ctx_var(1), "w": ctx_var(2)}),
     ["v", "w"]),
])
def test_members_are_the_variables_that_a_static_lookup_finds(make, members):
    root = make()("r")
    assert [member._name for member in root._children] == members
    assert [type(inspect.getattr_static(root, name)).__name__ for name in members] == \
        [type(leaf(root, name)).__name__ for name in members]


def test_flat_list_sorts_by_full_name():
    class Inner(CtxGroup):
        z: int = ctx_var(0)

    class Root(Ctx):
        b: int = ctx_var(0)
        a: int = ctx_var(0)
        c = Inner()

    assert [var._fullname for var in Root("r")._flat] == ["r.a", "r.b", "r.c.z"]


def test_base_class_annotation_wins():
    class Base(Ctx):
        x: int = ctx_var(1)

    class Derived(Base):
        x: str = ctx_var("text")

    derived = Derived()
    assert leaf(derived, "x")._type_ is int
    assert [type(error) for error in derived.errors] == [WrongTypeError]


def test_assignment_rules():
    app = App("app")
    app.a = "text"  # stored unchanged; only the check sees it
    assert app.a == "text"
    with pytest.raises(ValidationErrors) as caught:
        app._validate()
    assert [type(error) for error in caught.value.errors] == [WrongTypeError]

    with pytest.raises(UndefinedVarError) as refused:
        app.colour = "red"
    assert str(refused.value) == 'Var grup "app" does not have var "colour"'
    assert not hasattr(app, "colour")

    app.label = "changed"  # plain attributes stay plain
    assert (app.label, app.describe()) == ("changed", "app on localhost")

    app.db = 7  # a nested group is simply replaced
    assert app.db == 7


def test_a_group_accepts_new_names_until_it_is_walked():
    group = VarGroup("g")
    group.extra = 1
    assert group.extra == 1
    group._root = group
    group._process()
    with pytest.raises(UndefinedVarError, match='Var grup "g" does not have var "more"'):
        group.more = 2


def test_errors_are_gathered_in_full_name_order_and_raised_together():
    assert App("app")._errors == []
    assert App("app")._validate() is None

    class Faulty(Ctx):
        z: int = ctx_var()
        a: float = ctx_var(1)
        ok: int = ctx_var(1)

    with pytest.raises(ValidationErrors) as caught:
        Faulty("f")._validate()
    assert [(type(e), e.var_name) for e in caught.value.errors] == [
        (WrongTypeError, "f.a"), (NoValueError, "f.z")]


def test_copy_from_copies_values_and_runs_no_setter():
    setter_calls = []

    class Settings(Ctx):
        a: int = ctx_var(1)
        db = Database()
        c: int = computed_ctx_var(None, lambda root, value: setter_calls.append(value))

    source, target = Settings(), Settings()
    source.a = 5
    source.db.port = 6
    leaf(source, "c")._value = 7
    target.copy_from(source)
    assert (target.a, target.db.port, target.c) == (5, 6, 7)
    assert setter_calls == []


def test_copy_from_a_group_of_another_shape():
    class Short(Ctx):
        a: int = ctx_var(9)

    class Mixed(Ctx):
        a: int = ctx_var(1)
        b = Database()

    class Leaves(Ctx):
        a: int = ctx_var(2)
        b: int = ctx_var(3)

    shorter = Mixed()
    shorter.copy_from(Short())  # the surplus member is left alone
    assert shorter.a == 9
    with pytest.raises(AttributeError):
        Leaves().copy_from(Mixed())  # a leaf paired with a group


def test_walk_order_shows_in_what_a_getter_sees():
    seen = {}

    def getter(root):
        seen.update(before=root.a, after=root.z)
        return 0

    class Root(Ctx):
        a: int = ctx_var(1)
        m: int = computed_ctx_var(getter)
        z: int = ctx_var(2)

    root = Root()
    assert seen["before"] == 1
    assert seen["after"] is leaf(root, "z")


def test_a_failing_getter_stops_the_walk_with_its_own_exception():
    class Root(Ctx):
        m: int = computed_ctx_var(lambda root: {}["missing"])

    with pytest.raises(KeyError):
        Root()


def test_deep_copy_of_a_walked_root_is_independent():
    app = App("app")
    app.a = 3
    clone = copy.deepcopy(app)
    assert clone.a == 3 and clone.db.port == 5432
    assert clone._root is clone and clone.db._root is clone and clone.db._parent is clone
    clone.a = 4
    clone.db.port = 1
    assert (app.a, app.db.port) == (3, 5432)
    with pytest.raises(UndefinedVarError):
        clone.unknown = 1


def test_group_subclass_with_its_own_constructor():
    class Named(Ctx):
        v: int = ctx_var(1)

        def __init__(self, extra):
            self.extra = extra
            super().__init__("named")

    named = Named("value")
    assert (named.extra, named.v, named._fullname) == ("value", 1, "named")
