"""The object tree's classes: records and their class-level values, the base node, the action
base, the generic add, update and delete actions, the wrapped node, the container node, the
symbolic containers and the comparison of two trees. The trees here are built by hand or with
containers that name their own child kinds, so nothing needs a running core."""

import logging
import types

import pytest

import tovarin.vessik.objects as object_model
from tovarin.vessik import public
from tovarin.vessik.diagnostics.errors import EngineError
from tovarin.vessik.diagnostics.log import logger
from tovarin.vessik.objects import object_tree as ot
from tovarin.vessik.source_model.symbols import SourceSymbol
from tovarin.vessik.support.display_names import display_names

B, W = ot.BaseObject, ot.WrappedObject


# --- Kinds of this file -------------------------------------------------------------------------

class Root(ot.ContainerObject):
    """A module-like root over any object with a namespace; its child kinds are its own."""

    kind_name = "Root"
    kinds = []

    @property
    def child_kinds(self):
        return list(type(self).kinds)

    @property
    def full_name(self):
        return self.key

    def members(self):
        return {k: v for k, v in vars(self.py_obj).items() if not k.startswith("__")}

    def public_view(self):
        return public.Module(py_obj=self.py_obj, name=self.name, fullname=self.full_name,
                             path=None, namespace=self.namespace)


class NoOtherModules:
    """No other module uses these modules' names (the core's registry is never asked)."""

    def find_users(self):
        return []

    def user_module_actions(self):
        return []


class Value(NoOtherModules, ot.WrappedObject):
    kind_name = "Value"

    @classmethod
    def matches(cls, key, py_obj, parent=None):
        return not isinstance(py_obj, (types.SimpleNamespace, type))


class Box(NoOtherModules, ot.ContainerObject):
    """A namespace object as a container; shares the child kinds of its root."""

    kind_name = "Box"

    @classmethod
    def matches(cls, key, py_obj, parent=None):
        return isinstance(py_obj, (types.SimpleNamespace, type))

    @property
    def child_kinds(self):
        return list(type(self.module).kinds)

    def members(self):
        return {k: v for k, v in vars(self.py_obj).items() if not k.startswith("__")}


class Foreign(NoOtherModules, ot.ForeignerObject):
    @classmethod
    def matches(cls, key, py_obj, parent=None):
        return key.startswith("imported")


Root.kinds = [Value, Box, Foreign]


def root(key="app", **members):
    node = Root(module=None, py_obj=types.SimpleNamespace(**members), key=key, parent=None)
    node.module = node
    return node


def built(key="app", **members):
    node = root(key, **members)
    node.process()
    return node


# --- Declarations -----------------------------------------------------------------------------

def test_export_lists():
    assert ot.__all__ == ["ActionBase", "WrappedObject", "ContainerObject", "ForeignerObject"]
    for name in ot.__all__:
        assert getattr(object_model, name) is getattr(ot, name)


@pytest.mark.parametrize("cls, arguments", [
    (B, ["module", "py_obj"]),
    (W, ["module", "py_obj", "key", "parent"]),
    (ot.ForeignerObject, ["module", "py_obj", "key", "parent"]),
    (ot.ContainerObject, ["module", "py_obj", "key", "parent"]),
    (ot.ScopeContainer, ["module", "py_obj", "key", "parent", "symbol"]),
    (ot.SymbolicContainer, ["module", "py_obj", "key", "parent", "symbol"]),
    (ot.ActionBase, ["obj"]),
    (B.AddAction, ["obj"]),
    (B.UpdateAction, ["obj", "new"]),
    (B.DeleteAction, ["obj"]),
    (B.DeepUpdateAction, ["obj", "new"]),
    (W.AddAction, ["obj", "parent"]),
    (W.UpdateAction, ["obj", "new"]),
    (W.DeleteAction, ["obj", "parent"]),
    (W.DeepUpdateAction, ["obj", "new"]),
])
def test_positional_arguments_follow_the_fields(cls, arguments):
    values = [f"value of {name}" for name in arguments]
    made = cls(*values)
    assert [getattr(made, name) for name in arguments] == values
    with pytest.raises(TypeError, match="positional arguments"):
        cls(*values, "one too many")


def test_constructors_take_fields_in_order_positionally_or_by_name():
    node = ot.SymbolicContainer(1, 2, "k", None, "sym")
    assert (node.module, node.py_obj, node.key, node.parent, node.symbol, node.name) == \
        (1, 2, "k", None, "sym", "k")
    assert node.children == {}
    add = W.AddAction("node", "container")  # obj first, although parent is declared first
    assert (add.obj, add.parent) == ("node", "container")
    assert W.DeleteAction(parent="c", obj="n").obj == "n"
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'parent'"):
        W(1, 2, "k")
    with pytest.raises(TypeError, match="unexpected keyword argument 'children'"):
        ot.ContainerObject(1, 2, "k", None, children={})
    with pytest.raises(TypeError, match="takes 3 positional arguments but 4 were given"):
        B(1, 2, 3)
    with pytest.raises(TypeError, match="multiple values"):
        B.UpdateAction(1, obj=2, new=3)


def test_name_is_absent_until_post_initialisation_sets_it():
    with pytest.raises(AttributeError):
        B(None, 1).name
    assert W(None, 1, "key", None).name == "key"


def test_factory_fields_are_new_for_every_instance():
    a, b = ot.ContainerObject(None, 1, "a", None), ot.ContainerObject(None, 1, "b", None)
    assert a.children is not b.children
    d1 = B.DeepUpdateAction(obj=a, new=b)
    d2 = B.DeepUpdateAction(obj=a, new=b)
    assert d1.undo_records == [] and d1.undo_records is not d2.undo_records


@pytest.mark.parametrize("cls, kind_name, priority, abstract", [
    (B, "BaseObject", None, True),
    (W, "Object", 1, True),
    (ot.ForeignerObject, "Foreigner", 10000, False),
    (ot.ContainerObject, "Container", 50, True),
    (ot.ScopeContainer, "Object", 1, True),
    (ot.SymbolicContainer, "SymbolicContainer", 50, True),
])
def test_class_level_values(cls, kind_name, priority, abstract):
    assert cls.kind_name == kind_name
    assert cls.namespace == ""
    assert cls.__dict__["__abstract__"] is abstract
    if priority is not None:
        assert cls.priority() == priority


def test_parent_kinds_and_abstract_operations():
    assert W.parent_kinds() == [ot.ContainerObject]
    assert ot.ContainerObject.parent_kinds() == [ot.ContainerObject]
    assert W.parent_kinds() is not W.parent_kinds()
    for call in (lambda: B.parent_kinds(), lambda: B.matches("k", 1),
                 lambda: ot.ContainerObject(None, 1, "k", None).members(),
                 lambda: B(None, 1).full_name, lambda: ot.ActionBase.is_needed(1, 2),
                 lambda: B.UpdateAction.is_needed(1, 2), lambda: ot.ActionBase(1).is_equal(1)):
        with pytest.raises(NotImplementedError) as raised:
            call()
        assert raised.value.args == ()


def test_resolution_orders_and_nested_actions():
    assert ot.SymbolicContainer.__mro__[:5] == (
        ot.SymbolicContainer, ot.ContainerObject, ot.ScopeContainer, W, B)
    assert ot.SymbolicContainer.from_object.__func__ is ot.ScopeContainer.from_object.__func__
    for name, action_name in [("AddAction", "Add"), ("UpdateAction", "Update"),
                              ("DeleteAction", "Delete"), ("DeepUpdateAction", "DeepUpdate")]:
        base_action, wrapped_action = getattr(B, name), getattr(W, name)
        assert wrapped_action.__bases__ == (base_action,)
        assert base_action.__bases__ == (ot.ActionBase,)
        assert base_action.action_name == wrapped_action.action_name == action_name
        # `name` is the same constant, through the class and through an instance.
        assert wrapped_action.name == action_name
        assert wrapped_action(None, None).name == action_name
        assert wrapped_action.order == 100
        assert getattr(ot.SymbolicContainer, name) is wrapped_action
        assert wrapped_action.__qualname__ == f"WrappedObject.{name}"
    assert ot.ActionBase.order == 100 and ot.ActionBase.action_name == "Action"


def test_equality_rules():
    n1, n2 = W(None, 1, "k", None), W(None, 2, "k", None)
    assert n1 == n2  # own equality: full names
    assert n1 != W(None, 1, "other", None)
    assert n1 != "k" and not (n1 == None)  # noqa: E711
    c = ot.ContainerObject(None, 1, "k", None)
    c.children["x"] = n1
    assert c == ot.ContainerObject(None, 2, "k", None) == n1
    f1 = ot.ForeignerObject(None, 1, "k", None)
    assert f1 == ot.ForeignerObject(None, 1, "k", None)  # generated: all five fields
    assert f1 != ot.ForeignerObject(None, 2, "k", None)
    assert ot.ScopeContainer(None, 1, "k", None, "s") != ot.ScopeContainer(None, 1, "k", None, "t")
    u = W.UpdateAction(obj=n1, new=n2)
    assert u == W.UpdateAction(obj=n2, new=n1)  # fields compare as nodes: by full name
    assert u != W.DeleteAction(obj=n1, parent=None)
    assert u != B.UpdateAction(obj=n1, new=n2)


@pytest.mark.parametrize("make", [
    lambda: W(None, 1, "k", None),
    lambda: ot.ContainerObject(None, 1, "k", None),
    lambda: W.AddAction(obj=1, parent=2),
    lambda: B.DeepUpdateAction.UpdateFrameRecord(1, {}, "k", 2, None),
])
def test_records_are_unhashable(make):
    with pytest.raises(TypeError, match="unhashable"):
        {make()}


# --- Base node ----------------------------------------------------------------------------------

class Named(ot.WrappedObject):
    kind_name = "Thing"


def test_labels_and_texts():
    app = built(x=1)
    node = app["x"]
    assert repr(node) == node.describe() == "Value: app.x"
    assert node.label("some.text") == "Value: some.text"
    assert node.describe_display() == "Value: " + display_names.dotted_name("app.x")
    Named.namespace = "Pandas"
    try:
        assert Named(app, 1, "y", app).describe() == "Pandas.Thing: app.y"
    finally:
        Named.namespace = ""


@pytest.mark.parametrize("module_name, full_name, relative", [
    ("app", "app", ""),
    ("app", "app.x", "x"),
    ("app", "app...x.y", "x.y"),
    ("pkg.app", "pkg.app.C.m", "C.m"),
    ("app.longer", "app", ""),
])
def test_relative_name(module_name, full_name, relative):
    class Fixed(ot.WrappedObject):
        @property
        def full_name(self):
            return self._name

    module = Fixed(None, 1, "m", None)
    module._name = module_name
    node = Fixed(module, 1, "n", None)
    node._name = full_name
    assert node.relative_name == relative


@pytest.mark.parametrize("obj, simple", [
    (None, True), ("text", True), (True, True), (3, True), (2.5, True),
    (str, True), (bool, True), (int, True), (float, True),
    (type("S", (str,), {})("x"), False), (__import__("enum").IntEnum("E", "a").a, False),
    (b"x", False), (1j, False), ((), False), ([1], False), (object(), False),
])
def test_simple_values(obj, simple):
    assert B.is_simple_value(obj) is simple


def test_refers_to_is_identity_and_create_constructs_the_class():
    node = W(None, [1, 2], "k", None)
    assert node.refers_to("other", node.py_obj)
    assert not node.refers_to("k", [1, 2])
    made = Named.create(None, 1, key="k", parent=None)
    assert type(made) is Named and made.name == "k"


def test_public_view_of_nodes():
    app = built(x=[1])
    view = app["x"].public_view()
    assert type(view) is public.Object
    assert (view.py_obj, view.name, view.fullname, view.namespace) == (app.py_obj.x, "x", "app.x", "")
    assert view.module == app.public_view() and view.module is not app["x"].public_view().module
    assert type(ot.ContainerObject.public_view(app)) is public.Container
    assert type(ot.ForeignerObject(app, 1, "f", app).public_view()) is public.Foreigner
    assert app["x"].to_public(public.Object) == view
    with pytest.raises(TypeError, match="multiple values for keyword argument 'name'"):
        app["x"].to_public(public.Object, name="y")


# --- Action base ----------------------------------------------------------------------------------

def test_action_texts_and_views():
    app = built(x=1)
    action = ot.ActionBase(app["x"])
    assert repr(action) == action.describe() == "Action Value: app.x"
    assert action.describe_display() == "Action " + app["x"].describe_display()
    assert action.public_view() == public.Action(obj=app["x"].public_view())
    executed = []
    action.mark_executed(executed)
    action.mark_executed(executed)
    assert executed == [action, action] and executed[0] is action


def test_action_log_line(log_records):
    app = built(x=1)
    W.UpdateAction(obj=app["x"], new=app["x"]).log()
    assert [(r.levelname, r.getMessage(), r.data) for r in log_records] == [
        ("INFO", "Update Value: app.x", {})]


def test_bare_action_equality_and_execute():
    app = built(x=1, y=2)
    a = ot.ActionBase(app["x"])
    assert a == ot.ActionBase(app["x"]) and a != ot.ActionBase(app["y"])
    assert not (a == None) and a != "Action Value: app.x"  # noqa: E711
    executed = []
    with pytest.raises(NotImplementedError):
        a.execute(executed)
    assert executed == []


class Recorder(ot.ActionBase):
    """Notes its prepare and rollback calls; fails where told to."""

    def __init__(self, name, log, fail=()):
        super().__init__(obj=None)
        self.label_, self.log, self.fail = name, log, fail

    def __repr__(self):
        return self.label_

    def prepare_rollback(self):
        self.log.append(("prepare", self.label_))
        if "prepare" in self.fail:
            raise ValueError("prepare")

    def rollback(self):
        self.log.append(("rollback", self.label_))
        if "rollback" in self.fail:
            raise KeyError(self.label_)


def test_rollback_prepares_in_order_then_undoes_in_reverse():
    log = []
    executed = [Recorder(n, log) for n in "ABC"]
    ot.rollback_actions(executed)
    assert log == [("prepare", "A"), ("prepare", "B"), ("prepare", "C"),
                   ("rollback", "C"), ("rollback", "B"), ("rollback", "A")]
    assert executed == []  # one transaction: a second rollback undoes nothing
    ot.rollback_actions(executed)
    assert len(log) == 6


def test_a_failed_undo_step_does_not_stop_the_rollback(log_records):
    log = []
    executed = [Recorder("A", log), Recorder("B", log, fail=("rollback", "prepare")),
                Recorder("C", log)]
    with pytest.raises(EngineError, match="Rollback incomplete: 2 of 6 undo steps failed") as e:
        ot.rollback_actions(executed)
    assert log == [("prepare", "A"), ("prepare", "B"), ("prepare", "C"),
                   ("rollback", "C"), ("rollback", "B"), ("rollback", "A")]
    assert [(step, repr(action), type(error)) for step, action, error in e.value.args[1]] == [
        ("prepare_rollback", "B", ValueError), ("rollback", "B", KeyError)]
    assert [r.getMessage() for r in log_records if r.levelname == "ERROR"] == \
        ["Undo step failed"] * 2
    assert executed == []


def test_an_interrupt_stops_the_rollback_at_once():
    class Interrupted(Recorder):
        def rollback(self):
            raise KeyboardInterrupt

    log = []
    executed = [Recorder("A", log), Interrupted("B", log)]
    with pytest.raises(KeyboardInterrupt):
        ot.rollback_actions(executed)
    assert ("rollback", "A") not in log


# --- Generic actions on live containers ----------------------------------------------------------

def pair(old_members, new_members):
    return built(**old_members), built(**new_members)


def test_add_update_delete_execute_and_roll_back():
    old, new = pair(dict(a=1, b=[1]), dict(b=[2], c=3))
    live = old.py_obj
    before = dict(vars(live))
    add = W.AddAction(obj=new["c"], parent=old)
    update = W.UpdateAction(obj=old["b"], new=new["b"])
    delete = W.DeleteAction(obj=old["a"], parent=old)
    executed = []
    for action in (add, update, delete):
        action.execute(executed)
    assert executed == [add, update, delete]
    assert vars(live) == {"b": [2], "c": 3} and live.b is new.py_obj.b
    assert not hasattr(new.py_obj, "a")  # the new tree is not touched
    ot.rollback_actions(executed)
    assert vars(live) == before and live.b is before["b"]


def test_views_of_actions_show_the_right_node():
    old, new = pair(dict(a=1, b=1), dict(b=2, c=3))
    assert W.AddAction(obj=new["c"], parent=old).public_view() == public.Add(
        obj=new["c"].public_view())
    assert W.UpdateAction(obj=old["b"], new=new["b"]).public_view() == public.Update(
        obj=old["b"].public_view())
    assert W.DeleteAction(obj=old["a"], parent=old).public_view() == public.Delete(
        obj=old["a"].public_view())
    assert repr(W.UpdateAction(obj=old["b"], new=new["b"])) == "Update Value: app.b"


def test_base_layer_only_records_and_the_update_writes_back():
    old, new = pair(dict(a=1, b=1), dict(b=2, c=3))
    live = old.py_obj
    executed = []
    for action in (B.AddAction(obj=new["c"]), B.DeleteAction(obj=old["a"]),
                   B.UpdateAction(obj=old["b"], new=new["b"])):
        action.execute(executed)
    assert len(executed) == 3 and vars(live) == {"a": 1, "b": 1}
    live.b = 99
    executed[2].rollback()
    assert live.b == 1
    executed[0].rollback()
    executed[1].rollback()
    assert vars(live) == {"a": 1, "b": 1}


@pytest.mark.parametrize("meddle, left", [
    ("never stored", {"a": 1}),
    ("stored again by the program", {"a": 1, "c": "program's"}),
    ("stored", {"a": 1}),
])
def test_add_is_undone_only_where_it_still_holds_the_added_object(meddle, left):
    old, new = pair(dict(a=1), dict(a=1, c=3))
    live = old.py_obj
    add = W.AddAction(obj=new["c"], parent=old)
    if meddle != "never stored":
        add.execute([])
    if meddle == "stored again by the program":
        live.c = "program's"
    add.rollback()
    assert vars(live) == left


def test_update_needs_a_parent_and_records_itself_first():
    orphan = W(None, 1, "x", None)
    executed = []
    update = W.UpdateAction(obj=orphan, new=orphan)
    with pytest.raises(AssertionError):
        update.execute(executed)
    assert executed == [update]
    for action in (update, B.UpdateAction(obj=orphan, new=orphan)):
        with pytest.raises(AssertionError):
            action.rollback()


def test_failed_store_is_recorded_and_its_delete_undo_stores_again():
    class Locked:
        __slots__ = ("a",)

    old = root()
    old.py_obj = Locked()
    old.py_obj.a = 1
    node = Value(old, 1, "a", old)
    new = Value(old, 2, "b", old)
    executed = []
    add = W.AddAction(obj=new, parent=old)
    with pytest.raises(AttributeError):
        add.execute(executed)
    assert executed == [add]
    add.rollback()  # nothing was stored: nothing to remove, no error
    delete = W.DeleteAction(obj=node, parent=old)
    delete.execute(executed)
    assert not hasattr(old.py_obj, "a")
    delete.rollback()
    assert old.py_obj.a == 1


# --- Wrapped node ---------------------------------------------------------------------------------

class Plain:
    def __init__(self, **attributes):
        self.__dict__.update(attributes)


class OtherPlain(Plain):
    pass


class BadTruth:
    __slots__ = ()

    def __eq__(self, other):
        return self

    def __bool__(self):
        raise ValueError("no truth")


class BadEquality:
    __slots__ = ()

    def __eq__(self, other):
        raise RuntimeError("cannot compare")


@pytest.mark.parametrize("old, new, same", [
    (1, 1, True), (1, 2, False), ("a", "a", True), ([1], [1], True), ((1,), (2,), False),
    (Plain(x=1), OtherPlain(x=1), True),   # attribute dictionaries are compared
    (Plain(x=1), Plain(x=2), False),
    (BadTruth(), BadTruth(), False),       # a truth value that fails: changed
    (1, BadEquality(), False),
])
def test_same_value(old, new, same):
    a, b = W(None, old, "k", None), W(None, new, "k", None)
    assert a.same_value(b) is same
    assert a.value_changed(b) is same
    assert a.update_actions(b) == ([] if same else [W.UpdateAction(obj=a, new=b)])


def test_same_value_passes_other_errors_of_the_dictionary_comparison():
    class Raising:
        def __eq__(self, other):
            raise KeyError("x")

    with pytest.raises(KeyError):
        W(None, Plain(x=Raising()), "k", None).same_value(W(None, Plain(x=1), "k", None))


def test_compare_of_an_unchanged_value_is_empty_and_searches_no_users():
    searched = []

    class Searched(Value):
        def find_users(self):
            searched.append(self.name)
            return [Recorded(name=f"users of {self.name}")]

    old = Searched(None, 1, "k", None)
    assert old.compare(Searched(None, 1, "k", None)) == []
    assert searched == []
    new = Searched(None, 2, "k", None)
    got = old.compare(new)
    assert got[0] == W.UpdateAction(obj=old, new=new)
    assert [repr(a) for a in got[1:]] == ["users of k"] and searched == ["k"]


def test_rebind_takes_the_new_class_of_the_same_module_and_qualified_name():
    def make_class(module_name, qualname):
        cls = type("Shape", (), {"__module__": module_name, "__qualname__": qualname})
        return cls

    old_shape = make_class("app", "Shape")
    new_shape = make_class("app", "Shape")
    elsewhere = make_class("other", "Shape")
    nested = make_class("app", "Outer.Shape")
    for live_class, retyped in [(new_shape, True), (elsewhere, False), (nested, False)]:
        container = root(Shape=live_class)
        container.process()
        instance = old_shape()
        node = Value(container, instance, "s", container)
        node.rebind(container)
        assert (type(instance) is live_class) is retyped


@pytest.mark.parametrize("value", [5, "text", None, [1]])
def test_rebind_leaves_values_whose_class_cannot_change(value):
    container = built(int=int, str=str, list=list)
    node = Value(container, value, "v", container)
    node.rebind(container)
    assert node.py_obj is value


@pytest.mark.parametrize("exports, name, exported", [
    (None, "x", True), (None, "_private", True), (["x"], "x", True), (["y"], "x", False),
    (["y"], "__all__", True),
])
def test_is_exported(exports, name, exported):
    app = root(**({} if exports is None else {"__all__": exports}))
    assert Value(app, 1, name, app).is_exported() is exported


def test_is_exported_passes_a_failed_membership_test():
    app = root(__all__=3)
    with pytest.raises(TypeError):
        Value(app, 1, "x", app).is_exported()


def test_full_and_qualified_names():
    app = built(box=types.SimpleNamespace(x=1))
    x = app["box"]["x"]
    assert x.full_name == "app.box.x" and x.qualified_name() == "app.box.x"
    unnamed = root(key="")
    assert Value(unnamed, 1, "x", unnamed).full_name == "x"
    assert x.is_equal(Value(app, 1, "y", app)) is True
    assert x.is_different(Value(app, 2, "y", app)) is True


# --- Container node ---------------------------------------------------------------------------------

class Low(ot.WrappedObject):
    @classmethod
    def matches(cls, key, py_obj, parent=None):
        return True

    @classmethod
    def priority(cls):
        return 5


class EqualA(Low):
    pass


class EqualB(Low):
    pass


class High(Low):
    @classmethod
    def priority(cls):
        return 7


class Nothing(ot.WrappedObject):
    @classmethod
    def matches(cls, key, py_obj, parent=None):
        return False


@pytest.mark.parametrize("kinds, chosen", [
    ([EqualA, EqualB], EqualB),
    ([EqualB, EqualA], EqualA),
    ([High, EqualA, EqualB], High),
    ([EqualA, High, EqualB], High),
    ([Nothing], None),
])
def test_classify_child_takes_the_highest_priority_and_the_later_of_equals(kinds, chosen):
    class Local(Root):
        pass

    Local.kinds = kinds
    node = Local(module=None, py_obj=types.SimpleNamespace(x=1), key="app", parent=None)
    node.module = node
    child = node.classify_child("x", 1)
    assert (None if child is None else type(child)) is chosen
    if child is not None:
        assert (child.parent, child.module, child.key) == (node, node, "x")


def test_process_builds_depth_first_and_skips_the_container_itself():
    box = types.SimpleNamespace(inner=1)
    live = types.SimpleNamespace(a=[1], box=box, b=[1])
    live.me = live
    app = Root(module=None, py_obj=live, key="app", parent=None)
    app.module = app
    app.process()
    assert app.describe_tree() == ["app.a: Value", "app.box: Box", "app.box.inner: Value",
                                   "app.b: Value"]
    assert "me" not in app.children  # the container's own object
    assert list(app.collect_all()) == ["app.a", "app.box", "app.box.inner", "app.b"]


def test_add_child():
    app = built(a=1, b=2)
    replacement = Value(app, 3, "a", app)
    app.add_child(replacement)
    assert list(app.children) == ["a", "b"] and app["a"] is replacement
    with pytest.raises(KeyError):
        app["missing"]


def test_adding_none_logs_and_changes_nothing(log_records):
    app = built(a=1)
    app.add_child(None)
    assert list(app.children) == ["a"]
    assert [(r.levelname, r.getMessage()) for r in log_records] == [
        ("ERROR", "Attempted to add None as child")]


@pytest.mark.parametrize("name, found", [
    ("box", "app.box"), ("box.x", "app.box.x"), ("x", None), ("box.x.y", None),
    ("a.b", None), ("a", "app.a"), ("", None), ("box..x", None),
])
def test_lookup(name, found):
    app = built(a=1, box=types.SimpleNamespace(x=1))
    result = app.lookup(name)
    assert (None if result is None else result.full_name) == found


def test_scope_chain_searches():
    app = built(top=[1], box=types.SimpleNamespace(x=[2], inner=types.SimpleNamespace(deep=[3])),
                sibling=types.SimpleNamespace(hidden=[4]))
    inner = app["box"]["inner"]
    assert inner.resolve("top") is app["top"]
    assert inner.resolve("nowhere") is None
    assert inner.lookup_object(inner.py_obj) is inner
    assert inner.lookup_object(app.py_obj.box.x) is app["box"]["x"]
    assert inner.lookup_object(app.py_obj.sibling) is app["sibling"]
    assert inner.lookup_object(app.py_obj.sibling.hidden) is None
    assert app.find_member("deep", app.py_obj.box.inner.deep) is app["box"]["inner"]["deep"]
    assert app.find_member("x", object()) is None


@pytest.mark.parametrize("path, name, relative", [
    ((), "x", "x"), (("box",), "x", "box.x"), (("box", "inner"), "x", "box.inner.x"),
])
def test_child_relative_name(path, name, relative):
    node = built(box=types.SimpleNamespace(inner=types.SimpleNamespace()))
    for part in path:
        node = node[part]
    assert node.child_relative_name(name) == relative


def test_values_are_stored_on_and_removed_from_classes():
    class Target:
        def method(self):
            return 1

    app = built(Target=Target)
    holder = app["Target"]
    new_method = Value(app, lambda self: 2, "method", holder)
    for _ in range(100):  # a specialised call site that must see the change
        Target().method()
    holder.set_child_value(new_method)
    assert Target().method() == 2 and holder.holds_child_value(new_method)
    holder.delete_child_value(new_method)
    assert not hasattr(Target, "method") and not holder.holds_child_value(new_method)
    with pytest.raises(AttributeError):
        holder.delete_child_value(new_method)


# --- Symbolic and scope containers ---------------------------------------------------------------

class Section(ot.SymbolicContainer):
    kind_name = "Section"


def Symbol(full_name, *children, owner="Function"):
    """A source symbol of that name (no span) with the children under it."""
    symbol = SourceSymbol(name=full_name.rpartition(".")[2], full_name=full_name, span=None,
                          owner=owner)
    for child in children:
        symbol.add_child(child)
    return symbol


def section(members, *symbols):
    live = type("Live", (), dict(members))
    return Section(None, live, "Live", None, Symbol("Live", *symbols))


def test_members_in_source_order():
    node = section({"z": 1, "a": 2, "m": 3}, Symbol("Live.m"), Symbol("Live.z"))
    members = node.members()
    own = [name for name in members if not name.startswith("__")]
    assert own == ["a", "m", "z"]
    assert members["m"] == 3
    assert list(node.order_by_source({"b": 1, "a": 2})) == ["a", "b"]
    assert list(node.order_by_source({"z": 1, "m": 2, "gone": 3})) == ["gone", "m", "z"]


@pytest.mark.parametrize("name, foreign", [("defined", False), ("imported", True),
                                           ("added_at_run_time", True)])
def test_is_foreign_child(name, foreign):
    node = section({}, Symbol("Live.defined"), Symbol("Live.imported", owner="Foreigner"))
    assert node.is_foreign_child(name) is foreign


def test_a_new_symbol_replaces_the_old_one_at_once():
    node = section({}, Symbol("Live.defined"))
    assert node.is_foreign_child("defined") is False
    node.symbol = Symbol("Live", Symbol("Live.other"))
    assert node.is_foreign_child("defined") is True and node.is_foreign_child("other") is False
    node.symbol = None
    assert node.is_foreign_child("other") is True


def test_scope_nodes_carry_the_symbol_of_their_member():
    class Scoped(ot.ScopeContainer):
        pass

    parent = section({}, Symbol("Live.a", Symbol("Live.a.b")))
    a = Scoped.from_object(key="a", py_obj=1, parent=parent)
    assert (a.symbol.full_name, a.parent, a.key) == ("Live.a", parent, "a")
    assert Scoped.from_object(key="a.b", py_obj=1, parent=parent).symbol.full_name == "Live.a.b"
    assert Scoped.from_object(key="c", py_obj=1, parent=parent).symbol is None
    assert Scoped.from_object(key="a", py_obj=1, parent=built()) is None
    other = Section(None, 2, "Live", None, None)
    assert parent == other  # by full name, whatever their symbols or children


# --- Tree comparison ---------------------------------------------------------------------------------

def test_empty_containers_compare_to_nothing():
    assert built().compare(built()) == []


def test_comparison_order_adds_deletes_then_pairs():
    old = built(a=1, b=1, c=1)
    new = built(c=1, d=1, b=2)
    assert old.compare(new) == [W.AddAction(obj=new["d"], parent=old),
                                W.DeleteAction(obj=old["a"], parent=old),
                                W.UpdateAction(obj=old["b"], new=new["b"])]
    add = old.compare(new)[0]
    assert add.parent is old and add.obj is new["d"]


def test_a_comparison_builds_log_data_only_for_a_handler_that_takes_it():
    built(quiet_member=1).compare(built(quiet_member=2))
    assert "quiet_member" not in display_names.cache  # no display name was made for a record
    heard = []
    handler = logging.Handler()
    handler.emit = heard.append
    logger.tool_logger.addHandler(handler)
    try:
        built(heard_member=1).compare(built(heard_member=2))
    finally:
        logger.tool_logger.removeHandler(handler)
    assert "heard_member" in display_names.cache
    assert heard


@pytest.mark.parametrize("old_value, new_value", [
    ("plain", "imported"),  # defined here, then taken from elsewhere
    ("imported", "plain"),
    ("box", 5),             # a container replaced by a value of another kind
])
def test_replacement_deletes_then_adds(old_value, new_value):
    values = {"plain": 1, "imported": 2, "box": types.SimpleNamespace(x=1)}

    def make(kind):
        name = "imported" if kind == "imported" else "x"
        app = root(**{name: values.get(kind, kind)})
        app.process()
        if name != "x":
            app.children["x"] = app.children.pop(name)
            app["x"].name = "x"
        return app

    old, new = make(old_value), make(new_value)
    actions = old.compare(new)
    assert [type(a) for a in actions] == [W.DeleteAction, W.AddAction]
    assert actions[0].obj is old["x"] and actions[1].obj is new["x"] and actions[1].parent is old


def test_both_foreigners_compare_as_themselves():
    old, new = built(imported=1), built(imported=2)
    assert old.compare(new) == [W.UpdateAction(obj=old["imported"], new=new["imported"])]


def test_comparing_with_no_container_is_an_assertion():
    with pytest.raises(AssertionError):
        built().compare(Value(None, 1, "x", None))


class UsedValue(Value):
    """A value that other modules use: a change also updates them."""

    def find_users(self):
        return [Recorded(name=f"users of {self.name}")]


class Recorded(ot.ActionBase):
    order = 50

    def __init__(self, name):
        super().__init__(obj=None)
        self.label_ = name

    def __repr__(self):
        return self.label_


def test_module_updates_come_after_every_node_action():
    class Local(Root):
        pass

    Local.kinds = [UsedValue, Box]

    def make(**members):
        node = Local(module=None, py_obj=types.SimpleNamespace(**members), key="app", parent=None)
        node.module = node
        node.symbol = None
        node.process()
        return node

    old = make(a=1, box=types.SimpleNamespace(deep=1), z=1)
    new = make(a=2, box=types.SimpleNamespace(deep=2), z=2)
    got = [repr(a) for a in old.compare(new)]
    assert got == ["Update Value: app.a", "Update Value: app.box.deep", "Update Value: app.z",
                   "users of a", "users of deep", "users of z"]


def test_a_kind_may_name_its_value_test_value_changed():
    class Judged(Value):
        def value_changed(self, new):  # true when unchanged
            return abs(self.py_obj - new.py_obj) < 10

    old, new = Judged(None, 1, "k", None), Judged(None, 5, "k", None)
    assert old.update_actions(new) == []
    assert old.update_actions(Judged(None, 50, "k", None)) != []


def test_trees_and_actions_in_cycles_are_collected():
    import gc
    import weakref

    old, new = built(a=1, box=types.SimpleNamespace(x=[1])), built(a=2, c=3)
    actions = old.compare(new)
    deep = B.DeepUpdateAction(obj=old["a"], new=new["a"])
    deep.undo_records.append(B.DeepUpdateAction.UpdateFrameRecord(1, {}, "k", 2, deep))
    refs = [weakref.ref(x) for x in (old, new, old["box"], actions[0], deep)]
    del old, new, actions, deep
    gc.collect()
    assert [ref() for ref in refs] == [None] * len(refs)
