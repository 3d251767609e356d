"""Parsing text into syntax trees and putting a tree on one line."""

import ast

import pytest

from tovarin.vessik.support.ast_helper import parse_source, parse_statements, set_line_numbers

SOURCE = """\
def load(path, *rest, key=None, **options):
    total = [n * 2 for n in range(len(rest))]
    if total and key:
        return (path +
  key)
    return -total[0]
"""


def test_parse_source_gives_the_compilers_tree_for_each_mode():
    module = parse_source(SOURCE)
    assert isinstance(module, ast.Module)
    assert ast.dump(module) == ast.dump(ast.parse(SOURCE))
    assert isinstance(parse_source("a + 1", "<expr>", "eval"), ast.Expression)
    assert isinstance(parse_source("a + 1", mode="single"), ast.Interactive)


def test_empty_text_gives_no_statements():
    assert parse_source("").body == []
    assert parse_statements("") == []


def test_parse_statements_gives_the_top_level_statements():
    statements = parse_statements("import os\nx = 1\ndef f(): pass\n")
    assert [type(s) for s in statements] == [ast.Import, ast.Assign, ast.FunctionDef]


@pytest.mark.parametrize(
    "parse, filename",
    [
        (lambda text: parse_statements(text), "<unknown>"),
        (lambda text: parse_source(text), "<unknown>"),
        (lambda text: parse_source(text, "pkg/mod.py"), "pkg/mod.py"),
        (lambda text: parse_source(text, filename="pkg/mod.py"), "pkg/mod.py"),
    ],
)
def test_syntax_errors_name_the_file_and_line(parse, filename):
    with pytest.raises(SyntaxError) as caught:
        parse("x = 1\ny = (\n")
    assert caught.value.filename == filename
    assert caught.value.lineno == 2


def test_a_nul_character_is_refused():
    with pytest.raises(ValueError):
        parse_source("x = 1\0")


def test_parse_statements_always_parses_whole_modules():
    with pytest.raises(SyntaxError):
        parse_statements("return 1 if")


def test_every_node_gets_the_line_and_the_same_node_comes_back():
    tree = parse_source(SOURCE)
    assert set_line_numbers(tree, 7) is tree
    nodes = list(ast.walk(tree))
    # The module, arguments, operators and contexts too, not only the nodes the parser placed.
    kinds = {type(node) for node in nodes}
    assert {ast.Module, ast.arguments, ast.Mult, ast.Load, ast.comprehension} <= kinds
    assert all(node.lineno == 7 for node in nodes)
    assert all(node.end_lineno == 7 for node in nodes if "end_lineno" in node._attributes)


def columns(tree):
    return [
        (type(node).__name__, node.col_offset, node.end_col_offset)
        for node in ast.walk(tree)
        if "col_offset" in type(node)._attributes
    ]


def test_columns_of_one_line_nodes_are_kept():
    tree = parse_source("value = call(first + second, key=third)\n")
    expected = columns(tree)
    set_line_numbers(tree, 3)
    assert columns(tree) == expected


@pytest.mark.parametrize("line", [0, 1, 7, 500])
def test_a_stamped_tree_compiles_and_its_code_reports_that_line(line):
    # Multi-line expressions end on an earlier column than they start once they are put on one
    # line; the compiler refuses such a node unless its end is moved along.
    tree = set_line_numbers(parse_source(SOURCE), line)
    code = compile(tree, "stamped.py", "exec")
    function = next(c for c in code.co_consts if hasattr(c, "co_lines"))
    lines = {entry[2] for entry in function.co_lines() if entry[2] is not None}
    assert lines == {line}
    namespace = {}
    exec(code, namespace)
    assert namespace["load"]("p", 1, key="2") == "p2"


def test_a_statement_node_and_spliced_nodes_without_positions_are_stamped():
    function = parse_statements(SOURCE)[0]
    header = ast.If(test=ast.Constant(value=False), body=[ast.Pass()], orelse=[])
    function.body.insert(0, header)
    assert set_line_numbers(function, 12) is function
    assert (header.lineno, header.end_lineno, header.col_offset, header.end_col_offset) == (
        12,
        12,
        0,
        0,
    )
    module = ast.Module(body=[function], type_ignores=[])
    compile(set_line_numbers(module, 12), "spliced.py", "exec")


def test_something_that_is_not_a_node_is_refused():
    with pytest.raises(TypeError, match="syntax-tree node"):
        set_line_numbers("x = 1", 3)
    with pytest.raises(TypeError):
        set_line_numbers(parse_source("x = 1"), "3")
