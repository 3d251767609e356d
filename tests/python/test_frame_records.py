"""Frame records: the object-tree node of one running frame of injected code."""

import ast
import os
import sys
import textwrap
import threading
import types

import pytest

from tovarin.vessik.frames import FrameRestarter, InjectedCodeTree
from tovarin.vessik.frames.frame_metadata import FrameMetadata
from tovarin.vessik.frames.frame_records import FrameRecord
from tovarin.vessik.objects.object_tree import BaseObject

# What the restarter binds into the builtins, for code run with no frame restarted and no memento
# taken.
FACTORIES = {"__create_function_mementos__": lambda mode: False,
             "__create_class_mementos__": lambda mode: False,
             "__create_module_mementos__": lambda mode: False,
             "__qm_frame_mementos__": list, "__qm_exit__": lambda: None}

SOURCE = textwrap.dedent(
    """
    import sys

    class Service:
        def handle(self):
            return sys._getframe()

    def plain():
        return sys._getframe()
    """)


class Symbol:
    def __init__(self, full_name, relative_name):
        self.full_name, self.relative_name = full_name, relative_name


def load(filename="service.py", metadata=True):
    """The source compiled with headers (and metadata for the method), executed."""
    code = compile(FrameRestarter.inject_tree(ast.parse(SOURCE)), filename, "exec")
    tree = InjectedCodeTree(code)
    if metadata:
        tree.embed_metadata_all({5: Symbol("service.Service.handle", "Service.handle")})
    namespace = dict(FACTORIES)
    exec(tree.py_obj, namespace)
    return namespace


class SymbolTree:
    """The module node as a frame record reads it: the root symbol of the module's tree."""

    def __init__(self, known):
        self.known = known

    @property
    def symbol(self):
        return types.SimpleNamespace(lookup=lambda name: self.known.get(name))


def record_of(frame, module=None):
    return FrameRecord(module=module, py_obj=frame, frame_manager="manager",
                       thread_id=threading.get_ident(), line=frame.f_lineno)


def test_a_record_names_its_frame_from_the_code():
    frame = load()["Service"]().handle()
    module = SymbolTree({"Service.handle": "the handle symbol"})
    record = record_of(frame, module)
    assert isinstance(record, BaseObject) and FrameRecord.kind_name == "Frame"
    assert (record.name, record.code_name) == ("handle", "handle")
    assert record.metadata == FrameMetadata("service.Service.handle", "Service.handle")
    assert (record.full_name, record.relative_name) == ("service.Service.handle",
                                                        "Service.handle")
    assert record.node == "the handle symbol"
    assert (record.old_symbol, record.new_symbol, record.frame_manager) == (None, None, "manager")
    assert repr(record) == "Frame: service.Service.handle"
    # The code tree is made anew on every read.
    assert isinstance(record.code, InjectedCodeTree) and record.code is not record.code
    assert record.code.py_obj is frame.f_code and record.code.first_line == 5


def test_a_relative_file_name_is_made_absolute_against_the_working_directory():
    frame = load(filename="pkg/service.py")["Service"]().handle()
    assert str(record_of(frame).path) == os.path.join(os.getcwd(), "pkg", "service.py")


def test_code_without_metadata_makes_a_record_whose_names_fail():
    frame = load(metadata=False)["Service"]().handle()
    record = record_of(frame, SymbolTree({}))
    for name in ("metadata", "full_name", "relative_name"):
        with pytest.raises(AssertionError) as failure:
            getattr(record, name)
        assert str(failure.value) == ""
    assert FrameRecord.is_injected(frame)


def test_records_compare_and_hash_by_their_frame():
    namespace = load()
    frame, other = namespace["Service"]().handle(), namespace["plain"]()
    one, same = record_of(frame), FrameRecord(py_obj=frame, line=99)
    assert one == same and hash(one) == hash(frame) and len({one, same}) == 1
    assert one != record_of(other) and one != frame and one != "frame"
    assert not FrameRecord.is_injected(sys._getframe())
    assert FrameRecord.is_injected(other)


def test_stopping_the_trace_of_a_frame():
    frame = load()["plain"]()
    frame.f_trace = lambda *args: None
    record = record_of(frame)
    record.stop_tracing()
    assert frame.f_trace is None
    record.stop_tracing()
    assert frame.f_trace is None


def test_a_symbol_the_module_lacks_gives_no_node():
    frame = load()["Service"]().handle()
    assert record_of(frame, SymbolTree({})).node is None
