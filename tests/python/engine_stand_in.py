"""The engine's stand-in core (the test extension vessik_testing) with shorthands for the tests,
and small node kinds of the tests' own for plain values and functions (the engine's own kinds
come with the kinds of the object model).

`start` publishes the core and installs the import hooks: use it in a fresh interpreter only (see
`run_engine` in the tests)."""

import importlib.util
import json
import logging
import pathlib
import sys
import types

from tovarin.vessik import public
from tovarin.vessik.diagnostics.log import logger
from tovarin.vessik.modules import import_hooks
from vessik_testing import StandInCore
from tovarin.vessik.objects import object_tree as ot


# The kinds of the tests rank above the engine's own (below foreign names), so that the module
# machinery is tested apart from the engine's kinds.
RANK = 5000


def is_plain_value(obj):
    return isinstance(obj, (int, float, str, bytes, list, set, type(None)))


class Variable(ot.WrappedObject):
    kind_name = "Variable"

    @classmethod
    def matches(cls, key, py_obj, parent=None):
        return is_plain_value(py_obj)

    @classmethod
    def priority(cls):
        return RANK

    def public_view(self):
        return self.to_public(public.Variable)


class Function(ot.ScopeContainer):
    kind_name = "Function"

    @classmethod
    def matches(cls, key, py_obj, parent=None):
        return isinstance(py_obj, types.FunctionType)

    @classmethod
    def priority(cls):
        return RANK + 1

    def same_value(self, new):
        return self.py_obj.__code__ == new.py_obj.__code__

    def public_view(self):
        return self.to_public(public.Function)


class Core(StandInCore):
    """The engine's stand-in core with the tests' shorthands for files under its root."""

    def record(self, relative, full_name=None):
        """The record of the module loaded from the file at `relative` under the root."""
        entry = self.module_registry[self.root / relative]
        if full_name is None:
            (full_name,) = entry
        return entry[full_name]

    def edit(self, relative, text):
        (self.root / relative).write_text(text)

    def reload(self, relative):
        """The patcher's reload of the file; the executed actions as texts."""
        return [repr(action) for action in self.patcher.reload(self.root / relative)]

    def run_as_main(self, relative):
        """Runs the file at `relative` as the program's main module, through the engine's loader
        and as sys.modules' "__main__"; returns the module."""
        loader = import_hooks.TrackingSourceLoader("__main__", str(self.root / relative))
        main = importlib.util.module_from_spec(importlib.util.spec_from_loader("__main__", loader))
        sys.modules["__main__"] = main
        loader.exec_module(main)
        return main


def tracks_under(root):
    """The watch filter: the files under the root, except those under a directory "untracked"."""
    root = pathlib.Path(root)
    return lambda path: path.is_relative_to(root) and "untracked" not in path.parts


class Messages(logging.Handler):
    """Keeps the message of every record of the engine's log."""

    def __init__(self):
        super().__init__()
        self.records = []
        logger.tool_logger.addHandler(self)

    def emit(self, record):
        self.records.append(record)

    def texts(self, level=None):
        return [r.getMessage() for r in self.records if level is None or r.levelname == level]


class Bridge:
    """The debugger bridge as the frame restarter sees it: the frame-exit listeners."""

    def __init__(self):
        self.hooks = types.SimpleNamespace(frame_exit_listeners=[])


def start(root, kinds=(Variable, Function), frames=False, **options):
    """The stand-in core for the project at `root` (with the other options of StandInCore), with
    the import hooks installed and the root first on the import path; returns the core and the
    log messages. With `frames` the core has a frame restarter (its bytecode cache goes to the
    home directory: set HOME in tests)."""
    messages = Messages()
    core = Core(root, kinds=list(kinds), tracks=tracks_under(root), **options)
    if frames:
        from tovarin.vessik.frames import FrameRestarter
        core.frame_restarter = FrameRestarter(core, Bridge())
    core.publish()
    sys.path.insert(0, str(root))
    import_hooks.install_import_hooks()
    return core, messages


def report(value):
    """Prints the value as the last line of the output, as JSON."""
    print(json.dumps(value, default=repr))


def state(value, module_name=None):
    """What a reload may change of a live object in place; the classes of the module (by
    `module_name`) with every member of theirs."""
    if isinstance(value, types.FunctionType):
        return ("function", value.__code__, value.__defaults__, value.__kwdefaults__,
                dict(value.__dict__), value.__closure__)
    if isinstance(value, (classmethod, staticmethod)):
        return (type(value), value.__func__, state(value.__func__))
    if isinstance(value, property):
        return ("property", value.fget, value.fset, value.fdel,
                [state(f) for f in (value.fget, value.fset, value.fdel)])
    if isinstance(value, list):
        return ("list", list(value))
    if isinstance(value, dict):
        return ("dict", dict(value))
    if isinstance(value, type) and module_name is not None and value.__module__ == module_name:
        return ("class", value.__bases__,
                {name: (member, state(member, module_name))
                 for name, member in vars(value).items() if name != "__dict__"})
    return None


def snapshot(module):
    """Every name of the module's namespace with its value and the value's state."""
    return {name: (value, state(value, module.__name__)) for name, value in vars(module).items()}


def differences(before, after):
    """The names whose value (by identity) or state differs between two snapshots."""
    changed = sorted(set(before) ^ set(after))
    for name in set(before) & set(after):
        (old, old_state), (new, new_state) = before[name], after[name]
        if old is not new or old_state != new_state:
            changed.append(name)
    return sorted(changed)
