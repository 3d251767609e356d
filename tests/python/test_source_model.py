"""The source model: keys, spans and kinds of a parsed file, imports linked across files, the
source files' passes, the cache of key trees and the registry."""

import hashlib
import io
import json
import os
import pathlib
import textwrap
import threading
import tokenize

import pytest

from tovarin.vessik.diagnostics.errors import UserCodeFailure

from tovarin.vessik import source_model as sm


class Project:
    """Source files under a temporary directory, parsed through one registry."""

    def __init__(self, root):
        self.root = root
        self.registry = sm.SourceRegistry(root / "home")

    def write(self, module_name, text, package=False):
        parts = module_name.split(".")
        path = self.root.joinpath(*parts[:-1], parts[-1], "__init__.py") if package else \
            self.root.joinpath(*parts[:-1], parts[-1] + ".py")
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(text, bytes):
            path.write_bytes(text)
        else:
            path.write_text(textwrap.dedent(text))
        return path

    def add(self, module_name, text, package=False):
        path = self.write(module_name, text, package)
        return self.registry.add_file(path, module_name)

    def parse(self, module_name, text, package=False):
        source = self.add(module_name, text, package)
        source.preprocess()
        source.process()
        return source


@pytest.fixture
def project(tmp_path):
    return Project(tmp_path)


def table(key):
    """Relative path -> (owner, first line, in_main_guard) of every symbol below the key."""
    return {path: (s.owner, s.span.first_line, s.in_main_guard)
            for path, s in key.relative_symbol_map.items()}


def find(node, kind):
    for child in node.children:
        if isinstance(child, kind):
            return child
        found = find(child, kind)
        if found is not None:
            return found
    if isinstance(node, sm.AssignedName):
        return None
    return None


def node_named(node, name):
    for child in node.children:
        if getattr(child, "name", None) == name:
            return child
        found = node_named(child, name)
        if found is not None:
            return found
    return None


# --- Module set-up and kinds ------------------------------------------------------------------

def test_module_exports_and_kind_registry():
    import ast
    assert sm.__all__ == ["SourceModule", "SourceLambda", "SourceFunction", "SourceClass",
                          "SourceRegistry"]
    assert sm.FOREIGNER == "Foreigner"
    assert issubclass(sm.SourceModelError, Exception)
    registry = sm.syntax_node_registry
    assert registry[ast.Module] is sm.SourceModule
    assert registry[ast.FunctionDef] is sm.SourceFunction
    assert registry[ast.AsyncFunctionDef] is sm.SourceFunction
    assert registry[ast.ClassDef] is sm.SourceClass
    assert registry[ast.IfExp] is sm.SourceIfExp and registry[ast.If] is sm.SourceIf
    assert registry[ast.TryStar] is sm.SourceTry
    assert registry[ast.AnnAssign] is sm.SourceAnnAssign
    assert registry[ast.Tuple] is sm.SourceTuple and registry[ast.List] is sm.SourceList
    assert registry[ast.For] is sm.SourceLoop and registry[ast.While] is sm.SourceLoop
    assert registry[ast.With] is sm.SourceWith and registry[ast.Match] is sm.SourceMatch
    assert not sm.UnknownNode()
    for cls in (sm.SourceFunction, sm.SourceClass, sm.SourceModule, sm.SourceLambda):
        assert cls.SourceSpan.__module__ == "tovarin.vessik.source_model.symbols"
    assert sm.SourceFunction.kind_name == "Function" and sm.SourceFunction.keyword == "def"


@pytest.mark.parametrize("statement", ["raise E", "del a", "a += 1"])
def test_unmodelled_statements_are_leaves(project, statement):
    source = project.parse("m", statement + "\n")
    (node,) = source.children
    assert isinstance(node, sm.UnknownSyntax)
    assert node.children == [] and node.span.first_line == 1
    assert source.key.children == {}


@pytest.mark.parametrize("header, kind", [
    ("for i in x:", sm.SourceLoop), ("async for i in x:", sm.SourceLoop),
    ("while x:", sm.SourceLoop), ("with a as b:", sm.SourceWith),
    ("async with a:", sm.SourceWith),
])
def test_definitions_in_the_blocks_of_loops_and_with_statements_have_keys(project, header, kind):
    source = project.parse("m", f"""\
        {header}
            def f(): pass
            class C:
                def m(self): pass
            y = 1
        {"else:" if kind is sm.SourceLoop else "if other:"}
            def g(): pass
        """)
    assert isinstance(source.children[0], kind)
    rows = table(source.key)
    assert rows["f"][:2] == ("Function", 2) and rows["C.m"][:2] == ("Function", 4)
    assert rows["y"][0] == "Constant" and rows["g"][:2] == ("Function", 7)


def test_definitions_in_the_cases_of_a_match_statement_have_keys(project):
    source = project.parse("m", """\
        match command:
            case [x]:
                def f(): pass
            case _:
                class C:
                    pass
        """)
    assert isinstance(source.children[0], sm.SourceMatch)
    rows = table(source.key)
    assert rows["f"][:2] == ("Function", 3) and rows["C"][:2] == ("Class", 5)


# --- Spans, decorators, functions -------------------------------------------------------------

def test_function_span_with_decorators_and_a_two_line_header(project):
    source = project.parse("m", "\n" * 9 + textwrap.dedent("""\
        @first
        @second(1)
        def f(a,
              b):  # note
            return a + b
        """))
    function = source.children[0]
    span = function.span
    assert (span.first_line, span.header_line, span.body_start, span.end_line) == (10, 12, 14, 14)
    assert not span.one_line
    assert span.header_lines == ["def f(a,\n", "      b):  # note\n"]
    assert span.body_lines == ["    return a + b\n"]
    assert (span.header_indent, span.body_indent) == ("", "    ")
    assert span.line_ranges == {(0, 17): 14}
    assert span.decorators == "@first\n@second(1)"
    assert span.source.startswith("@first\n") and span.source.endswith("return a + b")
    assert [d.name for d in function.decorators] == ["first", "second"]
    assert function.children == []
    assert source.key.lookup("f").span is span


@pytest.mark.parametrize("text, expected", [
    ("class C:\n    def m(self): return 1\n", dict(header_line=2, body_start=2, end_line=2,
                                                    one_line=True, header_indent="    ", body_indent="")),
    ("class C:  # only a comment\n    x = 1\n", dict(header_line=1, body_start=2, one_line=False)),
    ("def f(a,\n      b): return a\n", dict(header_line=1, body_start=1, one_line=True)),
    ("def f(a: dict[str, int] = {}, g=lambda: 0) -> (1):\n    pass\n",
     dict(header_line=1, body_start=2, one_line=False)),
    ("def f() -> {1: 2}:\n    pass\n", dict(header_line=1, body_start=1, one_line=True)),
    ("def\tf():\n    pass\n", dict(header_line=1, body_start=2)),
    ("async def f():\n    pass\n", dict(header_line=1, body_start=2)),
    # Strings, comments, continuations and ':=' do not end the header.
    ("def f(x='a:(b', y=\"[\"):\n    pass\n", dict(header_line=1, body_start=2)),
    ("def f(x=\"\"\"a\n:b(\n\"\"\"):\n    pass\n", dict(header_line=1, body_start=4)),
    ("def f(x=1, \\\n      y=2):\n    pass\n", dict(header_line=1, body_start=3)),
    ("def f(x=(y := 1)): return x\n", dict(header_line=1, body_start=1, one_line=True)),
    ("def f() -> a[1:2]: pass\n", dict(header_line=1, body_start=1, one_line=True)),
    ("def f(x='#'):  # a comment: (\n\n    pass\n", dict(header_line=1, body_start=2)),
    ("def f(): pass", dict(header_line=1, body_start=1, one_line=True)),
])
def test_header_scan(project, text, expected):
    source = project.parse("m", text)
    node = source.children[0]
    if "class C:\n    def" in text:
        node = node.children[0]
    span = node.span
    for field, value in expected.items():
        assert getattr(span, field) == value, field


def test_signature_fields(project):
    source = project.parse("m", """\
        def f(a, b, *rest, c, d, **kw): pass
        def g(p, /, q): pass
        def h(*, k): pass
        """)
    spans = [child.span for child in source.children]
    assert (spans[0].args, spans[0].kwonly_args, spans[0].kwarg) == (["*rest", "a", "b"], ["c", "d"], "kw")
    assert (spans[1].args, spans[1].kwonly_args, spans[1].kwarg) == (["q"], [], None)
    assert (spans[2].args, spans[2].kwonly_args, spans[2].kwarg) == ([], ["k"], None)


def test_properties_pair_their_accessors(project):
    source = project.parse("p.q", """\
        import functools
        class C:
            @property
            def x(self): return 1
            @x.setter
            def x(self, v): pass
            @x.deleter
            def x(self): pass
            @functools.cached_property
            def cached(self): return 2
            @property
            def my_property(self): return 3
            @my_property.setter
            def my_property(self, v): pass
            @staticmethod
            def plain(): pass
            @x.setter
            def orphan(self, v): pass
            try:
                @property
                def guarded(self): return 4
            except ImportError:
                pass
        """)
    rows = table(source.key)
    assert rows["C.x"] == ("Property", 3, False)
    assert [rows["C.x." + a][1] for a in ("fget", "fset", "fdel")] == [3, 5, 7]
    assert source.key.lookup("C.x.fset").full_name == "p.q.C.x.fset"
    assert rows["C.cached.fget"][0] == "Function"
    # A setter of a property whose name holds "property" keeps its own key.
    assert set(source.key.lookup("C.my_property").children) == {"fget", "fset"}
    assert rows["C.plain"][0] == "Function"
    assert rows["C.orphan"] == ("Property", 17, False) and "C.orphan.fset" in rows
    # An accessor in a try block of the class body goes under the class.
    assert rows["C.guarded"][0] == "Property" and "C.guarded.fget" in rows
    assert isinstance(source.key.lookup("C.x.fget"), sm.SourceFunction.NodeKey)


def test_decorators_of_any_expression(project):
    source = project.parse("m", """\
        @handlers[0].register
        def a(): pass
        @(lambda f: f)
        def b(): pass
        @route("/x").get
        def c(): pass
        """)
    names = [child.decorator_names for child in source.children]
    assert names == [["handlers[0].register"], ["lambda f: f"], ["route.get"]]
    assert set(source.key.children) == {"a", "b", "c"}


def test_inner_functions_are_modelled_one_level_deep(project):
    source = project.parse("m", """\
        def outer():
            def inner():
                def deepest(): pass
            if x:
                def hidden(): pass
            class K: pass
            y = 1
        """)
    assert list(table(source.key)) == ["outer", "outer.inner"]
    inner = source.children[0].children[0]
    assert inner.built and inner.children == [] and inner.is_in_function()


def test_async_functions_get_function_keys(project):
    source = project.parse("m", """\
        async def top(): pass
        class C:
            async def method(self): pass
        """)
    rows = table(source.key)
    assert rows["top"][0] == "Function" and rows["C.method"][0] == "Function"


def test_function_key_description(project):
    source = project.parse("m", "def f(): pass\n")
    description = source.key.lookup("f").describe()
    assert list(description) == ["fullname", "file"]
    assert isinstance(description["fullname"], str) and description["file"]


# --- Statements, classes, main guards ----------------------------------------------------------

def test_classes_and_their_members(project):
    source = project.parse("pkg.mod", """\
        @one
        @two
        class Outer:
            class Inner: pass
            def run(self): pass
            y = []
        if flag:
            class Name: pass
        class Empty:
            pass
        """)
    rows = table(source.key)
    assert list(rows) == ["Outer", "Outer.Inner", "Outer.run", "Outer.y", "Name", "Empty"]
    assert rows["Outer"][:2] == ("Class", 1) and rows["Outer.y"][0] == "List"
    outer = source.children[0]
    assert outer.span.header_line == 3 and len(outer.decorators) == 2
    assert all(not isinstance(c, sm.SourceName) for c in outer.children)
    assert source.key.lookup("Outer.Inner").full_name == "pkg.mod.Outer.Inner"
    empty = source.children[-1]
    assert [type(c) for c in empty.children] == [sm.UnknownSyntax]


@pytest.mark.parametrize("test, marked", [
    ('__name__ == "__main__"', True),
    ("__name__ == '__main__'", True),
    ('__name__ != "__main__"', False),
    ('"__main__" == __name__', False),
    ('__name__ == "__main__" and x', False),
    ('__name__ in ("__main__",)', False),
    ("__name__ == main", False),
])
def test_main_guard(project, test, marked):
    source = project.parse("m", f"""\
        if {test}:
            def f(): pass
            class C:
                def m(self): pass
            z = 3
            w: int = 4
            if other:
                v = 5
        else:
            e = 6
        """)
    rows = table(source.key)
    # The else branch is no part of the guarded block.
    assert {path: row[2] for path, row in rows.items()} == {
        **dict.fromkeys(["f", "C", "C.m", "z", "w", "v"], marked), "e": False}
    guard = source.children[0]
    assert not guard.in_main_guard
    assert [child.in_main_guard for child in guard.children] == [marked] * 5 + [False]


def test_main_guard_in_a_conditional_expression(project):
    source = project.parse("m", 'run() if __name__ == "__main__" else None\n')
    conditional = source.children[0].children[0]
    assert isinstance(conditional, sm.SourceIfExp)
    assert [type(c) for c in conditional.children] == [sm.SourceCall, sm.UnknownSyntax, sm.SourceConstant]
    assert all(c.in_main_guard for c in conditional.children)


def test_try_children_order(project):
    source = project.parse("m", """\
        try:
            b = 3
        except A:
            h1 = 1
        except B:
            h2 = 2
        else:
            e = 4
        finally:
            f = 5
        """)
    statements = source.children[0].children
    assert [s.children[0].target.name for s in statements] == ["h1", "h2", "b", "e", "f"]
    assert list(source.key.children) == ["b", "h1", "h2", "e", "f"]
    # The star form is one statement of its own and is walked the same way.
    star = project.parse("n", "try:\n    a = 1\nexcept* E:\n    b = 2\n")
    assert isinstance(star.children[0], sm.SourceTry) and set(star.key.children) == {"a", "b"}


def test_expression_statements(project):
    source = project.parse("m", '"""doc"""\nprint(a,\n      *rest, sep=s)\nreturn_value = 0\n')
    doc, call_statement = source.children[0], source.children[1]
    assert [type(c) for c in doc.children] == [sm.SourceConstant]
    assert call_statement.end_line == 2 and call_statement.span.first_line == 2
    call = call_statement.children[0]
    assert call.name == "print"
    assert [type(c) for c in call.children] == [sm.SourceName, sm.SourceName, sm.UnknownSyntax]


# --- Expressions ---------------------------------------------------------------------------

@pytest.mark.parametrize("expression, name", [
    ("f(x)", "f"),
    ("os.path.join(a, b)", "os.path.join"),
    ("f(1)(2)", "f"),
    ("a.b(x).c(y)", "a.b.c"),
    ("x[0].join(items)", ""),
    ("handlers[0]()", ""),
    ("handlers[0]()()", ""),
    ("(lambda: 0)()", ""),
])
def test_call_names(project, expression, name):
    source = project.parse("m", expression + "\n")
    call = source.children[0].children[0]
    assert isinstance(call, sm.SourceCall) and call.name == name
    assert str(call) == name


def test_nameless_carriers_do_not_break_full_names_or_uses(project):
    source = project.parse("m", "import os\nhandlers[0]().result.close()\nos.getcwd()\n")
    assert source.key.imports == {"os.getcwd"}
    call = source.children[1].children[0]
    assert call.full_name == "m"


def test_operators_and_subscripts(project):
    source = project.parse("m", "x = -(a + b) or c[i]\nd = data[\n    key]\ns = a[1:2]\n")
    x = source.key.lookup("x")
    assert x.owner == "BoolOp"
    bool_op = source.children[0].children[0].value
    unary, subscript = bool_op.children
    assert type(unary) is sm.SourceUnaryOp and type(subscript) is sm.SourceSubscript
    assert [type(c) for c in unary.children[0].children] == [sm.SourceName, sm.SourceName]
    assert [c.name for c in subscript.children] == ["c", "i"]
    index = source.children[1].children[0].value.children[1]
    assert index.span.first_line == 3
    slice_node = source.children[2].children[0].value.children[1]
    assert type(slice_node) is sm.UnknownSyntax and slice_node.span.first_line == 4


def test_containers(project):
    source = project.parse("m", 'd = {"a": 1, **base, "k": v}\nl = [x, [y, z]]\nt = (1,)\ne = {}\n')
    d = source.children[0].children[0].value
    assert [getattr(c, "value", getattr(c, "name", None)) for c in d.children] == ["a", "k", 1, "base", "v"]
    assert d.key is None
    lst = source.children[1].children[0].value
    assert [type(c) for c in lst.children] == [sm.SourceName, sm.SourceList]
    assert len(lst.children[1].children) == 2
    assert [r[0] for r in table(source.key).values()] == ["Dict", "List", "Tuple", "Dict"]


@pytest.mark.parametrize("text, body", [
    ("f = lambda x: x + 1\n", "x + 1"),
    ('d = {"a": lambda v: v[1:]}\n', "]}"),
    ("m = lambda: {1: 2}\n", "2}"),
    ("k = lambda: 0  # zero\n", "0  # zero"),
    ("h = (lambda x:\n     x * 2)\nnext_statement = 1\n", "x * 2)"),
    ("n = lambda \\\n  q: q\n", "q"),
])
def test_lambda_sources(project, text, body):
    source = project.parse("m", text)
    span = find(source, sm.SourceLambda).span
    assert span.body_source == body
    assert "next_statement" not in span.source
    assert span.source == text.split("\nnext_statement")[0].rstrip()


def test_lambda_sources_in_odd_places(project):
    source = project.parse("m", textwrap.dedent("""\
        class C:
            g = lambda self: self.a  \n
        pair = (lambda a: a, lambda b: b * 2)
        call(1,
             lambda y: y)
        s = '''x
        ''' + str(lambda: 1)
        """))
    assert source.key.lookup("C.g").span.source == "    g = lambda self: self.a"
    pair = source.children[1].children[0].value
    assert [c.span.body_source for c in pair.children] == ["b * 2)", "b * 2)"]
    call = source.children[2].children[0]
    assert call.children[2].span.source == "     lambda y: y)"
    # The block finder fails inside the string that opens the lambda's line: the lambda's own
    # lines stand in.
    lam = node_named(source.children[3], "str").children[1]
    assert isinstance(lam, sm.SourceLambda)
    assert lam.span.source == "''' + str(lambda: 1)"


# --- Assignments ------------------------------------------------------------------------------

@pytest.mark.parametrize("statement, expected", [
    ("x = 1", {"x": "Constant"}),
    ("a = b = f()", {"a": "Call", "b": "Call"}),
    ("a, b = 1, 2", {"a": "Constant", "b": "Constant"}),
    ("a, b = pair", {"a": "Name", "b": "Name"}),
    ("a, b, c = 1, 2", {"a": "Constant", "b": "Constant"}),
    ("a, b = 1, 2, 3", {"a": "Constant", "b": "Constant"}),
    ("(a, b), c = (1, 2), 3", {"c": "Constant"}),
    ("[a, b] = 1, 2", {}),
    ("a, *rest = items", {"a": "Name"}),
    ("self.x = 1", {}),
    ('d["k"] = 1', {}),
    ("x: int = 5", {"x": "Constant"}),
    ("x: int", {}),
    ("f = lambda v: v", {"f": "Lambda"}),
    ("x = a if b else c", {"x": "IfExp"}),
    ("x = (y := 3)", {"x": "UnknownSyntax"}),
])
def test_assignment_keys(project, statement, expected):
    source = project.parse("m", statement + "\n")
    assert {name: s.owner for name, s in source.key.children.items()} == expected
    for name in expected:
        assert source.key.lookup(name).full_name == "m." + name


def test_assignment_spans_and_precedence(project):
    source = project.parse("m", """\
        x = (
            1)
        def f(): pass
        f = wrap(f)
        if cond:
            X = 1
        X = 2
        y: int = 1
        y = 2
        a, b = pair
        """)
    key = source.key
    assert key.lookup("x").span.first_line == 2
    assert key.lookup("f").owner == "Function"
    assert key.lookup("X").span.first_line == 7
    assert key.lookup("y").span.first_line == 9
    assert key.lookup("a").span is key.lookup("b").span
    separate = project.parse("n", "a = b = f()\n").key
    assert separate.lookup("a").span is not separate.lookup("b").span


# --- Imports and their linking ------------------------------------------------------------

def test_imports_of_unknown_modules(project):
    source = project.parse("app.main", """\
        import numpy as np
        import a.b.c
        import os, sys
        import os
        from os import path
        from os import path as p
        from somewhere_unknown import *
        from __future__ import annotations
        np.array(x)
        path.join(a, b)
        os.path.join(a, b)
        class K:
            import json
        """)
    key = source.key
    rows = {name: (s.full_name, s.owner, s.span.first_line) for name, s in key.children.items()}
    assert rows["np"] == ("numpy", "Import", 1)
    assert rows["c"] == ("a.b.c", "Import", 2)
    assert rows["os"] == ("os", "Import", 3) and rows["sys"] == ("sys", "Import", 3)
    assert rows["path"] == ("os.path", "Foreigner", 5)
    assert rows["p"] == ("os.p", "Foreigner", 6)
    assert rows["json"] == ("json", "Import", 13)
    assert "K" in rows and key.lookup("K").children == {}
    assert key.imports == {"numpy.array", "os.path.join", "os.path"}
    future = [c for c in source.children if isinstance(c, sm.SourceImportFrom)][-1]
    assert future.source_module == "__future__"


@pytest.mark.parametrize("module_name, package, statement, expected", [
    ("pkg.sub.mod", False, "from os import path", "os"),
    ("pkg.sub.mod", False, "from . import x", "pkg.sub"),
    ("pkg.sub.mod", False, "from .util import y", "pkg.sub.util"),
    ("pkg.sub.mod", False, "from .. import z", "pkg"),
    ("pkg.sub.mod", False, "from ..a.b import c", "pkg.a.b"),
    ("pkg.sub", True, "from . import x", "pkg.sub"),
    ("pkg.sub", True, "from .m import x", "pkg.sub.m"),
    ("top", False, "from . import x", ""),
])
def test_relative_imports(project, module_name, package, statement, expected):
    source = project.parse(module_name, statement + "\n", package=package)
    assert source.children[0].source_module == expected


def test_resolve_relative_levels(project):
    plain = project.add("p.m", "")
    init = project.add("p.s", "", package=True)
    assert [plain.resolve_relative(n) for n in (0, 1, 2)] == ["p.m", "p", ""]
    assert [init.resolve_relative(n) for n in (1, 2)] == ["p.s", "p"]


def test_linking_names_from_parsed_files(project):
    lib = project.add("pkg.mod", """\
        class Config:
            DEFAULT = 1
        def f(): pass
        def g(): pass
        """)
    lib.preprocess()
    main = project.add("app.main", """\
        from pkg.mod import f
        from pkg.mod import g as h
        from pkg.mod import missing
        from pkg.mod import Config
        import pkg.mod as m
        Config.DEFAULT
        m.f()
        """)
    main.preprocess()
    main.process()
    assert lib.is_fully_built()  # processed on demand
    key = main.key
    f, h = key.lookup("f"), key.lookup("h")
    assert (f.full_name, f.original_full_name, f.owner) == ("app.main.f", "pkg.mod.f", "Foreigner")
    assert (h.full_name, h.original_full_name) == ("app.main.g", "pkg.mod.g")
    assert key.lookup("missing") is None
    copy = key.lookup("m")
    assert (copy.full_name, copy.original_full_name, copy.owner) == ("app.main.mod", "pkg.mod", "Import")
    assert key.imports == {"pkg.mod.f", "pkg.mod.g", "pkg.mod.Config", "pkg.mod.Config.DEFAULT"}
    assert project.registry.importers_of("pkg.mod.f") == [key]
    assert project.registry.importers_of("nothing") == []


def test_star_imports(project):
    project.parse("pkg.mod", "a = 1\ndef b(): pass\n")
    project.parse("pkg.empty", "__all__ = []\n")
    project.parse("pkg.chosen", "__all__ = ['x', 'nope', 3]\nx = 1\ny = 2\n")
    main = project.parse("app.main", """\
        from pkg.mod import *
        from pkg.empty import *
        from pkg.chosen import *
        """)
    key = main.key
    assert {n: s.original_full_name for n, s in key.children.items()} == {
        "a": "pkg.mod.a", "b": "pkg.mod.b", "x": "pkg.chosen.x"}
    assert key.used_names == {"pkg.mod", "pkg.chosen"}
    registry = project.registry
    assert registry.dependents_of(registry.key_for_module("pkg.mod")) == {key}
    assert registry.dependents_of(key) == set()


def test_import_cycle_links_the_other_name_and_goes_on(project):
    a = project.add("cyc.a", "from cyc.b import g\ndef f(): pass\nafter_a = 1\n")
    b = project.add("cyc.b", "from cyc.a import f\ndef g(): pass\nafter_b = 2\n")
    a.preprocess()
    b.preprocess()
    a.process()
    assert not a.processing and not b.processing
    assert a.is_fully_built() and b.is_fully_built()
    g = a.key.lookup("g")
    assert (g.owner, g.original_full_name) == ("Foreigner", "cyc.b.g")
    # B reached A while A was being processed: that one link names A's definition.
    f = b.key.lookup("f")
    assert (f.owner, f.full_name) == ("Foreigner", "cyc.a.f")
    assert b.key.lookup("after_b") is not None
    assert "cyc.b.g" in a.key.imports


def test_package_initialiser_importing_from_itself(project):
    init = project.parse("pkg", "from pkg import helper\nhelper = 1\n", package=True)
    assert init.key.lookup("helper").owner == "Constant"
    assert not init.processing


def test_modules_link_into_their_package(project):
    package = project.parse("a.b", "x = 1\n", package=True)
    child = project.parse("a.b.c", "y = 1\n")
    linked = package.key.lookup("c")
    assert (linked.owner, linked.span.first_line, linked.full_name) == ("Foreigner", -1, "a.b.c")
    assert list(package.key.children) == ["c", "x"]
    assert child.key.parent is None
    lone = project.parse("other.d", "z = 1\n")
    assert lone.key.parent is None
    # `a` is not a parsed file: the dotted use finds no table to start from.
    uses = project.parse("user", "import a.b.c\na.b.c.y\n")
    assert uses.key.imports == set()
    project.parse("a", "", package=True)
    uses = project.parse("user2", "import a.b.c\na.b.c.y\n")
    assert uses.key.imports == {"a.b", "a.b.c", "a.b.c.y"}


def test_processing_is_serialised_across_threads(project):
    files = [project.add(f"t.m{i}", "".join(f"def f{j}(): pass\n" for j in range(50))) for i in range(8)]
    for f in files:
        f.preprocess()
    errors = []

    def work(source):
        try:
            source.process()
        except BaseException as error:  # noqa: B036 - reported below
            errors.append(error)

    threads = [threading.Thread(target=work, args=(f,)) for f in files]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert all(len(f.key.children) == 50 and not f.processing for f in files)


# --- Source files, registry and cache -------------------------------------------------------

def test_two_passes(project):
    source = project.add("m", """\
        import os
        x = 1
        y: int = 2
        def f(): pass
        if c:
            z = 3
        """)
    source.preprocess()
    assert list(source.key.children) == ["x", "f"]
    assert not source.is_fully_built()
    source.process()
    assert list(source.key.children) == ["os", "x", "y", "f", "z"]
    assert source.is_fully_built() and not source.processing


@pytest.mark.parametrize("raw, lines", [
    (b"\xef\xbb\xbfx = '\xc3\xa9'\r\ny = 2\r\n", ["x = 'é'\n", "y = 2\n"]),
    (b"# -*- coding: latin-1 -*-\nx = '\xe9'\n", ["# -*- coding: latin-1 -*-\n", "x = 'é'\n"]),
    (b"x = 1\ry = '\x0c'\n", ["x = 1\n", "y = '\x0c'\n"]),
])
def test_files_are_read_as_the_interpreter_reads_them(project, raw, lines):
    source = project.parse("m", raw)
    assert source.read_lines() == lines
    assert source.key.content_hash == hashlib.md5(raw).hexdigest()
    assert source.key.lookup("y" if "y" in lines[-1] else "x").span.first_line == len(lines)


def tokenize_read(raw):
    """The text as the interpreter's own reading of a source file gives it, or none."""
    try:
        encoding = tokenize.detect_encoding(io.BytesIO(raw).readline)[0]
        return io.TextIOWrapper(io.BytesIO(raw), encoding, line_buffering=True).read()
    except (SyntaxError, UnicodeDecodeError):
        return None


@pytest.mark.parametrize("raw", [
    b"x = 1\r\ny = 2\r\n",
    b"x = '\xc3\xa9'\r\ry = 2\n\r",
    b"#!/usr/bin/env python\n# vim: set fileencoding=latin-1 :\nx = '\xe9'\n",
    b"\n# coding: latin-1\nx = '\xe9'\n",
    b"x = 1  # coding is utf-8 here\ny = 2\n",
    b"x = 1\ny = 2\nz = '\xff'\n",
    b"x = '\xff'\n",
    b"\xef\xbb\xbf# coding: latin-1\nx = 1\n",
    b"",
])
def test_a_file_decodes_to_the_interpreters_text_or_fails_as_it_does(project, raw):
    expected = tokenize_read(raw)
    if expected is not None:
        source = project.parse("m", raw)
        assert "".join(source.read_lines()) == expected
    else:
        with pytest.raises(SyntaxError) as plain:
            compile(raw, "m.py", "exec")
        source = project.add("m", raw)
        with pytest.raises(UserCodeFailure) as failure:
            source.preprocess()
        error = failure.value.exc
        assert (type(error), error.msg, error.lineno) == (SyntaxError, plain.value.msg,
                                                          plain.value.lineno)


def test_syntax_error(project, capfd):
    source = project.add("bad", "def f(:\n")
    with pytest.raises(UserCodeFailure) as failure:
        source.preprocess()
    assert isinstance(failure.value.exc, SyntaxError)
    shown = capfd.readouterr().err
    assert "bad.py" in shown and "SyntaxError: invalid syntax" in shown
    assert project.registry.lookup(source.path).children == {}
    source.process()
    assert not source.processing
    assert not list(project.registry.cache.directory.glob("*.keys"))


def test_unreadable_file_is_not_registered(project, capfd):
    source = project.registry.add_file(project.root / "missing.py", "missing")
    assert project.registry.module_for_name("missing") is None
    with pytest.raises(UserCodeFailure) as raised:
        source.preprocess()
    assert isinstance(raised.value.exc, FileNotFoundError)
    assert "missing.py cannot be read (No such file or directory)" in capfd.readouterr().err


def test_unreadable_file_is_named_without_a_working_directory(project, capfd, tmp_path,
                                                              monkeypatch):
    gone = tmp_path / "gone"
    gone.mkdir()
    monkeypatch.chdir(gone)
    gone.rmdir()
    source = project.registry.add_file(project.root / "missing.py", "missing")
    with pytest.raises(UserCodeFailure) as raised:
        source.preprocess()
    assert isinstance(raised.value.exc, FileNotFoundError)
    shown = os.path.realpath(project.root / "missing.py")
    assert f"tovarin: {shown} cannot be read (No such file or directory)" in capfd.readouterr().err


def test_cached_key_trees(project, tmp_path):
    text = "class C:\n    def m(self):\n        return 1\nx = lambda: 0\n"
    first = project.parse("pkg.m", text)
    assert not first.key.from_cache
    (entry,) = project.registry.cache.directory.glob("*.keys")
    assert oct(entry.stat().st_mode & 0o777) == "0o600"

    again = Project(tmp_path)
    cached = again.add("pkg.m", text)
    cached.preprocess()
    key = cached.key
    assert key.from_cache and cached.built and cached.children == []
    assert key == first.key and table(key) == table(first.key)
    assert key.lookup("C.m").span.body_source == "        return 1"
    assert key.lookup("x").span.source == "x = lambda: 0"
    assert again.registry["" + str(cached.path)] is key
    cached.process()  # nothing to do for a cached key

    # A changed file is parsed again; a damaged entry is a miss.
    again.write("pkg.m", text + "y = 2\n")
    changed = again.add("pkg.m", text + "y = 2\n")
    changed.preprocess()
    assert not changed.key.from_cache
    entry.write_bytes(entry.read_bytes()[:-3])
    third_project = Project(tmp_path)
    third = third_project.add("pkg.m", text + "y = 2\n")
    third.preprocess()
    assert not third.key.from_cache and "y" in third.key.children


def test_an_older_engines_entry_is_a_miss_and_written_anew(project, tmp_path):
    text = "class C:\n    def m(self):\n        return 1\n"
    project.parse("m", text)
    (entry,) = project.registry.cache.directory.glob("*.keys")
    current = entry.read_bytes()
    magic = b"tovarin-keys\n"
    assert current.startswith(magic)
    # The same entry under an older format number: its fields may mean other things.
    entry.write_bytes(magic + (5).to_bytes(4, "little") + current[len(magic) + 4:])

    second = Project(tmp_path).parse("m", text)
    assert not second.key.from_cache
    head = len(magic) + 4
    assert entry.read_bytes()[:head] == current[:head]  # written anew in this format
    third_project = Project(tmp_path)
    third = third_project.add("m", text)
    third.preprocess()
    assert third.key.from_cache and table(third.key) == table(second.key)


def test_cache_off_writes_nothing(run_python, tmp_path):
    src = tmp_path / "m.py"
    src.write_text("x = 1\n")
    result = run_python(f"""
        from tovarin.vessik import source_model as sm
        r = sm.SourceRegistry({str(tmp_path / 'home')!r})
        f = r.add_file({str(src)!r}, 'm')
        f.preprocess(); f.process()
        print(sorted(f.key.children))
        """, env={"QM_CACHING": "False"})
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "['x']"
    assert not (tmp_path / "home").exists()


def test_incompatible_cache_is_reset(project, tmp_path):
    project.parse("m", "x = 1\n")
    directory = project.registry.cache.directory
    (directory / "info.json").write_text('{"version": "0.0.0"}')
    fresh = Project(tmp_path)
    assert list(directory.glob("*.keys")) == []
    source = fresh.add("m", "x = 1\n")
    source.preprocess()
    assert not source.key.from_cache


@pytest.mark.parametrize("rewrite, kept", [
    (lambda info: json.dumps(info), True),
    (lambda info: json.dumps(info, separators=(",", ":")), True),
    (lambda info: json.dumps(dict(info, format=0)), False),
])
def test_the_key_cache_keeps_an_info_file_of_the_same_content_however_written(
        project, tmp_path, rewrite, kept):
    project.parse("m", "x = 1\n")
    info_file = project.registry.cache.directory / "info.json"
    info = json.loads(info_file.read_text())
    assert info_file.read_text() == json.dumps(info)
    info_file.write_text(rewrite(info))
    fresh = Project(tmp_path)
    source = fresh.add("m", "x = 1\n")
    source.preprocess()
    assert source.key.from_cache is kept


def test_registry_records(project):
    registry = project.registry
    source = project.add("m", "x = 1\n")
    assert registry.key_for_module("m") is None and registry.module_for_name("m") is source
    source.preprocess()
    first = source.key
    assert registry.key_for_module("m") is first and registry[source.path] is first
    registry.clear()
    assert registry.module_for_name("m") is None and registry.key_for_module("m") is first
    newer = project.add("m", "x = 2\n")
    newer.preprocess()
    assert registry.lookup(source.path) is newer.key is not first
    with pytest.raises(KeyError):
        registry[project.root / "nowhere.py"]
    # Paths are normalised where they enter the registry.
    assert registry.lookup(str(project.root / "sub" / ".." / "m.py")) is newer.key
    assert list(registry.paths_by_name.values()) == [pathlib.Path(source.path)]


def test_file_equality_and_hash_follow_the_module_name(project):
    one = project.add("same", "x = 1\n")
    two = project.add("same", "x = 1\n")
    other = project.add("other", "x = 1\n")
    assert one == two and hash(one) == hash(two) and one != other
    assert len({one, two, other}) == 2
    one.preprocess()
    assert one != one.key and repr(one) == "same"


def test_two_versions_pair_their_definitions(project, tmp_path):
    old = project.parse("app", """\
        class A:
            def kept(self): pass
            def dropped(self): pass
        def f(): pass
        """).key
    newer = Project(tmp_path)
    new = newer.parse("app", """\
        def f(): return 2

        class A:
            def added(self): pass
            def kept(self): return 1
        """).key
    old_map, new_map = old.relative_symbol_map, new.relative_symbol_map
    assert set(old_map) & set(new_map) == {"A", "A.kept", "f"}
    assert old_map["A.kept"] == new_map["A.kept"]
    assert {s for s in old_map.values()} & {s for s in new_map.values()} == {
        new_map["A"], new_map["A.kept"], new_map["f"]}
    assert old_map["A.kept"].span.source != new_map["A.kept"].span.source


def test_key_types_and_symbol_basics(project):
    source = project.parse("m", "def f(): pass\nclass f2: pass\n")
    function_key = source.key.lookup("f")
    class_key = sm.SourceClass.NodeKey
    span = sm.SourceSpanBase(lines=[])
    same = sm.SourceSymbol(name="f", full_name="m.f", span=span, owner="Class")
    assert same == function_key and hash(same) == hash(function_key)
    assert function_key in {same}
    assert function_key != "m.f"
    assert str(function_key) == "m.f"
    assert issubclass(class_key, sm.ScopeNode.NodeKey)
    with pytest.raises(AttributeError):
        span.first_line


def test_walk_with_parents():
    import ast
    tree = ast.parse("def f():\n    return g(1)\n")
    walked = list(sm.walk_with_parents(tree))
    assert walked == [n for n in ast.walk(tree) if n is not tree] or len(walked) == len(list(ast.walk(tree))) - 1
    assert isinstance(walked[0], ast.FunctionDef) and walked[0].par is tree
    assert all(hasattr(n, "par") for n in walked)
    call = next(n for n in walked if isinstance(n, ast.Call))
    assert walked.index(call.func) == walked.index(call) + 1


def test_walk_over_the_standard_library(tmp_path):
    """No valid file of the interpreter's own library trips the walk."""
    import os
    root = pathlib.Path(os.__file__).parent
    files = sorted(p for p in root.rglob("*.py") if "-packages" not in str(p))
    assert len(files) > 300
    registry = sm.SourceRegistry(tmp_path)
    failures = []
    for number, path in enumerate(files):
        try:
            compile(path.read_bytes(), str(path), "exec", 0x400, dont_inherit=True)
        except (SyntaxError, ValueError):
            continue  # not valid Python for this interpreter (test data)
        try:
            source = registry.add_file(path, f"std{number}.{path.stem}")
            source.preprocess()
            source.process()
        except Exception as error:  # noqa: BLE001 - collected for the report
            failures.append(f"{path}: {type(error).__name__}: {error}")
    assert failures == []


def test_files_made_directly_belong_to_the_running_core(run_python, tmp_path):
    src = tmp_path / "m.py"
    src.write_text("x = 1\n")
    result = run_python(f"""
        import builtins
        from tovarin.vessik import source_model as sm
        try:
            sm.SourceModule(path={str(src)!r}, module_name="m")
        except RuntimeError as error:
            print(error)

        from vessik_testing import StandInCore
        core = StandInCore({str(tmp_path)!r}, sources={str(tmp_path / 'home')!r})
        core.publish()
        source = sm.SourceModule(path={str(src)!r}, module_name="m")
        source.preprocess()
        print(source.registry is core.source_registry, core.source_registry.lookup({str(src)!r}) is source.key)
        """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == ["Core not ready", "True True"]


def test_module_imported_under_another_name_is_found_by_that_name(project):
    project.parse("pkg.mod", "def g(): pass\n")
    main = project.parse("app.main", "import pkg.mod as m\nm.g()\n")
    assert main.key.imports == {"pkg.mod.g"}
    assert main.key.lookup("mod") is None


@pytest.mark.parametrize("shape", ["file", "through a link", "missing tail", "relative", "dots",
                                   "link loop", "trailing slash", "empty"])
def test_paths_are_normalised_as_os_path_realpath_does(tmp_path, monkeypatch, shape):
    # The registries name every file by this one form; the debugger and the watcher compare
    # against os.path.realpath, also for paths that do not exist (yet).
    (tmp_path / "real").mkdir()
    (tmp_path / "real" / "mod.py").write_text("")
    (tmp_path / "link").symlink_to(tmp_path / "real")
    (tmp_path / "loop").symlink_to(tmp_path / "loop")
    monkeypatch.chdir(tmp_path)
    path = {"file": str(tmp_path / "real" / "mod.py"),
            "through a link": str(tmp_path / "link/mod.py"),
            "missing tail": str(tmp_path / "link/new/deeper.py"), "relative": "link/mod.py",
            "dots": str(tmp_path / "real/../link/./mod.py"), "link loop": str(tmp_path / "loop/x"),
            "trailing slash": str(tmp_path / "link") + "/", "empty": ""}[shape]
    assert str(sm.SourceKeyCache(path, "x").root) == os.path.realpath(path)


@pytest.mark.parametrize("count", [3, 8, 9, 20])
def test_children_by_name_whether_scanned_or_indexed(count):
    # A symbol finds a few children by a scan and many through an index of its own: the same
    # answers either way, across the point where the index is made.
    from tovarin.vessik.source_model import symbols

    def symbol(name, line, full=None):
        span = symbols.NodeSpan([])
        span.first_line = line
        return symbols.SourceSymbol(name=name, full_name=full or f"m.{name}", span=span,
                                    owner="Function")

    top = symbol("m", 1, "m")
    for i in range(count):
        top.add_child(symbol(f"c{i}", count - i))
    top.add_child(symbol("c0", 99))  # the same full name: already there
    top.add_child(symbol("c1", 50, "m.other"))  # the same name: replaced in place
    top.add_child(symbol(f"c{count - 1}", 0, "m.moved"), at_start=True)  # moved to the front
    top.add_child(symbol("first", 0, "m.first"), at_start=True)
    names = list(top.children)
    found = [top.lookup(f"c{i}").span.first_line for i in range(count)]
    top.sort_children()
    assert names == ["first", f"c{count - 1}"] + [f"c{i}" for i in range(count - 1)]
    assert found == [count] + [50] + [count - i for i in range(2, count)]
    assert top.lookup("c1").full_name == "m.other" and top.lookup("missing") is None
    assert list(top.children)[-1] == "c1" and top.lookup("first").parent is top
