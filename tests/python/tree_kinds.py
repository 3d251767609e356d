"""Node kinds of the tests' own and helpers that build the object trees of real modules with them
(their symbols from the real source model), under the engine's stand-in core.

Scenarios that need a running core publish it, so they run in a fresh interpreter (see
`run_scenario` in the tests)."""

import importlib.util
import pathlib
import sys
import textwrap
import types

from tovarin.vessik import public
from tovarin.vessik import source_model as sm
from vessik_testing import StandInCore
from tovarin.vessik.objects import object_tree as ot
from tovarin.vessik.objects.kind_support import ReloadContext


# --- Kinds ------------------------------------------------------------------------------------

class ModuleNode(ot.SymbolicContainer):
    """The module kind: the root of a module's tree."""

    kind_name = "Module"

    @classmethod
    def parent_kinds(cls):
        return []

    @classmethod
    def matches(cls, key, py_obj, parent=None):
        return False

    @property
    def full_name(self):
        return self.py_obj.__name__

    def ignores(self, key, py_obj):
        return key.startswith("__") and key.endswith("__") and key != "__all__"

    def process(self):
        self.children.clear()
        super().process()

    def public_view(self):
        return public.Module(py_obj=self.py_obj, name=self.name, fullname=self.full_name,
                             path=self.path, namespace=self.namespace)


def is_plain_value(obj):
    return not isinstance(obj, (type, types.FunctionType, types.ModuleType, dict, tuple))


class Variable(ot.WrappedObject):
    kind_name = "Variable"

    @classmethod
    def matches(cls, key, py_obj, parent=None):
        return is_plain_value(py_obj)

    @classmethod
    def priority(cls):
        return 5

    def public_view(self):
        return self.to_public(public.Variable)


class Function(ot.ScopeContainer):
    """A function: a plain update, or a deep update when the new one is wrapped by a decorator."""

    kind_name = "Function"

    @classmethod
    def matches(cls, key, py_obj, parent=None):
        return isinstance(py_obj, types.FunctionType)

    @classmethod
    def priority(cls):
        return 10

    def same_value(self, new):
        return self.py_obj.__code__ == new.py_obj.__code__

    def compare(self, new):
        if hasattr(new.py_obj, "__wrapped__") != hasattr(self.py_obj, "__wrapped__"):
            return [self.DeepUpdateAction(obj=self, new=new)]
        return super().compare(new)

    def public_view(self):
        return self.to_public(public.Function)


class Tuple(ot.WrappedObject):
    """A tuple cannot change in place: a changed one is replaced wherever it is held."""

    kind_name = "Tuple"

    @classmethod
    def matches(cls, key, py_obj, parent=None):
        return isinstance(py_obj, tuple)

    @classmethod
    def priority(cls):
        return 100

    def compare(self, new):
        if self.DeepUpdateAction.same_object_or_equal(self.py_obj, new.py_obj):
            return []
        return [self.DeepUpdateAction(obj=self, new=new)]

    def public_view(self):
        return self.to_public(public.Tuple)


class Dictionary(ot.ContainerObject):
    """A dictionary value: its items are its children."""

    kind_name = "Dictionary"

    @classmethod
    def matches(cls, key, py_obj, parent=None):
        return isinstance(py_obj, dict)

    @classmethod
    def priority(cls):
        return 30

    def members(self):
        return self.py_obj

    def set_child_value(self, child):
        child.rebind(self)
        self.py_obj[child.key] = child.py_obj

    def delete_child_value(self, child):
        del self.py_obj[child.key]

    def holds_child_value(self, child):
        return child.key in self.py_obj and self.py_obj[child.key] is child.py_obj

    def public_view(self):
        return self.to_public(public.Dictionary)


class Klass(ot.SymbolicContainer):
    """A class that the module's source defines; its foreign members are left out."""

    kind_name = "Class"

    @classmethod
    def matches(cls, key, py_obj, parent=None):
        return isinstance(py_obj, type) and isinstance(parent, ot.SymbolicContainer)

    @classmethod
    def priority(cls):
        return 30

    def ignores(self, key, py_obj):
        return self.is_foreign_child(key)

    def public_view(self):
        return self.to_public(public.Class)


KINDS = [Variable, Function, Tuple, Dictionary, Klass]


class ModuleUpdate(ot.ActionBase):
    """Stands for the update of another module that uses a changed name."""

    order = 50
    action_name = "UpdateModule"

    def execute(self, executed):
        self.mark_executed(executed)

    def __repr__(self):
        return f"UpdateModule {self.path.name}"


def module_updates(path):
    update = ModuleUpdate(obj=None)
    update.path = path
    return [update]


# --- The core ---------------------------------------------------------------------------------

def start(root, kinds=KINDS):
    """Registers the module kind and publishes the engine's stand-in core with the given kinds."""
    ot.register_module_records(ModuleNode, module_updates)
    core = StandInCore(root, kinds=list(kinds), sources=pathlib.Path(root) / "home")
    core.publish()
    return core


# --- Modules ----------------------------------------------------------------------------------

class Project:
    """Source files under a directory: loaded as real modules, their new versions run in sandboxes
    and both turned into object trees with the test kinds."""

    def __init__(self, root, core):
        self.root = pathlib.Path(root)
        self.core = core
        sys.path.insert(0, str(self.root))

    def path(self, name):
        return self.root / (name.replace(".", "/") + ".py")

    def load(self, name, text):
        """Writes the module, parses it into the core's registry and imports it."""
        path = self.path(name)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
        source = self.core.source_registry.add_file(path, name)
        source.preprocess()
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)
        source.process()
        return module

    def tree(self, module):
        key = self.core.source_registry.lookup(self.path(module.__name__))
        return self.node(module, key, self.core.source_registry, self.path(module.__name__))

    def sandbox(self, name, text):
        """The new version of a loaded module: its text parsed outside the core's registry and
        executed in a module object of its own; answers its tree."""
        text = textwrap.dedent(text)
        scratch = self.root / "sandbox" / (name.replace(".", "/") + ".py")
        scratch.parent.mkdir(parents=True, exist_ok=True)
        scratch.write_text(text)
        registry = sm.SourceRegistry(self.root / "sandbox-home")
        source = registry.add_file(scratch, name)
        source.preprocess()
        module = types.ModuleType(name)
        module.__file__ = str(self.path(name))
        exec(compile(text, str(self.path(name)), "exec"), module.__dict__)
        source.process()
        return self.node(module, source.key, self.core.source_registry, self.path(name))

    @staticmethod
    def node(module, key, registry, path):
        node = ModuleNode(module=None, py_obj=module, key=module.__name__, parent=None,
                          symbol=key)
        node.module = node
        node.source_registry = registry
        node.path = path
        node.process()
        return node


def reload(old, new):
    """Compares the two trees and executes the actions in one reload context, as the module update
    does; answers the list of executed actions."""
    executed = []
    with ReloadContext():
        for action in old.compare(new):
            action.execute(executed)
            action.post_execute()
    return executed
