"""The import hooks: which directories and modules are tracked, the main module's names, the
wrapped import function, installing twice and restoring, and the failures on the way.

The hooks change the interpreter's import system, so every test that installs them runs in a
fresh interpreter, under the engine's stand-in core with a watcher that tracks the files under
the test's project directory."""

import json
import textwrap

import pytest

# The stand-in core: its watcher tracks files under ROOT unless a path part is "untracked"; its
# plug-in registry keeps the modules handed to it. Log messages of the engine are collected in
# `logged`. Module files of the tests import json, so that a complete source model (imports
# linked) shows in their symbol tables.
PRELUDE = """
import builtins, json, logging, pathlib, sys
from tovarin.vessik.modules import import_hooks as ih
from vessik_testing import StandInCore
from tovarin.vessik.diagnostics.log import logger

ROOT = pathlib.Path({root!r})
logged = []
class Keep(logging.Handler):
    def emit(self, record):
        logged.append(record.getMessage())
logger.tool_logger.addHandler(Keep())

def tracks(path):
    assert path.is_absolute()
    return path.is_relative_to(ROOT) and "untracked" not in path.parts

core = StandInCore(ROOT, sources=ROOT.parent / "home", tracks=tracks)
core.publish()
sys.path.insert(0, str(ROOT))

def tracked():
    \"\"\"Every record by full name: whether its source was parsed, its code compiled from that text,
    and its source model completed.\"\"\"
    return {{name: [record.source is not None, record.code is not None,
                    "json" in dict(record.symbol.children)]
            for entry in core.module_registry.records_by_path.values()
            for name, record in entry.items()}}

# The engine's own imports never reach the plug-ins; of the others only the test's modules count.
KEEP = {{"pkg", "plain", "later", "again"}}
def loaded():
    return [m.__name__ for m in core.plugin_registry.loaded
            if m.__name__ in KEEP or m.__name__.startswith("tovarin.vessik")]
"""

DONE = [True, True, True]


def write(root, files):
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))


@pytest.fixture
def program(run_python, tmp_path):
    """Runs `code` after the prelude in a fresh interpreter, with `files` under the project
    directory; returns the last line of the output read as JSON."""
    root = tmp_path / "project"
    root.mkdir()

    def run(code, files=(), env=None, expect_code=0):
        write(root, dict(files))
        result = run_python(PRELUDE.format(root=str(root)) + textwrap.dedent(code), env=env,
                            cwd=str(tmp_path))
        assert result.returncode == expect_code, result.stdout + result.stderr
        return (json.loads(result.stdout.strip().splitlines()[-1]) if expect_code == 0
                else result)

    run.root = root
    return run


def test_user_modules_get_records_and_library_and_untracked_ones_do_not(program, tmp_path):
    libraries = {
        "lib/site-packages/installed.py": "VALUE = 'installed'\n",
        "lib/python3-work/app.py": "VALUE = 'python3 dir'\n",
    }
    write(tmp_path, libraries)
    got = program(
        f"""
        sys.path[1:1] = [{str(tmp_path / 'lib/site-packages')!r}, {str(tmp_path / 'lib/python3-work')!r}]
        ih.install_import_hooks()
        import plain, pkg.inner, installed, app, fractions as std_module
        sys.path.insert(0, str(ROOT / "untracked"))
        import skipped
        loaders = {{m.__name__: type(m.__loader__).__name__
                    for m in (plain, pkg, pkg.inner, installed, app, skipped)}}
        print(json.dumps([tracked(), loaders,
                          [plain.VALUE, pkg.inner.VALUE, installed.VALUE, app.VALUE, skipped.VALUE],
                          type(std_module.__loader__).__name__, type(plain.__name__).__name__]))
        """,
        files={
            "plain.py": "import json\nVALUE = 'plain'\n",
            "pkg/__init__.py": "import json\n",
            "pkg/inner.py": "import json\nVALUE = 'inner'\n",
            "untracked/skipped.py": "VALUE = 'skipped'\n",
        },
    )
    records, loaders, values, std_loader, name_type = got
    assert records == {name: DONE for name in ("plain", "pkg", "pkg.inner")}
    assert loaders == {"plain": "TrackingSourceLoader", "pkg": "TrackingSourceLoader",
                       "pkg.inner": "TrackingSourceLoader", "installed": "SourceFileLoader",
                       "app": "SourceFileLoader", "skipped": "TrackingSourceLoader"}
    assert values == ["plain", "inner", "installed", "python3 dir", "skipped"]
    assert std_loader == "SourceFileLoader"
    assert name_type == "str"


def test_a_module_found_through_a_linked_directory_is_known_by_its_resolved_path(program,
                                                                                  tmp_path):
    # The path is resolved once at import: the watcher's test, the record and the source registry
    # all see the file's real path, not the link's.
    link = tmp_path / "link"
    link.symlink_to(program.root / "real", target_is_directory=True)
    got = program(
        f"""
        seen = []
        core.tracks = lambda path: seen.append(str(path)) or tracks(path)
        sys.path.insert(0, {str(link)!r})
        ih.install_import_hooks()
        import linked
        records = {{str(path): sorted(entry) for path, entry in
                    core.module_registry.records_by_path.items() if entry}}
        print(json.dumps([seen, records, [str(p) for p in core.source_registry.modules_by_path],
                          linked.VALUE]))
        """,
        files={"real/linked.py": "import json\nVALUE = 'linked'\n"},
    )
    real = str(program.root / "real" / "linked.py")
    assert got == [[real], {real: ["linked"]}, [real], "linked"]


MAIN_BODY = """
import json
import sys
seen = [__name__ == "__main__", "__main__" == __name__, __name__ == "__main__",
        __name__ != "__main__", str(__name__), __name__.__class__ is str,
        type(__name__) is str]
if __name__ == "__main__":
    seen.append("main block")
sys.modules["results"] = seen
"""


@pytest.mark.parametrize("where, full_name, as_main, expected", [
    # A tracked script: the probe, equal to "__main__"; the first comparison processes the source.
    ("app.py", "__main__", False,
     ([True, True, True, False, "__main__", True, False, "main block"],
      "MainNameProbe", DONE, 1)),
    # A tracked program run as a module: the probe with the dotted text.
    ("pkg/app.py", "pkg.app", True,
     ([True, True, True, True, "pkg.app", True, False, "main block"],
      "MainNameProbe", DONE, 1)),
    # The same program where the watcher does not track it: the alias, nothing processed.
    ("untracked/app.py", "untracked.app", True,
     ([True, True, True, True, "untracked.app", True, False, "main block"],
      "MainNameAlias", None, 0)),
])
def test_the_main_module_keeps_its_main_guard(program, where, full_name, as_main, expected):
    got = program(
        f"""
        import importlib.util
        path = ROOT / {where!r}
        loader = ih.TrackingSourceLoader({full_name!r}, str(path), as_main={as_main})
        spec = importlib.util.spec_from_loader({full_name!r}, loader)
        module = importlib.util.module_from_spec(spec)
        loader.exec_module(module)
        calls = tracked().get({full_name!r})
        print(json.dumps([sys.modules["results"], type(module.__name__).__name__, calls,
                          logged.count("Entering __main__")]))
        """,
        files={where: MAIN_BODY, "pkg/__init__.py": "", "untracked/__init__.py": ""},
    )
    assert tuple(got) == expected


def test_the_probe_is_entered_once_and_not_by_another_probe(program):
    got = program(
        """
        import types
        rec = core.module_registry.create(types.ModuleType("app"), ROOT / "app.py")
        rec.preprocess()
        first, second = ih.MainNameProbe("__main__", rec), ih.MainNameProbe("__main__", rec)
        same = [first == second, second == first]
        entered_by_probe = [first.entered, "json" in dict(rec.symbol.children)]
        results = [first == "__main__", first == "__main__", first == "other", first.entered]
        print(json.dumps([same, entered_by_probe, results, "json" in dict(rec.symbol.children),
                          logged.count("Entering __main__")]))
        """,
        files={"app.py": "import json\n"},
    )
    assert got == [[True, True], [False, False], [True, True, False, True], True, 1]


def test_objects_of_a_tracked_main_module_pickle_and_resolve_their_hints(program):
    got = program(
        """
        import importlib.util, pickle, typing
        loader = ih.TrackingSourceLoader("__main__", str(ROOT / "app.py"))
        module = importlib.util.module_from_spec(importlib.util.spec_from_loader("__main__", loader))
        sys.modules["__main__"] = module
        loader.exec_module(module)
        point = pickle.loads(pickle.dumps(module.Point(1, 2)))
        print(json.dumps([type(point).__name__, point.x, pickle.loads(pickle.dumps(module.twice))(4),
                          typing.get_type_hints(module.Holder)["size"].__name__,
                          type(pickle.loads(pickle.dumps(module.__name__))).__name__]))
        """,
        files={"app.py": """
            class Point:
                def __init__(self, x, y):
                    self.x, self.y = x, y
            class Size(int):
                pass
            class Holder:
                size: "Size"
            def twice(value):
                return 2 * value
            """},
    )
    assert got == ["Point", 1, 8, "Size", "str"]


def test_a_failing_module_body_reaches_the_importer_and_keeps_its_record(program):
    got = program(
        """
        ih.install_import_hooks()
        try:
            import broken
        except LookupError as error:
            caught = str(error)
        print(json.dumps([caught, tracked(), "broken" in sys.modules]))
        """,
        files={"broken.py": "DEFINED = 1\nraise LookupError('body failed')\n"},
    )
    assert got == ["body failed", {"broken": [True, True, False]}, False]


def test_the_wrapped_import_hands_modules_to_the_plug_ins_but_not_the_engines_own(program):
    got = program(
        """
        ih.install_import_hooks()
        import pkg.inner
        import pkg.inner
        from pkg import inner
        from tovarin.vessik.support import colors
        from tovarin.vessik import environ
        import importlib
        importlib.import_module("plain")
        print(json.dumps(loaded()))
        """,
        files={"pkg/__init__.py": "", "pkg/inner.py": "", "plain.py": ""},
    )
    # importlib.import_module does not go through builtins.__import__.
    assert got == ["pkg", "pkg", "pkg"]


def test_the_wrapped_import_answers_every_call_as_the_interpreter_s_own(program):
    # The import statement passes five positional arguments; other callers pass fewer, keywords,
    # a level that is no plain int or arguments the import refuses.
    got = program(
        """
        ih.install_import_hooks()
        package = {"__name__": "pkg.inner", "__package__": "pkg", "__spec__": None}
        class Level(int):
            pass
        calls = [
            (("json",), {}), (("json", None, None, None, 0), {}),
            (("os.path", None, None, ["join"], 0), {}), (("os.path",), {"fromlist": ("sep",)}),
            (("inner", package, None, ["VALUE"], 1), {}), (("", package, None, ("inner",), 1), {}),
            (("inner", package, None, ["VALUE"], Level(1)), {}),
            (("inner",), {"globals": package, "level": 1}),
            (("missing_module",), {}), ((3,), {}), (("json", None, None, None, -1), {}),
            (("json", None, None, None, 2 ** 70), {}), (("inner", None, None, None, 1), {}),
            (("json", None, None, None, 0, 5), {}), ((), {}), (("json",), {"other": 1}),
        ]
        def outcome(function, args, kwargs):
            try:
                result = function(*args, **kwargs)
            except Exception as error:
                return [type(error).__name__, str(error)]
            return getattr(result, "__name__", repr(result))
        print(json.dumps([[outcome(ih.tracking_import, a, k), outcome(ih.saved_import, a, k)]
                          for a, k in calls]))
        """,
        files={"pkg/__init__.py": "", "pkg/inner.py": "VALUE = 1\n"},
    )
    for wrapped, plain in got:
        if isinstance(plain, list) and plain[0] == "TypeError":
            assert wrapped[0] == "TypeError"  # the wording names the function called
        else:
            assert wrapped == plain
    assert [plain for _, plain in got[:8]] == ["json", "json", "posixpath", "posixpath",
                                               "pkg.inner", "pkg", "pkg.inner", "pkg.inner"]


COMPILES = """
compiled = []
def audit(event, args):
    if event == "compile" and str(args[1]).endswith("cached.py"):
        compiled.append(args[1])
sys.addaudithook(audit)
ih.install_import_hooks()
import cached
stored = sorted(p.name for p in (pathlib.Path.home() / ".tovarin" / "code").iterdir())
print(json.dumps([cached.VALUE, len(compiled), len(stored)]))
"""


@pytest.mark.parametrize("between, value, compiles", [
    ("nothing", "first", 0),
    ("text changed", "second", 1),
    ("stored code altered", "first", 1),
    ("stored file replaced by another's", "first", 1),
    ("store emptied", "first", 1),
])
def test_a_tracked_import_loads_the_code_compiled_for_the_same_text(program, tmp_path, between,
                                                                    value, compiles):
    # The first import compiles and stores the code; the next loads it only while the file's
    # text is the same and the stored file is the engine's own, untouched.
    env = {"HOME": str(tmp_path / "user")}
    (tmp_path / "user").mkdir()
    (tmp_path / "other").mkdir()
    # Compiled once: the source model's parse (the code is compiled from its syntax tree, which
    # raises no audit event of its own).
    assert program(COMPILES, files={"cached.py": "VALUE = 'first'\n"}, env=env) == ["first", 1, 1]
    store = tmp_path / "user" / ".tovarin" / "code"
    (stored,) = store.iterdir()
    if between == "text changed":
        write(program.root, {"cached.py": "VALUE = 'second'\n"})
    elif between == "stored code altered":
        data = bytearray(stored.read_bytes())
        data[-3] ^= 1
        stored.write_bytes(bytes(data))
    elif between == "stored file replaced by another's":
        # Written by another user's engine: the same text and path under another key.
        program(COMPILES, env={"HOME": str(tmp_path / "other")})
        stored.write_bytes(next((tmp_path / "other" / ".tovarin" / "code").iterdir()).read_bytes())
    elif between == "store emptied":
        stored.write_bytes(b"")
    assert program(COMPILES, env=env) == [value, compiles, 1]


def test_installing_twice_and_restoring_the_import_function(program):
    got = program(
        """
        import builtins
        state = [ih.hooks_installed]
        ih.install_import_hooks()
        ih.install_import_hooks()
        hooks = [getattr(h, "__name__", "") for h in sys.path_hooks]
        state += [ih.hooks_installed, builtins.__import__ is ih.tracking_import,
                  hooks.count("tracking_path_hook"), any("FileFinder" in h for h in hooks)]
        ih.restore_builtin_import()
        state.append(builtins.__import__ is ih.saved_import)
        import later
        ih.install_import_hooks()
        state.append(builtins.__import__ is ih.tracking_import)
        import again
        print(json.dumps([state, tracked(), loaded()]))
        """,
        files={"later.py": "import json\n", "again.py": "import json\n"},
    )
    state, records, loaded = got
    assert state == [False, True, True, 1, False, True, True]
    assert records == {"later": DONE, "again": DONE}
    assert loaded == ["again"]


def test_a_path_hook_without_a_name_does_not_stop_the_installation(program):
    got = program(
        """
        class Hook:
            def __call__(self, path):
                raise ImportError("not mine")
        sys.path_hooks.insert(0, Hook())
        ih.install_import_hooks()
        import plain
        print(json.dumps([ih.hooks_installed, list(tracked())]))
        """,
        files={"plain.py": ""},
    )
    assert got == [True, ["plain"]]


def test_an_interpreter_without_a_file_finder_hook_is_refused_clearly(program):
    got = program("""
        import builtins
        sys.path_hooks[:] = [h for h in sys.path_hooks if "FileFinder" not in h.__name__]
        try:
            ih.install_import_hooks()
        except RuntimeError as error:
            message = str(error)
        print(json.dumps([message, ih.hooks_installed, builtins.__import__ is ih.tracking_import]))
        """)
    assert got == ["Unsupported interpreter: sys.path_hooks holds no file finder hook", False, True]


@pytest.mark.parametrize("setup, expected", [
    # No running core: nothing is tracked.
    ("del builtins.__qm_core__", False),
    ("pass", True),
])
def test_the_loader_tracks_only_source_files_of_a_running_core(program, setup, expected):
    got = program(f"""
        import builtins
        {setup}
        loader = ih.TrackingSourceLoader("m", str(ROOT / "m.py"))
        print(json.dumps([loader.should_track(ROOT / "m.py"), loader.should_track(ROOT / "m.pyc"),
                          loader.as_main]))
        """)
    assert got == [expected, False, False]


def test_a_failing_watcher_fails_the_import_without_a_record(program):
    got = program(
        """
        def refuse(path):
            raise OSError("watcher failed")
        core.tracks = refuse
        ih.install_import_hooks()
        try:
            import plain
        except OSError as error:
            caught = str(error)
        print(json.dumps([caught, tracked()]))
        """,
        files={"plain.py": ""},
    )
    assert got == ["watcher failed", {}]


def test_a_tracked_file_that_disappeared_fails_its_import_as_without_the_engine(program):
    got = program(
        """
        import importlib.util
        loader = ih.TrackingSourceLoader("gone", str(ROOT / "gone.py"))
        module = importlib.util.module_from_spec(importlib.util.spec_from_loader("gone", loader))
        try:
            loader.exec_module(module)
        except FileNotFoundError as error:
            caught = error.filename
        print(json.dumps([caught, tracked()]))
        """,
    )
    assert got[0].endswith("gone.py") and got[1] == {}


def test_a_tracked_module_whose_record_cannot_be_made_is_a_critical_error(program):
    result = program(
        """
        # A module without a name cannot have a record.
        import importlib.util
        (ROOT / "nameless.py").write_text("X = 1\\n")
        loader = ih.TrackingSourceLoader("nameless", str(ROOT / "nameless.py"))
        module = importlib.util.module_from_spec(importlib.util.spec_from_loader("nameless", loader))
        del module.__name__
        loader.exec_module(module)
        print("not reached")
        """,
        expect_code=1,
    )
    assert "a critical internal error occurred" in result.stderr
    assert "not reached" not in result.stdout
