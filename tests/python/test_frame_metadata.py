"""Frame metadata in the constants of injected code, the injected code tree and the cache entries
of injected bytecode."""

import ast
import hashlib
import importlib.util
import marshal
import textwrap

import pytest

from tovarin.vessik.frames import FrameRestarter, InjectedCodeTree
from tovarin.vessik.frames.frame_metadata import BytecodeCache, CachedBytecode, FrameMetadata
from tovarin.vessik.support.code_tree import CodeTreeNode

MARKER = b"__qm_frame_metadata__"

SOURCE = textwrap.dedent(
    """
    import functools

    def f(x):
        square = lambda y: y * y
        return [square(i) for i in range(x)]

    @functools.lru_cache
    def cached():
        return 1

    class C:
        def m(self):
            def inner():
                return 2
            return inner
    """)


def injected_code(source=SOURCE):
    return compile(FrameRestarter.inject_tree(ast.parse(source)), "m.py", "exec")


def nested(code, name):
    return next(c for c in code.co_consts if getattr(c, "co_name", None) == name)


class Symbol:
    def __init__(self, full_name, relative_name):
        self.full_name = full_name
        self.relative_name = relative_name


def with_constant(code, constant):
    return code.replace(co_consts=code.co_consts + (constant,))


# --- FrameMetadata ------------------------------------------------------------------------------

def test_metadata_travels_in_the_code_constants():
    record = FrameMetadata("pkg.mod.C.m", "C.m")
    data = record.to_bytes()
    assert FrameMetadata.MARKER == MARKER and data.startswith(MARKER)
    code = with_constant(compile("pass", "m.py", "exec"), data)
    assert FrameMetadata.from_code(code) == record
    # Given twice, the later one counts.
    later = FrameMetadata("pkg.mod.D", "D")
    assert FrameMetadata.from_code(with_constant(code, later.to_bytes())) == later


def test_names_that_utf8_cannot_strictly_hold_survive():
    record = FrameMetadata("pkg.caf\udce9.f", "f")
    code = with_constant(compile("pass", "m.py", "exec"), record.to_bytes())
    assert FrameMetadata.from_code(code) == record


@pytest.mark.parametrize("constant", [
    b"user data mentioning __qm_frame_metadata__ in passing",
    MARKER,
    MARKER + b"\x80\x04\x95\x10\x00\x00\x00",  # a pickle behind the marker is never unpickled
    FrameMetadata("m.f", "f").to_bytes()[:-1],
    FrameMetadata("m.f", "f").to_bytes() + b"\x00",
    MARKER + b"\x01\x00\x00\x00\x01\xff\x00\x00\x00\x00",  # a name that is no UTF-8
], ids=["mention", "marker", "pickle", "truncated", "trailing", "not utf-8"])
def test_constants_that_are_not_exactly_metadata_are_refused(constant):
    code = compile(f"data = {constant!r}", "m.py", "exec")
    assert constant in code.co_consts
    assert FrameMetadata.from_code(code) is None


def test_a_refused_constant_does_not_hide_real_metadata_before_it():
    record = FrameMetadata("m.f", "f")
    code = with_constant(with_constant(compile("pass", "m.py", "exec"), record.to_bytes()),
                         MARKER + b"junk")
    assert FrameMetadata.from_code(code) == record


def test_metadata_records_hash_by_full_name_and_compare_by_both_names():
    one, other = FrameMetadata("m.C.f", "C.f"), FrameMetadata("m.C.f", "f")
    assert hash(one) == hash(other) and one != other
    assert FrameMetadata(full_name="m.f", relative_name="f") == FrameMetadata("m.f", "f")
    assert repr(one) == "FrameMetadata(full_name='m.C.f', relative_name='C.f')"


def test_only_code_objects_carry_metadata():
    assert FrameMetadata.from_code(compile("pass", "m.py", "exec")) is None
    with pytest.raises(TypeError):
        FrameMetadata.from_code("not code")


# --- InjectedCodeTree ---------------------------------------------------------------------------

def test_only_nested_code_with_a_header_becomes_an_injected_node():
    tree = InjectedCodeTree(injected_code())
    kinds = {node.full_name: type(node).__name__ for node in tree.all_symbols.values()}
    assert kinds == {
        "f": "InjectedCodeTree", "f.<lambda>": "CodeTreeNode", "f.<listcomp>": "CodeTreeNode",
        "cached": "InjectedCodeTree", "C": "InjectedCodeTree", "C.m": "InjectedCodeTree",
        "C.m.inner": "CodeTreeNode"}
    method = next(n for n in tree.all_symbols.values() if n.full_name == "C.m")
    assert hash(method) == hash(method.py_obj) and repr(method) == "C.m"


def test_metadata_is_embedded_by_first_line_children_first():
    code = injected_code()
    f, cached, klass = (nested(code, name) for name in ("f", "cached", "C"))
    # A decorated definition starts on its first decorator's line.
    assert cached.co_firstlineno == 8
    symbols = {f.co_firstlineno: Symbol("m.f", "f"), 8: Symbol("m.cached", "cached"),
               nested(klass, "m").co_firstlineno: Symbol("m.C.m", "C.m")}
    tree = InjectedCodeTree(code)
    tree.embed_metadata_all(symbols)
    tree.embed_metadata(Symbol("m", ""))
    rebuilt = tree.py_obj
    new_f, new_class = nested(rebuilt, "f"), nested(rebuilt, "C")
    assert FrameMetadata.from_code(rebuilt) == FrameMetadata("m", "")
    assert FrameMetadata.from_code(new_f) == FrameMetadata("m.f", "f")
    assert FrameMetadata.from_code(nested(rebuilt, "cached")) == FrameMetadata("m.cached", "cached")
    # A class whose line the map lacks gets none, but holds its method's new code.
    assert FrameMetadata.from_code(new_class) is None and new_class is not klass
    assert FrameMetadata.from_code(nested(new_class, "m")) == FrameMetadata("m.C.m", "C.m")
    # Code without a header is kept as it was, without metadata.
    lam = nested(f, "<lambda>")
    assert nested(new_f, "<lambda>") is lam and FrameMetadata.from_code(lam) is None
    inner = nested(nested(klass, "m"), "inner")
    assert nested(nested(new_class, "m"), "inner") is inner


def test_embedding_twice_adds_metadata_to_the_root_only():
    code = injected_code()
    f = nested(code, "f")
    tree = InjectedCodeTree(code)
    tree.embed_metadata_all({f.co_firstlineno: Symbol("m.f", "f"), 1: Symbol("m", "")})
    tree.embed_metadata_all({f.co_firstlineno: Symbol("m.g", "g"), 1: Symbol("m2", "")})
    assert FrameMetadata.from_code(tree.py_obj) == FrameMetadata("m2", "")
    assert FrameMetadata.from_code(nested(tree.py_obj, "f")) == FrameMetadata("m.f", "f")


def test_a_plain_root_builds_a_plain_tree():
    node = CodeTreeNode(compile(SOURCE, "m.py", "exec"))
    assert {type(n) for n in node.all_symbols.values()} == {CodeTreeNode}
    assert type(InjectedCodeTree.create(compile("pass", "m.py", "exec"))) is CodeTreeNode
    assert type(InjectedCodeTree.create(injected_code())) is InjectedCodeTree


# --- CachedBytecode and BytecodeCache -----------------------------------------------------------

@pytest.fixture
def source(tmp_path):
    path = tmp_path / "app.py"
    path.write_text(SOURCE)
    return path


def test_bytecode_dumps_and_loads(source):
    code = injected_code()
    entry = CachedBytecode.dump(source, code)
    assert type(entry) is CachedBytecode and entry.load() == code
    # The interpreter's magic number, and the revision of the headers behind it.
    assert entry.magic_number.startswith(importlib.util.MAGIC_NUMBER.hex() + "-h")
    assert entry.content_hash == hashlib.md5(source.read_bytes()).hexdigest()
    assert "data" not in repr(entry)


def test_the_hash_kept_is_the_compiled_texts(source):
    compiled_hash = hashlib.md5(b"an older text").hexdigest()
    entry = CachedBytecode.dump(source, injected_code(), content_hash=compiled_hash)
    assert entry.content_hash == compiled_hash


def test_dump_fails_before_making_an_entry(source, tmp_path):
    with pytest.raises(FileNotFoundError):
        CachedBytecode.dump(tmp_path / "missing.py", injected_code())
    unmarshallable = compile("pass", "m.py", "exec").replace(co_consts=(object(),))
    with pytest.raises(ValueError):
        CachedBytecode.dump(source, unmarshallable)
    with pytest.raises(AttributeError):
        CachedBytecode(source).load()


def test_the_store_keeps_entries_in_the_per_user_directory(home, source):
    cache = BytecodeCache(home, name="bytecode")
    assert cache.directory == home / ".tovarin" / "bytecode"
    code = injected_code()
    cache.store(CachedBytecode.dump(source, code))
    loaded = cache.load(source)
    assert type(loaded) is CachedBytecode and loaded.from_cache and loaded.load() == code
    assert marshal.loads(loaded.data) == code
    assert {p.stat().st_mode & 0o777 for p in cache.directory.iterdir()} == {0o600}
    assert cache.directory.stat().st_mode & 0o777 == 0o700
