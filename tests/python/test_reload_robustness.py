"""Reloads of modules that hold unusual but ordinary values (context-bound proxies, properties
built by calls, property subclasses, descriptors named like the class's own attributes), of
files that are empty or unchanged, and of trees that a kind cannot build: each reload either
applies or fails cleanly and is rolled back, never with a raw engine error. Each scenario runs
in a fresh interpreter under the stand-in core of engine_stand_in.py with the engine's kinds."""

import json
import pathlib
import textwrap

import pytest

TESTS_DIR = str(pathlib.Path(__file__).parent)

PRELUDE = """
import sys
sys.path.insert(0, {tests_dir!r})
from engine_stand_in import *
core, messages = start({root!r}, kinds=())
"""


@pytest.fixture
def scenario(run_python, tmp_path):
    """Runs `code` under the stand-in core with the engine's kinds, after writing `files` under
    the project root (texts are dedented, bytes written as they are); returns the last line of
    the output read as JSON."""
    root = tmp_path / "project"
    root.mkdir()

    def run(code, files, env=None):
        for name, text in files.items():
            path = root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            if isinstance(text, bytes):
                path.write_bytes(text)
            else:
                path.write_text(textwrap.dedent(text))
        prelude = PRELUDE.format(tests_dir=TESTS_DIR, root=str(root))
        result = run_python(prelude + textwrap.dedent(code), cwd=str(tmp_path), env=env)
        assert result.returncode == 0, result.stdout + result.stderr
        return json.loads(result.stdout.strip().splitlines()[-1])

    run.root = root
    return run


# --- Values that the engine must look at without failing --------------------------------------

UNBOUND = """
class Unbound:
    # A context-bound proxy used outside its context: every use of it fails.
    __slots__ = ()

    def _fail(self, *args, **kwargs):
        raise RuntimeError("Working outside of application context.")

    __class__ = property(_fail)
    __getattr__ = _fail
    __repr__ = __str__ = __bool__ = __eq__ = __ne__ = __hash__ = __len__ = __iter__ = _fail

current = Unbound()

def value():
    return "old"
"""

PROPERTIES = """
import operator

class Row:
    columns = "c"
    rows = "r"
    cols = property(operator.attrgetter("columns"))

    def eos(self):
        "At the end of the stream."
        return "old"
    # The documentation lands in the setter.
    eos = property(eos, eos.__doc__)

def value():
    return [Row().cols, Row().eos]
"""

PROPERTY_SUBCLASS = """
class cached_property(property):
    # Another constructor than property's, as werkzeug's has.
    def __init__(self, fget, name=None, doc=None):
        super().__init__(fget, doc=doc)
        self.__name__ = name or fget.__name__

    def __get__(self, obj, type=None):
        if obj is None:
            return self
        return self.fget(obj)

class Page:
    @cached_property
    def title(self):
        return "old"

def value():
    return [Page().title, Page.__dict__["title"].__name__, type(Page.__dict__["title"]).__name__]
"""

CLASS_DESCRIPTOR = """
class Lookup:
    # Answers the class of an instance, as a proxy's __class__ does.
    __slots__ = ("name",)

    def __init__(self):
        self.name = None

    def __set_name__(self, owner, name):
        self.name = name

    def __get__(self, instance, owner=None):
        return self if instance is None else owner

class Proxy:
    __class__ = Lookup()

    def tag(self):
        return "old"

def value():
    return [Proxy().tag(), type(Proxy.__dict__["__class__"]).__name__]
"""


@pytest.mark.parametrize("text, edit", [
    (UNBOUND, ('return "old"', 'return "new"')),
    (PROPERTIES, ('return "old"', 'return "new"')),
    (PROPERTIES, ('"columns")', '"rows")')),
    (PROPERTY_SUBCLASS, ('return "old"', 'return "new"')),
    (CLASS_DESCRIPTOR, ('return "old"', 'return "new"')),
], ids=["unbound proxy", "called properties", "attrgetter changed", "property subclass",
        "__class__ descriptor"])
def test_unusual_values_reload_after_a_comment_and_an_edit(scenario, text, edit):
    got = scenario(
        f"""
        import app
        before = app.value()
        results = []
        source = (core.root / "app.py").read_text()
        for new in [source + "# a comment\\n", source.replace({edit[0]!r}, {edit[1]!r})]:
            core.edit("app.py", new)
            core.reload("app.py")
            results.append(app.value())
        # A failing new text is rolled back completely.
        core.edit("app.py", source + "raise KeyError('late')\\n")
        try:
            core.reload("app.py")
        except BaseException as error:
            failure = type(error).__name__
            core.patcher.rollback()
        results.append(app.value())
        report([before, results, failure])
        """,
        files={"app.py": text},
    )
    before, (commented, edited, rolled_back), failure = got
    assert commented == before
    assert edited != before
    assert failure == "UserCodeFailure"
    assert rolled_back == edited
