"""The code-object tree, make_code and the code walks."""

import dataclasses
import types

import pytest

from tovarin.vessik.support.code_tree import (
    CODE_FIELDS,
    LINE_TABLE_FIELD,
    CodeTreeNode,
    get_line_table,
    iter_byte_pairs,
    iter_nested_code,
    line_table_fields,
    make_code,
)

MODULE = """\
def load(path):
    return path


class Config:
    def read(self):
        return [line for line in self.lines]

    def write(self):
        def inner():
            return lambda: 1
        return inner


def pairs(n): return [(i, i) for i in range(n)]


def load(path, mode):
    return path, mode
"""


@pytest.fixture
def module_code():
    return compile(MODULE, "config.py", "exec")


def walk(node):
    yield node
    for child in node.children.values():
        yield from walk(child)


def test_all_symbols_holds_every_descendant_by_first_line_with_full_names(module_code):
    tree = CodeTreeNode(module_code)
    assert [(node.full_name, node.first_line) for node in tree.all_symbols.values()] == [
        ("load", 1),
        ("Config", 5),
        ("Config.read", 6),
        ("Config.read.<listcomp>", 7),
        ("Config.write", 9),
        ("Config.write.inner", 10),
        ("Config.write.inner.<lambda>", 11),
        # On one line the comprehension comes before the function that holds it.
        ("pairs.<listcomp>", 15),
        ("pairs", 15),
        ("load", 18),
    ]
    assert list(tree.all_symbols) == [node.py_obj for node in tree.all_symbols.values()]
    # Every node's collection covers its own subtree.
    config_code = next(c for c in module_code.co_consts if getattr(c, "co_name", "") == "Config")
    config = tree.children[config_code]
    assert [node.full_name for node in config.all_symbols.values()] == [
        "Config.read",
        "Config.read.<listcomp>",
        "Config.write",
        "Config.write.inner",
        "Config.write.inner.<lambda>",
    ]


def test_a_search_by_full_name_finds_the_first_of_two_same_named_functions(module_code):
    tree = CodeTreeNode(module_code)
    found = next(node for node in tree.all_symbols.values() if node.full_name == "load")
    assert found.first_line == 1
    assert found.py_obj.co_varnames == ("path",)


def test_children_follow_the_constants_and_answer_lookups_by_constant(module_code):
    tree = CodeTreeNode(module_code)
    nested = [c for c in module_code.co_consts if isinstance(c, types.CodeType)]
    assert list(tree.children) == nested
    for constant in nested:
        assert tree.children[constant].py_obj is constant


def test_links_to_parent_and_root(module_code):
    tree = CodeTreeNode(module_code)
    assert tree.root is tree and tree.parent is None
    for node in walk(tree):
        assert node.root is tree
        for child in node.children.values():
            assert child.parent is node


def test_code_without_nested_code_is_a_lone_node():
    node = CodeTreeNode(compile("x = 1", "m.py", "exec"))
    assert node.children == {} and node.all_symbols == {}
    assert node.full_name == "" and str(node) == "" and repr(node) == ""
    assert node.name == "<module>" and node.first_line == 1 and node.initial_first_line == 1
    assert node.offset == 0


def test_nodes_hash_like_their_code_and_compare_by_identity(module_code):
    first, second = CodeTreeNode(module_code), CodeTreeNode(module_code)
    assert hash(first) == hash(second) == hash(module_code)
    assert first == first and first != second
    function = next(iter(first.all_symbols))
    assert hash(first.all_symbols[function]) == hash(second.all_symbols[function])
    assert len({first, second}) == 2


def test_replacing_the_code_object_changes_what_the_node_reports(module_code):
    tree = CodeTreeNode(module_code)
    node = next(iter(tree.all_symbols.values()))
    moved = node.py_obj.replace(co_firstlineno=40, co_name="loader")
    node.py_obj = moved
    assert (node.first_line, node.name, node.full_name) == (40, "loader", "loader")
    assert hash(node) == hash(moved)
    assert node.initial_first_line == 1
    assert node.get_line_table() == get_line_table(moved)


def test_a_derived_class_decides_the_class_of_every_child(module_code):
    @dataclasses.dataclass(eq=False, repr=False)
    class FunctionsOnly(CodeTreeNode):
        @classmethod
        def create(cls, py_obj, *args, **kwargs):
            chosen = cls if py_obj.co_name.isidentifier() else CodeTreeNode
            return chosen(py_obj, *args, **kwargs)

    tree = FunctionsOnly(module_code)
    kinds = {node.full_name: type(node) for node in tree.all_symbols.values()}
    assert kinds["Config.write.inner"] is FunctionsOnly
    assert kinds["Config.read.<listcomp>"] is CodeTreeNode
    # Below a plain node every node is plain.
    assert kinds["Config.write.inner.<lambda>"] is CodeTreeNode
    assert type(tree) is FunctionsOnly and str(tree) == ""


def test_constructor_takes_its_fields_by_position_or_name(module_code):
    top = CodeTreeNode(module_code)
    nested = next(iter(top.children))
    by_position = CodeTreeNode(nested, top, top)
    by_name = CodeTreeNode(py_obj=nested, root=top, parent=top)
    assert by_position.full_name == by_name.full_name == "load"
    assert by_name.root is top


def test_something_that_is_not_code_cannot_be_a_node():
    with pytest.raises(AttributeError):
        CodeTreeNode(42)


def function_code():
    def sample(a, b=2):
        return a + b

    return sample.__code__


def test_code_fields_are_the_fields_of_this_interpreters_code_objects():
    code = function_code()
    for name in CODE_FIELDS:
        assert make_code(code, {name: getattr(code, name)}) == code
    assert len(CODE_FIELDS) == len(set(CODE_FIELDS))
    assert LINE_TABLE_FIELD in CODE_FIELDS


def test_make_code_replaces_only_the_named_fields():
    code = function_code()
    copy = make_code(code, {})
    assert copy == code

    changed = make_code(code, {"co_consts": code.co_consts + ("marker",)})
    assert changed.co_consts[-1] == "marker"
    for name in CODE_FIELDS:
        if name != "co_consts":
            assert getattr(changed, name) == getattr(code, name), name
    assert code.co_consts[-1] != "marker"


@pytest.mark.parametrize(
    "changes, error",
    [
        ({"co_lnotab": b""}, ValueError),  # read-only in this interpreter, not a field
        ({"co_bogus": 1}, ValueError),
        ({"co_consts": (), "co_bogus": 1}, ValueError),
        ({"co_name": 5}, TypeError),
    ],
)
def test_make_code_refuses_unknown_fields_and_wrong_values(changes, error):
    with pytest.raises(error):
        make_code(function_code(), changes)


def test_a_new_line_table_replaces_the_line_table_alone():
    code = compile("x = 1\ny = 2\n", "a.py", "exec")
    spread = compile("x = 1\n\n\n\ny = 2\n", "a.py", "exec")
    fields = line_table_fields(get_line_table(spread))
    assert fields == {LINE_TABLE_FIELD: spread.co_linetable}
    moved = make_code(code, fields)
    assert [line for *_, line in moved.co_lines()] == [line for *_, line in spread.co_lines()]
    assert (moved.co_code, moved.co_consts, moved.co_firstlineno) == (
        code.co_code,
        code.co_consts,
        code.co_firstlineno,
    )


def test_iter_nested_code_yields_each_code_after_its_nested_code():
    code = compile("def f():\n    def g(): pass\ndef h(): pass\n", "m.py", "exec")
    walk = iter_nested_code(code)
    assert iter(walk) is walk
    assert [c.co_name for c in walk] == ["g", "f", "h", "<module>"]


def test_iter_byte_pairs_yields_pairs_and_fails_on_a_lone_last_byte():
    assert list(iter_byte_pairs(bytes([1, 2, 3, 4]))) == [(1, 2), (3, 4)]
    assert list(iter_byte_pairs(b"")) == []
    pairs = iter_byte_pairs(bytes([1, 2, 3]))
    assert next(pairs) == (1, 2)
    with pytest.raises(IndexError):
        next(pairs)
