"""Reloads of modules that hold unusual but ordinary values (context-bound proxies, properties
built by calls, property subclasses, descriptors named like the class's own attributes), of
files that are empty or unchanged, and of trees that a kind cannot build: each reload either
applies or fails cleanly and is rolled back, never with a raw engine error. Each scenario runs
in a fresh interpreter under the stand-in core of engine_stand_in.py with the engine's kinds."""

import json
import os
import textwrap

import pytest


@pytest.fixture
def scenario(engine_scenario):
    return engine_scenario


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


# --- Files the interpreter reads in its own way --------------------------------------------------

# Files as editors and tools leave them: what plain Python makes of each is what the engine must
# make of it.
ODD_FILES = {
    "latin": b"# -*- coding: latin-1 -*-\n# caf\xe9\nVALUE = '\xe9t\xe9'\n",
    "comment_byte": b"VALUE = 'plain'  # an undecodable byte: \xff\n",
    "string_byte": b"VALUE = '\xff'\n",
    "unknown_cookie": b"# -*- coding: klingon -*-\nVALUE = 1\n",
    "bom_and_cookie": b"\xef\xbb\xbf# -*- coding: latin-1 -*-\nVALUE = 1\n",
    "utf16": "VALUE = 1\n".encode("utf-16"),
    "binary": b"\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x03\x00>\x00",
    "unparsable": b"def f(:\n",
    "nested": b"VALUE = " + b"(" * 300 + b"1" + b")" * 300 + b"\n",
}

IMPORT_EACH = """
outcomes = {}
for name in NAMES:
    try:
        outcomes[name] = ["imported", repr(__import__(name).VALUE)]
    except Exception as error:
        outcomes[name] = [type(error).__name__, str(error)]
print(json.dumps(outcomes))
"""


def test_odd_files_import_as_under_plain_python(scenario, run_python):
    names = sorted(ODD_FILES)
    code = f"import json\nNAMES = {names!r}\n" + IMPORT_EACH
    got = scenario(code + "\nreport([outcomes, sorted(r.full_name for e in "
                   "core.module_registry.records_by_path.values() for r in e.values())])",
                   files={f"{name}.py": text for name, text in ODD_FILES.items()})
    plain = run_python(f"import sys\nsys.path.insert(0, {str(scenario.root)!r})\n" + code,
                       cwd=str(scenario.root.parent))
    assert plain.returncode == 0, plain.stderr
    outcomes, tracked = got
    assert outcomes == json.loads(plain.stdout.strip().splitlines()[-1])
    # Only the files that imported are loaded modules.
    assert tracked == sorted(name for name, outcome in outcomes.items() if outcome[0] == "imported")
    assert outcomes["latin"] == ["imported", repr("été")]


def test_a_bad_file_under_the_run_command_fails_only_the_import(tmp_path):
    import subprocess
    import sys

    from environment import clean_environment

    (tmp_path / "u16.py").write_bytes(ODD_FILES["utf16"])
    (tmp_path / "app.py").write_text(
        "try:\n    import u16\nexcept Exception as error:\n    print('caught', repr(error))\n"
        "print('still running')\n")
    outputs = []
    for command in (["app.py"], ["-m", "tovarin", "run", "app.py"]):
        result = subprocess.run(
            [sys.executable] + command, cwd=tmp_path, capture_output=True, text=True, timeout=60,
            env=clean_environment({"QM_PRINTLOGO": "False", "HOME": str(tmp_path)}))
        assert result.returncode == 0, result.stderr
        outputs.append(result.stdout.splitlines()[-2:])
    assert outputs[0] == outputs[1] and outputs[1][1] == "still running"


def test_reloads_read_the_file_as_the_interpreter_does(scenario):
    got = scenario(
        """
        import latin
        path = core.root / "latin.py"
        original = path.read_bytes()
        results = [core.reload("latin.py")]
        path.write_bytes(original.replace(b"\\xe9t\\xe9", b"\\xe0 \\xe9t\\xe9"))
        results.append(core.reload("latin.py"))
        report([results, latin.VALUE])
        """,
        files={"latin.py": ODD_FILES["latin"]},
    )
    assert got == [[[], ["Update Module: latin", "Update Variable: latin.VALUE"]], "à été"]


@pytest.mark.parametrize("replace, error", [
    ("directory", "IsADirectoryError"),
    ("deleted", "FileNotFoundError"),
])
def test_a_file_that_cannot_be_read_fails_its_reload_as_the_users_error(scenario, replace, error):
    got = scenario(
        f"""
        import os
        import app
        from tovarin.vessik.diagnostics.errors import UserCodeFailure
        path = core.root / "app.py"
        os.remove(path)
        if {replace!r} == "directory":
            os.mkdir(path)
        try:
            core.reload("app.py")
        except UserCodeFailure as failure:
            outcome = type(failure.exc).__name__
            core.patcher.rollback()
        report([outcome, app.value()])
        """,
        files={"app.py": "def value():\n    return 'kept'\n"},
    )
    assert got == [error, "kept"]


def test_an_unreadable_file_shows_one_line(scenario):
    result = scenario.process(
        """
        import os, sys
        import app
        os.remove(core.root / "app.py")
        os.mkdir(core.root / "app.py")
        try:
            core.reload("app.py")
        except BaseException:
            pass
        """, files={"app.py": "X = 1\n"}, cwd=scenario.root)
    assert "tovarin: app.py cannot be read (Is a directory); the program keeps its code." in \
        result.stderr
    assert "Traceback" not in result.stderr


def test_an_unchanged_file_costs_nothing(scenario):
    got = scenario(
        """
        import builtins
        builtins.runs = []
        import user, pkg, other
        # A rolled-back reload leaves its file to be updated again by a later reload.
        core.edit("other.py", "X = 2\\n")
        core.reload("other.py")
        core.patcher.rollback()
        messages.records.clear()
        executed = [core.reload("base.py"), core.reload("pkg/__init__.py")]
        report([executed, builtins.runs, messages.texts().count("Loading Sandbox"),
                messages.texts().count("File found empty, waiting for its text"),
                [r.full_name for r in core.patcher.pending_modules]])
        """,
        files={"base.py": "import builtins\nbuiltins.runs.append('base')\nITEMS = [object()]\n",
               "user.py": "import builtins\nbuiltins.runs.append('user')\nfrom base import ITEMS\n",
               "pkg/__init__.py": "", "other.py": "X = 1\n"},
    )
    # No sandbox ran and no other module ran again: each body ran once, at its import.
    assert got == [[[], []], ["user", "base"], 0, 0, ["other"]]


def test_only_a_file_that_had_text_is_waited_for_when_found_empty(scenario):
    got = scenario(
        """
        import threading, time
        import app, blank
        messages.records.clear()
        # A save caught half-way: the file is empty until the reload has found it so, then has
        # its text.
        core.edit("app.py", "")

        def finish_the_save():
            deadline = time.monotonic() + 60
            while ("File found empty, waiting for its text" not in messages.texts()
                   and time.monotonic() < deadline):
                time.sleep(0.005)
            core.edit("app.py", "X = 2\\n")

        writer = threading.Thread(target=finish_the_save)
        writer.start()
        first = core.reload("app.py")
        writer.join()
        waited = messages.texts().count("File found empty, waiting for its text")
        # An empty file that was empty at its last load is simply unchanged.
        (core.root / "blank.py").write_text("")
        second = core.reload("blank.py")
        report([first, app.X, waited,
                messages.texts().count("File found empty, waiting for its text"), second])
        """,
        files={"app.py": "X = 1\n", "blank.py": ""},
    )
    assert got == [["Update Module: app", "Update Variable: app.X"], 2, 1, 1, []]


def test_the_cache_never_serves_a_rewritten_file(scenario):
    # Other text of another size under the same modification time is a changed file.
    root = scenario.root
    code = """
        import os
        import app
        mode = {p: oct(os.stat(core.root / p).st_mode & 0o777) for p in (".tovarin", ".tovarin/sources")}
        report([sorted(core.record("app.py").symbol.children), core.record("app.py").symbol.from_cache, mode])
        """
    scenario(code, files={"app.py": "def old():\n    pass\n"})
    stat = (root / "app.py").stat()
    (root / "app.py").write_text("def new_name():\n    return 'other'\n")
    os.utime(root / "app.py", ns=(stat.st_atime_ns, stat.st_mtime_ns))
    names, from_cache, mode = scenario(code)
    assert names == ["new_name"] and not from_cache
    assert mode == {".tovarin": "0o700", ".tovarin/sources": "0o700"}
    # Run again unchanged: the key tree now comes from the cache.
    third = scenario(code)
    assert third[:2] == [["new_name"], True]


# --- Failures of the engine's own steps -----------------------------------------------------------

def test_a_kind_that_fails_while_the_new_tree_is_built_fails_the_reload(scenario):
    # A plug-in's comparer that raises on one value: the reload stops, nothing the build did not
    # reach is deleted, the error is shown, and the rollback leaves the module as it was.
    result = scenario.process("""
        from tovarin.vessik.diagnostics.errors import GuardedFailure
        from tovarin.vessik.objects.value_kinds import VariableNode
        import app

        class Failing(VariableNode):
            @classmethod
            def matches(cls, key, py_obj, parent=None):
                if py_obj == 2:
                    raise LookupError("the comparer failed")
                return False

            @classmethod
            def priority(cls):
                return 10 ** 6

        core.plugin_registry.kinds.append(Failing)
        core.kind_registry.reload()
        core.edit("app.py", "A = 1\\nB = 2\\nC = 1\\n")
        try:
            core.reload("app.py")
        except GuardedFailure as failure:
            outcome = [type(failure.exc).__name__, [repr(a) for a in core.patcher.executed]]
            core.patcher.rollback()
        report([outcome, [app.A, app.B, app.C], messages.texts("ERROR")])
        """, files={"app.py": "A = 1\nB = 1\nC = 1\n"})
    outcome, values, errors = json.loads(result.stdout.strip().splitlines()[-1])
    assert outcome == ["LookupError", ["Update Module: app"]]
    assert values == [1, 1, 1]
    assert errors == ["Vessik Error"]
    assert ("tovarin: an internal error stopped the reload of project/app.py (LookupError: the "
            "comparer failed); its changes are undone and the program keeps its code.") in \
        result.stderr


# --- What the user's console shows ------------------------------------------------------------

def test_the_console_names_the_users_own_classes_and_the_log_their_display_names(run_python,
                                                                                tmp_path):
    (tmp_path / "app.py").write_text("class Base:\n    pass\n\nclass Greeter:\n    pass\n")
    result = run_python(textwrap.dedent("""
        import json, logging, pathlib, sys
        from tovarin.vessik.core.reload_core import Core
        from tovarin.vessik.diagnostics.log import logger
        from tovarin.vessik.modules.import_hooks import install_import_hooks

        class Target:
            def log_data(self):
                return {"file": "app.py"}

        class Keep(logging.Handler):
            def emit(self, record):
                records.append(record)

        records = []
        core = Core(root=pathlib.Path.cwd(), target=Target())
        logger.tool_logger.addHandler(Keep())
        sys.path.insert(0, ".")
        install_import_hooks()
        import app
        path = pathlib.Path("app.py").resolve()
        path.write_text("class Base:\\n    pass\\n\\nclass Greeter(Base):\\n    pass\\n")
        core.on_module_file_modified(path)
        logged = [r.data for r in records if r.getMessage().startswith("tovarin: a change")]
        print(json.dumps([app.Greeter.__bases__ == (object,), logged]))
        """), cwd=str(tmp_path), env={"QM_PRINTLOGO": "False", "HOME": str(tmp_path)})
    assert result.returncode == 0, result.stderr
    kept, logged = json.loads(result.stdout.strip().splitlines()[-1])
    assert kept
    assert ("tovarin: a change that cannot be made to the running program is not applied, and the "
            "program keeps its code; set QM_FULLRELOADONDESYNC=True to have it started afresh on "
            "such a change. (Changed base class: app.Greeter) [app.py]") in result.stderr
    # The log (what may leave the machine) has the display form.
    assert logged and logged[0]["reason"] == "Changed base class"
    assert logged[0]["class"] != "app.Greeter" and logged[0]["class"].count(".") == 1
