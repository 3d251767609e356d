"""The kind registry: which classes are kinds, their order, the child kinds of every kind, the
plug-in kinds and their namespace, and filling the registry again."""

import types

import pytest

from conftest import run_python
from tovarin.vessik.modules.module_records import ModuleObject
from vessik_testing import StandInCore
from tovarin.vessik.objects import kind_registry, member_kinds as mk, object_tree as ot
from tovarin.vessik.objects import value_kinds as vk

# The built-in kinds in registration order: the object tree's, the function, variable and import
# kinds, then the class and member kinds.
BUILT_IN = [ot.ForeignerObject, vk.ReferenceNode, vk.FunctionNode, vk.CachedFunctionNode,
            vk.LambdaNode, vk.DictionaryNode, vk.DictionaryItemNode, vk.VariableNode, vk.AllNode,
            vk.ImportNode, vk.ListNode, vk.TupleNode, vk.DecoratedFunctionNode,
            vk.MockedFunctionNode, vk.DecoratedFunctionObjectNode,
            mk.PropertyNode, mk.PropertyGetNode, mk.PropertySetNode, mk.PropertyDelNode,
            mk.ClassNode, mk.DataClassNode, mk.MethodNode, mk.DecoratedMethodNode,
            mk.CachedMethodNode, mk.ClassMethodNode, mk.DecoratedClassMethodNode,
            mk.CachedClassMethodNode, mk.StaticMethodNode, mk.EnumNode, mk.EnumAttrNode,
            mk.LambdaMethodNode, mk.DecoratedStaticMethodNode, mk.CachedStaticMethodNode,
            mk.DecoratedMethodObjectNode]


@pytest.fixture(name="core")
def core_fixture(tmp_path):
    """A stand-in core (not published) whose plug-ins have the given kinds."""
    return lambda kinds=(): StandInCore(tmp_path, kinds=list(kinds))


def kinds(**classes):
    """Fresh kind classes: name -> (bases, parent kinds as a function of the classes)."""
    made = {}
    for name, (bases, parents) in classes.items():
        made[name] = type(name, tuple(made.get(b, b) for b in bases), {})
        made[name].parent_kinds = classmethod(
            lambda cls, parents=parents: [made.get(p, p) for p in parents])
    return made


def test_only_concrete_wrapped_classes_are_kinds():
    made = kinds(Abstract=((ot.WrappedObject,), [ot.ContainerObject]),
                 Concrete=(("Abstract",), [ot.ContainerObject]))
    made["Abstract"].__abstract__ = True  # declared abstract in its own namespace only
    for cls, is_kind in [(ot.WrappedObject, False), (ot.ContainerObject, False),
                         (ot.ForeignerObject, True), (ot.ActionBase, False), (int, False),
                         (made["Abstract"], False), (made["Concrete"], True), (len, False)]:
        assert kind_registry.is_kind(cls) is is_kind


def test_built_in_kinds_then_plug_in_kinds_in_order(core):
    made = kinds(Frame=((ot.WrappedObject,), [ot.ContainerObject]),
                 Series=((ot.WrappedObject,), [ot.ContainerObject]))
    registry = kind_registry.KindRegistry(core([made["Series"], made["Frame"]]))
    # The module records register the module kind when the engine loads.
    assert registry.kinds == BUILT_IN + [ModuleObject, made["Series"], made["Frame"]]
    assert registry.core.plugin_registry.kinds == [made["Series"], made["Frame"]]
    assert kind_registry.KindRegistry(core()).kinds == BUILT_IN + [ModuleObject]


def test_child_kinds_follow_derivation_and_registration_order(core):
    made = kinds(Box=((ot.ContainerObject,), [ot.ContainerObject]),
                 Crate=(("Box",), ["Box"]),
                 Leaf=((ot.WrappedObject,), [ot.ContainerObject]),
                 InBox=((ot.WrappedObject,), ["Box"]),
                 Nowhere=((ot.WrappedObject,), []))
    registry = kind_registry.KindRegistry(core(made.values()))
    by_parent = registry.by_parent
    everything = [made[n] for n in ("Box", "Crate", "Leaf", "InBox")]

    def own(kinds):  # the test's kinds among them (built-in kinds may stand in any container)
        return [kind for kind in kinds if kind in made.values()]

    assert own(by_parent[made["Box"]]) == everything
    assert own(by_parent[made["Crate"]]) == everything  # a Crate is a Box: all of Box's children
    assert made["Crate"] in by_parent[made["Crate"]]  # a kind may hold its own kind
    assert made["Leaf"] not in by_parent  # not a container: nothing names it
    assert all(made["Nowhere"] not in children for children in by_parent.values())
    assert by_parent[ot.SymbolicContainer] == []  # not a kind: an empty list, recorded
    assert ot.SymbolicContainer in by_parent


def test_a_namespace_entry_of_a_unit_goes_to_its_kinds(core):
    made = kinds(Frame=((ot.WrappedObject,), [ot.ContainerObject]))
    unit = types.ModuleType("plugin_unit")
    unit.namespace = "Pandas"
    unit.Frame = made["Frame"]
    unit.helper = 3
    registry = kind_registry.KindRegistry(core())
    registry.collect_kinds(unit)
    assert registry.kinds[-1] is made["Frame"] and made["Frame"].namespace == "Pandas"
    assert ot.ForeignerObject.namespace == ""


def test_reload_gives_the_same_tables(core):
    made = kinds(Box=((ot.ContainerObject,), [ot.ContainerObject]),
                 Leaf=((ot.WrappedObject,), [ot.ContainerObject]))
    owner = core(made.values())
    registry = kind_registry.KindRegistry(owner)
    first = (list(registry.kinds), dict(registry.by_parent))
    registry.reload()
    assert (registry.kinds, dict(registry.by_parent)) == first
    late = kinds(Late=((ot.WrappedObject,), [ot.ContainerObject]))["Late"]
    owner.plugin_registry.kinds.append(late)  # a plug-in became active
    registry.reload()
    assert registry.kinds[-1] is late and late in registry.by_parent[made["Box"]]


def test_an_error_of_a_kind_reaches_the_caller(core):
    broken = kinds(Broken=((ot.WrappedObject,), []))["Broken"]
    broken.parent_kinds = classmethod(lambda cls: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        kind_registry.KindRegistry(core([broken]))


def test_a_registry_needs_an_engine_core():
    with pytest.raises(TypeError, match="not an engine core"):
        kind_registry.KindRegistry(types.SimpleNamespace())


def test_registry_is_an_unhashable_record(core):
    owner = core()
    registry = kind_registry.KindRegistry(owner)
    with pytest.raises(TypeError, match="unhashable"):
        {registry}
    assert registry.core is owner and registry.kinds and registry.by_parent


def test_registered_module_kind_follows_the_built_in_kinds_and_is_in_no_list(tmp_path):
    built_in = [(kind.__module__, kind.__qualname__) for kind in BUILT_IN]
    result = run_python(f"""
        import importlib
        from tovarin.vessik.objects import kind_registry, object_tree as ot, value_kinds as vk

        BUILT_IN = [getattr(importlib.import_module(module), name) for module, name in {built_in!r}]

        class Module(ot.SymbolicContainer):
            @classmethod
            def parent_kinds(cls):
                return []

        class Leaf(ot.WrappedObject):
            pass

        from tovarin.vessik.modules.module_records import ModuleObject
        from vessik_testing import StandInCore
        assert ot.ForeignerObject.parent_kinds() == [ModuleObject]
        ot.register_module_records(Module, lambda path: [])
        assert ot.ForeignerObject.parent_kinds() == [Module]
        core = StandInCore({str(tmp_path)!r}, kinds=[Leaf])
        registry = core.kind_registry
        assert registry.kinds == BUILT_IN + [Module, Leaf], registry.kinds
        under_module = registry.by_parent[Module]
        assert under_module[0] is ot.ForeignerObject and under_module[-1] is Leaf
        assert vk.FunctionNode in under_module and vk.VariableNode in under_module
        assert vk.DictionaryItemNode not in under_module  # only ever under a dictionary
        assert all(Module not in kinds for kinds in registry.by_parent.values())

        core.plugin_registry.kinds.clear()
        kind_registry.reload_running_registry()  # no running core: nothing changes
        assert registry.kinds[-1] is Leaf
        core.publish()
        kind_registry.reload_running_registry()
        assert registry.kinds == BUILT_IN + [Module]
        print("ok")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"
