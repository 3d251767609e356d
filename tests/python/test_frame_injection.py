"""The frame-reload headers and the passes that place them: which definitions get which header,
where the header stands, and that injected code behaves exactly as the plain code."""

import ast
import json
import textwrap

import pytest

from tovarin.vessik.frames import FrameRestarter

MODE = "__qm_mode__"
# The line that header statements are compiled on, which the compiled code never shows, and the
# line of their exit call: none, filled in by the compiler as for its own code.
HEADER_LINE = 1 << 28
EXIT_LINE = -1
# What the restarter binds into the builtins, for code run in this process with no frame restarted
# and no memento taken.
FACTORIES = {"__create_function_mementos__": lambda mode: False,
             "__create_class_mementos__": lambda mode: False,
             "__create_module_mementos__": lambda mode: False,
             "__qm_frame_mementos__": list, "__qm_exit__": lambda: None}


def unparsed(statement):
    return ast.unparse(statement)


def headers(statements, factory):
    """The headers among the statements: a `try` whose first statement tests `factory(MODE)` and
    whose `finally` calls the exit."""
    return [s for s in statements if isinstance(s, ast.Try) and s.body
            and isinstance(s.body[0], ast.If) and unparsed(s.body[0].test) == f"{factory}('{MODE}')"
            and [unparsed(f) for f in s.finalbody] == ["__qm_exit__()"]]


def cell_statements(statements):
    return [s for s in statements if unparsed(s) == "if False:\n    super()"]


def class_header(node):
    """The class header of a class body: its `try` statement, whose test's `else` branch holds
    the former body."""
    found = headers(node.body, "__create_class_mementos__")
    return found[0] if found else None


def own_statements(node):
    """The statements of a definition's own body, the header unwrapped."""
    if isinstance(node, ast.ClassDef):
        header = class_header(node)
        return header.body[0].orelse if header else node.body
    found = headers(node.body, "__create_function_mementos__")
    return found[0].body[1:] if found else node.body


def module_statements(tree):
    """The statements of the module's own body, inside its header."""
    return headers(tree.body, "__create_module_mementos__")[0].body[1:]


def injected(node):
    """What was injected into one def or class: 'function', 'class', '+cell' appended for the
    class-cell statement, or None."""
    if isinstance(node, ast.ClassDef):
        return "class" if class_header(node) else None
    found = headers(node.body, "__create_function_mementos__")
    cells = cell_statements(own_statements(node))
    assert len(found) <= 1 and len(cells) <= 1, unparsed(node)
    kind = "function" if found else None
    if cells:
        kind = (kind or "") + "+cell"
    return kind


def statement_children(node):
    for field in ("body", "orelse", "finalbody", "handlers", "cases"):
        for child in getattr(node, field, None) or []:
            yield child


def summary(tree):
    """Every def and class of the injected tree by its dotted path, with what it got; the module
    under '<module>'."""
    result = {"<module>": "module" if headers(tree.body, "__create_module_mementos__")
              else None}

    def visit(node, prefix):
        for child in statement_children(node):
            if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                path = prefix + child.name
                result[path] = injected(child)
                visit_own(child, path + ".")
            else:
                visit(child, prefix)

    def visit_own(node, prefix):
        holder = ast.Module(body=own_statements(node), type_ignores=[])
        visit(holder, prefix)

    visit(tree, "")
    return result


def inject(source):
    return FrameRestarter.inject_tree(ast.parse(textwrap.dedent(source)))


CASES = {
    "nothing but statements": (
        """
        x = 1
        print(x)
        """,
        {"<module>": "module"}),
    "function and closure": (
        """
        def f(a):
            def inner():
                return a
            return inner
        """,
        {"<module>": "module", "f": "function", "f.inner": None}),
    "method": (
        """
        class C:
            def m(self):
                return 1
        """,
        {"<module>": "module", "C": "class", "C.m": "function+cell"}),
    "nested class": (
        """
        class A:
            class B:
                def m(self):
                    pass
        """,
        {"<module>": "module", "A": "class", "A.B": None, "A.B.m": "function+cell"}),
    "class in a method": (
        """
        class A:
            def m(self):
                class D:
                    def n(self):
                        pass
                return D
        """,
        {"<module>": "module", "A": "class", "A.m": "function+cell", "A.m.D": None,
         "A.m.D.n": None}),
    "class in a function": (
        """
        def factory():
            class Made:
                def m(self):
                    return __class__
            return Made
        """,
        {"<module>": "module", "factory": "function", "factory.Made": "class",
         "factory.Made.m": "function+cell"}),
    "async def": (
        """
        async def main():
            def helper():
                pass
            return helper
        class C:
            async def am(self):
                def deep():
                    pass
        """,
        {"<module>": "module", "main": None, "main.helper": "function", "C": "class",
         "C.am": None, "C.am.deep": "function+cell"}),
    "definitions in blocks": (
        """
        import sys
        if sys:
            def in_if():
                pass
        try:
            def in_try():
                pass
        except Exception:
            def in_except():
                pass
        finally:
            class InFinally:
                if True:
                    def in_class_if(self):
                        pass
        for _ in range(1):
            def in_loop():
                pass
        match sys:
            case _:
                def in_case():
                    pass
        """,
        {"<module>": "module", "in_if": "function", "in_try": "function",
         "in_except": "function", "InFinally": "class",
         "InFinally.in_class_if": "function+cell", "in_loop": "function",
         "in_case": "function"}),
    "decorated": (
        """
        import functools
        @functools.lru_cache
        def cached(x):
            return x
        @functools.total_ordering
        class Ordered:
            @property
            def p(self):
                return 1
            @staticmethod
            def s():
                return lambda: [i for i in range(3)]
        """,
        {"<module>": "module", "cached": "function", "Ordered": "class",
         "Ordered.p": "function+cell", "Ordered.s": "function+cell"}),
    "named tuples": (
        """
        import typing
        class Pair(typing.NamedTuple):
            a: int
            def total(self):
                return self.a
        class Holder:
            class Inner(typing.NamedTuple):
                b: int
                def get(self):
                    return self.b
        """,
        {"<module>": "module", "Pair": "class", "Pair.total": "function", "Holder": "class",
         "Holder.Inner": None, "Holder.Inner.get": "function"}),
}


@pytest.mark.parametrize("source, expected", CASES.values(), ids=CASES.keys())
def test_which_definitions_get_which_header(source, expected):
    assert summary(inject(source)) == expected


def test_each_method_gets_one_header_and_one_cell_statement_in_that_order():
    tree = inject(
        """
        class C:
            def m(self):
                return 1
        """)
    method = own_statements(module_statements(tree)[-1])[0]
    kinds = [("header" if headers([s], "__create_function_mementos__") else
              "cell" if cell_statements([s]) else "own") for s in method.body]
    assert kinds == ["header"]
    kinds = ["cell" if cell_statements([s]) else "own" for s in own_statements(method)]
    assert kinds == ["cell", "own"]


@pytest.mark.parametrize("source, definition", [
    ('def f():\n    """Doc."""\n    return 1\n', "f"),
    ('class C:\n    """Doc."""\n    x = 1\n', "C"),
    ('class C:\n    def m(self):\n        """Doc."""\n        return 1\n', "C.m"),
    ('"""Doc."""\nx = 1\n', None),
], ids=["function", "class", "method", "module"])
def test_docstrings_stay_first(source, definition):
    namespace = dict(FACTORIES)
    exec(compile(inject(source), "m.py", "exec"), namespace)
    target = namespace
    for part in (definition.split(".") if definition else []):
        target = target[part] if isinstance(target, dict) else getattr(target, part)
    doc = target["__doc__"] if isinstance(target, dict) else target.__doc__
    assert doc == "Doc."


def test_the_module_header_comes_after_future_imports():
    source = '"""Doc."""\nfrom __future__ import annotations\nx: undefined_name = 1\n'
    tree = inject(source)
    assert [type(s).__name__ for s in tree.body] == ["Expr", "ImportFrom", "Try"]
    namespace = dict(FACTORIES)
    exec(compile(tree, "m.py", "exec"), namespace)
    assert namespace["__annotations__"] == {"x": "undefined_name"}


def header_lines(statements):
    return {(n.lineno, n.end_lineno) for s in statements for n in ast.walk(s)
            if "end_lineno" in n._attributes}


def test_headers_stand_on_lines_that_the_code_never_shows_but_a_parked_frame_s_loop():
    tree = inject(
        """
        import os

        @staticmethod
        def f():
            return 1

        class C:
            '''Doc.'''
            def m(self):
                pass
        """)
    module_header = tree.body[0]
    function, klass = module_header.body[2], module_header.body[3]
    assert function.lineno == 5 and klass.lineno == 8

    def positioned(nodes):
        return {(n.lineno, n.end_lineno) for n in nodes if "end_lineno" in n._attributes}

    def lines(header):
        """The lines of the header's own statements, of its parked loop and of its exit."""
        test = header.body[0]
        loop = set(ast.walk(test.body[0].body[1].body[0]))
        own = {n for s in header.body[1:] + test.orelse for n in ast.walk(s)}
        tests = {n for n in ast.walk(test) if n not in loop and n not in own} | {header}
        return (positioned(tests), positioned(loop),
                positioned(n for s in header.finalbody for n in ast.walk(s)))

    exit_lines = {(EXIT_LINE, EXIT_LINE)}
    assert lines(module_header) == ({(1, 1)}, {(1, 1)}, exit_lines)
    header_lines = {(HEADER_LINE, HEADER_LINE)}
    assert lines(function.body[0]) == (header_lines, {(5, 5)}, exit_lines)
    assert lines(class_header(klass)) == (header_lines, {(8, 8)}, exit_lines)
    method = own_statements(klass)[0]
    assert lines(method.body[0]) == (header_lines, {(10, 10)}, exit_lines)
    # Every node carries a complete position: the tree compiles.
    compile(tree, "m.py", "exec")


def handler_call(function):
    """The `__qm_result__ = __method_frame_reload_handler__(...)` statement of a function's
    header."""
    calls = [n for n in ast.walk(function) if isinstance(n, ast.Assign)
             and ast.unparse(n.targets[0]) == "__qm_result__"]
    assert len(calls) == 1
    return calls[0]


def positions(node, line=None, shift=0):
    return [(type(n).__name__, line or n.lineno, line or n.end_lineno, n.col_offset + shift,
             n.end_col_offset + shift) for n in ast.walk(node) if "end_lineno" in n._attributes]


@pytest.mark.parametrize("signature, arguments", [
    ("()", "[], {}"),
    ("(a, b=1)", "[a, b], {}"),
    ("(a, /, b, *args, c, d=2, **kw)", "[a, b, *args], {'c': c, 'd': d, **kw}"),
    ("(*, é)", "[], {'é': é}"),
    ("(**kw)", "[], {**kw}"),
    ("(*rest)", "[*rest], {}"),
])
def test_the_handler_call_passes_every_parameter_at_the_parser_s_columns(signature, arguments):
    """Headers are copies of a parsed template with the call's arguments filled in: the call
    must read as the header text and carry the columns (UTF-8 bytes) the parser gives that
    text, so that the compiler takes it and positions in tracebacks stay sound."""
    function = module_statements(inject(f"x = 1\n\n\ndef f{signature}:\n    return 1\n"))[-1]
    call = handler_call(function)
    expected = (f"__qm_result__ = __method_frame_reload_handler__({arguments}, "
                "__qm_frame_mementos__())")
    assert ast.unparse(call) == expected
    # The header text stands at an indent of 12 in its template.
    assert positions(call) == positions(ast.parse(expected).body[0], line=HEADER_LINE, shift=12)


def test_headers_of_one_module_share_no_nodes_but_the_parser_s_shared_ones():
    tree = inject("def f(a):\n    return a\n\ndef g(b):\n    return b\n")
    f, g = [s for s in module_statements(tree) if isinstance(s, ast.FunctionDef)]
    owned = lambda node: {id(n) for n in ast.walk(node) if n._fields or n._attributes}
    assert not owned(f) & owned(g)
    assert {n.lineno for n in ast.walk(g) if n._attributes} == {4, 5, HEADER_LINE, EXIT_LINE}


def test_compiled_headers_carry_the_mode_name_and_plain_code_does_not():
    source = textwrap.dedent(
        """
        def f():
            g = lambda: 1
            return [i for i in range(2)]
        class C:
            def m(self):
                pass
        """)
    injected_code = compile(inject(source), "m.py", "exec")
    plain_code = compile(source, "m.py", "exec")

    def codes(code):
        found = {code.co_name: code}
        for constant in code.co_consts:
            if hasattr(constant, "co_consts"):
                found.update(codes(constant))
        return found

    flags = {name: FrameRestarter.is_injected_code(code)
             for name, code in codes(injected_code).items()}
    assert flags == {"<module>": True, "f": True, "<lambda>": False, "<listcomp>": False,
                     "C": True, "m": True}
    assert not any(FrameRestarter.is_injected_code(code) for code in codes(plain_code).values())
    assert not FrameRestarter.is_injected_code("not code")


def test_a_function_whose_text_holds_the_mode_name_counts_as_injected():
    code = compile("def f():\n    return '__qm_mode__'\n", "m.py", "exec").co_consts[0]
    assert FrameRestarter.is_injected_code(code)


# --- Injected modules behave as plain ones -----------------------------------------------------

# Each workload runs on a module loaded from its own source twice: plainly and with the headers.
EQUIVALENCE = r'''
import ast, builtins, importlib.util, json, sys, types
from tovarin.vessik.frames import FrameRestarter

class Bridge:
    class hooks:
        frame_exit_listeners = []

class Core:
    class plugin_registry:
        active_plugins = []

FrameRestarter(Core(), Bridge())
specs = {}

def load(name, injected):
    spec = importlib.util.find_spec(name) if name not in specs else specs[name]
    specs[name] = spec
    source = spec.loader.get_source(name)
    tree = ast.parse(source)
    if injected:
        tree = FrameRestarter.inject_tree(tree)
    module = types.ModuleType(name)
    module.__file__ = spec.origin
    sys.modules[name] = module
    exec(compile(tree, spec.origin, "exec"), module.__dict__)
    return module

def fractions_work(m):
    F = m.Fraction
    x = F(3, 4) + F(5, 6) * 2 - F("1.25")
    return [str(x), str(x.limit_denominator(7)), repr(F(7, 3) // 2), float(F(1, 3) ** 2),
            str(round(F(22, 7), 2)), F(2, 4) == F(1, 2), hash(F(1, 2)) == hash(0.5)]

def textwrap_work(m):
    text = "The quick brown fox jumps over the lazy dog. " * 4
    return [m.wrap(text, 30), m.dedent("    a\n      b\n"), m.shorten(text, 40),
            m.indent("x\ny\n", "> ")]

def ipaddress_work(m):
    net = m.ip_network("192.168.0.0/28")
    return [str(net.broadcast_address), [str(h) for h in list(net.hosts())[:3]],
            [str(s) for s in net.subnets(prefixlen_diff=2)], m.ip_address("::1").is_loopback,
            sorted(str(a) for a in {m.ip_address("10.0.0.2"), m.ip_address("10.0.0.1")}),
            repr(m.ip_interface("10.1.2.3/24").network)]

def enum_and_dataclass_work(m):
    e = m.enum
    Color = e.Enum("Color", "RED GREEN")
    class Flags(e.IntFlag):
        A = 1
        B = 2
    @m.dataclasses.dataclass(order=True)
    class Point:
        x: int
        y: int = 0
    return [repr(Color.RED), [c.name for c in Color], int(Flags.A | Flags.B),
            repr(Point(1)), Point(1, 2) < Point(2, 0), m.dataclasses.asdict(Point(3, 4))]

def statistics_work(m):
    data = [2.5, 3.25, 5.5, 11.25, 11.75]
    return [m.mean(data), m.median(data), m.stdev(data), m.mode([1, 2, 2, 3]),
            str(m.NormalDist(0, 1).cdf(1.0))[:8]]

def graphlib_work(m):
    sorter = m.TopologicalSorter({"d": {"b", "c"}, "c": {"a"}, "b": {"a"}})
    order = list(sorter.static_order())
    try:
        list(m.TopologicalSorter({"a": {"b"}, "b": {"a"}}).static_order())
    except m.CycleError as error:
        cycle = type(error).__name__
    return [order[0], order[-1], sorted(order), cycle]

def headers_of(module):
    """Whether the module's own functions and methods carry headers."""
    own = [v for v in vars(module).values() if getattr(v, "__module__", None) == module.__name__]
    members = own + [m for v in own if isinstance(v, type) for m in vars(v).values()]
    return any(FrameRestarter.is_injected_code(f.__code__) for f in members
               if isinstance(f, types.FunctionType))

cases = {
    "fractions": (["fractions"], lambda m: fractions_work(m.fractions)),
    "textwrap": (["textwrap"], lambda m: textwrap_work(m.textwrap)),
    "ipaddress": (["ipaddress"], lambda m: ipaddress_work(m.ipaddress)),
    "enum_and_dataclass": (["enum", "dataclasses"], enum_and_dataclass_work),
    "statistics": (["statistics"], lambda m: statistics_work(m.statistics)),
    "graphlib": (["graphlib"], lambda m: graphlib_work(m.graphlib)),
}
results = {}
for label, (names, work) in cases.items():
    got = []
    for injected in (False, True):
        saved = {name: sys.modules.get(name) for name in names}
        holder = types.SimpleNamespace(**{name: load(name, injected) for name in names})
        assert all(headers_of(getattr(holder, name)) == injected for name in names)
        got.append(json.loads(json.dumps(work(holder), default=repr)))
        for name, module in saved.items():
            if module is None:
                sys.modules.pop(name, None)
            else:
                sys.modules[name] = module
    results[label] = got
print(json.dumps(results))
'''


def test_injected_modules_behave_exactly_as_plain_ones(run_python, tmp_path):
    result = run_python(EQUIVALENCE, env={"HOME": str(tmp_path)})
    assert result.returncode == 0, result.stderr
    results = json.loads(result.stdout.splitlines()[-1])
    for label, (plain, injected_result) in results.items():
        assert injected_result == plain, label


@pytest.mark.parametrize("source, engine_names", [
    ("def f():\n    return sorted(locals())\n", False),
    ("def f():\n    locals = {}\n    return locals\n", True),
    ("def f(globals=None):\n    return globals\n", True),
    ("from builtins import locals\ndef f():\n    return 1\n", True),
    ("import os as globals\n", True),
    ("class locals:\n    pass\n", True),
    ("def f():\n    for globals in [1]:\n        return globals\n", True),
    ("def f():\n    try:\n        raise ValueError\n    except ValueError as locals:\n"
     "        return 1\n", True),
    ("def f():\n    global globals\n    return 1\n", True),
    ("def f():\n    return [locals for locals in range(2)]\n", True),
], ids=["call only", "local", "parameter", "import from", "import as", "class",
        "loop target", "except name", "global declaration", "comprehension target"])
def test_a_module_binding_locals_or_globals_calls_the_builtins_by_engine_names(source,
                                                                                engine_names):
    tree = inject(source)
    text = ast.unparse(tree)
    assert ("__qm_locals__()" in text) == engine_names
    assert (" locals()[" in text) == (not engine_names)
    namespace = dict(FACTORIES, __qm_locals__=locals, __qm_globals__=globals)
    exec(compile(tree, "m.py", "exec"), namespace)
    if engine_names and "f" in namespace:
        plain = {}
        exec(compile(source, "m.py", "exec"), plain)
        assert namespace["f"]() == plain["f"]()
