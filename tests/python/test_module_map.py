"""The map of the engine: one extension module whose sub-modules import by their dotted names."""

import importlib
import json
import shutil
import subprocess
import sys
import textwrap

import pytest

import tovarin.vessik
from conftest import run_python
from environment import clean_environment

# A few modules of every part of the engine, all of which the map registers.
EXPECTED_MODULES = {
    "tovarin.vessik.support", "tovarin.vessik.support.colors", "tovarin.vessik.settings_library",
    "tovarin.vessik.environ", "tovarin.vessik.diagnostics.errors", "tovarin.vessik.source_model",
    "tovarin.vessik.public", "tovarin.vessik.objects", "tovarin.vessik.modules.import_hooks",
}


def registered_modules():
    return sorted(name for name in sys.modules if name.startswith("tovarin.vessik."))


def star_import(name):
    namespace = {}
    exec(f"from {name} import *", namespace)
    namespace.pop("__builtins__")
    return namespace


def test_the_only_exported_symbol_is_the_module_initialiser():
    nm = shutil.which("nm")
    assert nm, "nm (binutils) is needed to read the extension's symbols"
    listing = subprocess.run([nm, "-D", "--defined-only", tovarin.vessik.__file__],
                             capture_output=True, text=True, check=True).stdout
    # An upper-case type letter is a global symbol, which another object can bind to; some
    # linkers also list local (thread-local) symbols in the dynamic table.
    exported = [fields[-1] for fields in map(str.split, listing.splitlines())
                if fields and fields[-2].isupper()]
    assert exported == ["PyInit_vessik"]


def test_every_registered_module_imports_in_a_fresh_interpreter():
    names = registered_modules()
    assert EXPECTED_MODULES <= set(names)
    failures = {}
    for name in names:
        parent, _, last = name.rpartition(".")
        result = run_python(f"""
            import importlib, sys
            import {name} as module
            assert module is sys.modules["{name}"]
            assert module.__name__ == module.__spec__.name == "{name}"
            assert getattr(importlib.import_module("{parent}"), "{last}") is module
            is_package = hasattr(module, "__path__")
            assert module.__package__ == ("{name}" if is_package else "{parent}")
        """)
        if result.returncode != 0:
            failures[name] = result.stderr
    assert failures == {}


def test_an_initialisation_that_failed_late_succeeds_when_tried_again(run_python, tmp_path):
    # The object tree is the first engine module that imports gc: blocking it fails the engine's
    # initialisation after the source model has bound its classes.
    result = run_python(f"""
        import sys
        sys.modules["gc"] = None
        try:
            import tovarin.vessik
        except ImportError as error:
            print("first:", error)
        del sys.modules["gc"]
        from tovarin.vessik import source_model as sm
        from tovarin.vessik.objects import object_tree as ot
        registry = sm.SourceRegistry({str(tmp_path)!r})
        print(type(registry).__name__, ot.WrappedObject.__module__, sm.SourceModule.__module__)
    """)
    assert result.returncode == 0, result.stderr
    first, second = result.stdout.splitlines()
    assert first.startswith("first:") and "gc" in first
    assert second == ("SourceRegistry tovarin.vessik.objects.object_tree "
                      "tovarin.vessik.source_model.source_file")


def test_packages_hold_their_sub_modules():
    for name in registered_modules():
        parent = name.rpartition(".")[0]
        if parent != "tovarin.vessik":
            assert hasattr(sys.modules[parent], "__path__"), parent


@pytest.mark.parametrize("name", registered_modules())
def test_an_export_list_names_distinct_names_the_module_defines(name):
    module = importlib.import_module(name)
    exported = getattr(module, "__all__", [])
    assert len(exported) == len(set(exported))
    assert [n for n in exported if not hasattr(module, n)] == []


@pytest.mark.parametrize("name", registered_modules())
def test_star_import_binds_exactly_the_export_list(name):
    module = importlib.import_module(name)
    bound = star_import(name)
    if hasattr(module, "__all__"):
        assert sorted(bound) == sorted(module.__all__)
    else:
        assert sorted(bound) == sorted(n for n in vars(module) if not n.startswith("_"))
    assert all(bound[n] is getattr(module, n) for n in bound)


def test_the_settings_package_takes_over_its_modules_exports():
    bound = star_import("tovarin.vessik.settings_library")
    expected = (importlib.import_module("tovarin.vessik.settings_library.ctx").__all__
                + importlib.import_module("tovarin.vessik.settings_library.environ").__all__
                + importlib.import_module("tovarin.vessik.settings_library.secrets").__all__
                + ["AmbrelError", "RedefinedVarError", "WrongTypeError", "NoTypeError",
                   "NoValueError", "ComputedVarError", "UndefinedVarError", "ValidationErrors"])
    assert set(expected) <= set(bound)
    # The generic module's classes are reached through that module only.
    assert not {"VarGroup", "Var", "Group", "EnvVar"} & set(bound)


# Run in a fresh interpreter: every class of the engine (those its modules hold, their nested
# classes and subclasses, the classes of the objects they hold, and any other the collector knows,
# such as a helper class made for a descriptor), with the problems of the classes whose module and
# qualified name do not lead back to them.
CLASS_WALK = """
import gc, importlib, inspect, json, sys
import tovarin.vessik
found, problems = {}, []

def visit(cls):
    if not str(cls.__module__).startswith("tovarin"):
        return
    path = f"{cls.__module__}:{cls.__qualname__}"
    if found.get(path) is cls:
        return
    if path in found:
        problems.append(f"two classes are named {path}")
    found[path] = cls
    for value in vars(cls).values():
        if inspect.isclass(value):
            visit(value)
    for subclass in type.__subclasses__(cls):
        visit(subclass)

for name in [n for n in sys.modules if n == "tovarin.vessik" or n.startswith("tovarin.vessik.")]:
    for value in vars(sys.modules[name]).values():
        visit(value if inspect.isclass(value) else type(value))
for value in gc.get_objects():
    if inspect.isclass(value):
        visit(value)
for path, cls in found.items():
    holder = importlib.import_module(cls.__module__)
    for part in cls.__qualname__.split("."):
        holder = getattr(holder, part, None)
    if holder is not cls:
        problems.append(path)
print(json.dumps({"classes": sorted(found), "problems": problems}))
"""


def test_every_class_names_an_importable_module_that_holds_it():
    result = run_python(CLASS_WALK)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert {"tovarin.vessik.environ:PubEnv", "tovarin.vessik.support.enums:OsKind",
            "tovarin.vessik.debugger.bridge:DebuggerBase.Hooks"} <= set(report["classes"])
    assert report["problems"] == []


# Modules of the groups that initialise on first use, and a name each one's init binds.
WAITING = [("tovarin.vessik.frames.frame_manager", "FrameManager"),
           ("tovarin.vessik.debugger.bridge", "DebuggerBase"),
           ("tovarin.vessik.support.code_tree", "CodeTreeNode"),
           ("tovarin.vessik.public", "Action"),
           ("tovarin.vessik.diagnostics.peekhold", "Server"),
           ("tovarin.vessik.public_api", "Core"),
           ("tovarin.vessik.settings_library.ctx", "CtxGroup"),
           ("tovarin.vessik.settings_library.secrets", "Secrets"),
           ("tovarin.vessik.settings_library", "Environ")]

# Whether each of those modules has run its init, read without using the module.
INITIALISED = f"""import sys
def initialised():
    return {{name: attr in object.__getattribute__(sys.modules[name], "__dict__")
            for name, attr in {WAITING!r}}}
"""


@pytest.mark.parametrize("use", [
    "module.{attr}",
    "getattr(module, '__all__', None)",
    "vars(module)",
    "dir(module)",
    "exec('from {name} import *', {{}})",
    "exec('from {name} import {attr}', {{}})",
])
def test_a_module_of_a_group_initialises_at_its_first_use(use):
    for name, attr in WAITING:
        result = run_python(INITIALISED + textwrap.dedent(f"""
            import importlib
            import tovarin.vessik
            before = initialised()
            import {name}
            module = importlib.import_module("{name}")
            after_import = initialised()["{name}"]
            {use.format(name=name, attr=attr)}
            after = initialised()["{name}"]
            assert not any(before.values()), before
            assert not after_import
            assert after
            assert type(module).__name__ == "module"
            assert getattr(module, "{attr}").__module__.startswith("tovarin.vessik.")
        """))
        assert result.returncode == 0, (name, result.stderr)


def test_a_plain_run_initialises_no_group(tmp_path):
    (tmp_path / "helper.py").write_text("VALUE = 1\n")
    (tmp_path / "app.py").write_text(
        "import helper\n" + INITIALISED
        + "print(sorted(name for name, done in initialised().items() if done))\n")
    result = subprocess.run([sys.executable, "-m", "tovarin", "run", "app.py"], cwd=tmp_path,
                            capture_output=True, text=True, timeout=60,
                            env=clean_environment({"QM_PRINTLOGO": "False"}))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["[]"]


def test_threads_that_use_a_waiting_module_at_once_see_it_whole():
    result = run_python("""
        import sys, threading
        import tovarin.vessik
        barrier = threading.Barrier(4)
        seen = []
        def use():
            barrier.wait()
            from tovarin.vessik.frames import frame_manager, frame_metadata
            seen.append((frame_manager.FrameManager.__name__,
                         frame_metadata.BytecodeCache.__name__))
        threads = [threading.Thread(target=use) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print(sorted(set(seen)), len(seen))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["[('FrameManager',", "'BytecodeCache')]", "4"]


def test_a_group_whose_initialisation_failed_initialises_at_the_next_use():
    # Frame reloading's metadata imports marshal when it initialises.
    result = run_python("""
        import sys
        import tovarin.vessik
        marshal = sys.modules["marshal"]
        sys.modules["marshal"] = None
        try:
            from tovarin.vessik.frames.frame_metadata import BytecodeCache
        except ImportError as error:
            print("first:", error)
        sys.modules["marshal"] = marshal
        from tovarin.vessik.frames.frame_metadata import BytecodeCache
        from tovarin.vessik.frames import FrameManager
        print(BytecodeCache.__module__, FrameManager.__module__)
    """)
    assert result.returncode == 0, result.stderr
    first, second = result.stdout.splitlines()
    assert first.startswith("first:") and "marshal" in first
    assert second == ("tovarin.vessik.frames.frame_metadata "
                      "tovarin.vessik.frames.frame_manager")
