"""The map of the engine: one extension module whose sub-modules import by their dotted names."""

import importlib
import inspect
import json
import shutil
import subprocess
import sys

import pytest

import tovarin.vessik
from conftest import run_python

# The export lists the engine's modules declare; None where a module declares none.
EXPORTS = {
    "tovarin.vessik.support": None,
    "tovarin.vessik.support.enums": None,
    "tovarin.vessik.support.word_lists": None,
    "tovarin.vessik.support.platform_info": None,
    "tovarin.vessik.support.colors": ["colorize"],
    "tovarin.vessik.settings_library.exceptions": None,
    "tovarin.vessik.settings_library.vars": ["VarGroup"],
    "tovarin.vessik.settings_library.environ": ["env_var", "Environ", "computed_env_var", "EnvGroup"],
    "tovarin.vessik.settings_library.ctx": ["ctx_var", "Ctx", "computed_ctx_var", "CtxGroup"],
    "tovarin.vessik.settings_library.secrets": ["secret", "Secrets", "computed_secret", "SecretsGroup"],
    "tovarin.vessik.settings_library": None,
    "tovarin.vessik.environ": ["PubEnv", "env"],
    "tovarin.vessik.support.product_constants": [
        "SUPPORTED_PYTHON_VERSIONS", "CRASH_REPORT_DSN", "INTERNAL_ERROR_NOTICE",
        "CRITICAL_ERROR_NOTICE", "FULL_RELOAD_NOTICE", "FRAME_CODE_ERROR_NOTICE",
        "USER_ERROR_NOTICE", "DESYNC_ROLLBACK_NOTICE", "CONFIG_FILE_NAME", "CORE_BUILTINS_ATTR",
        "HOME_DIR_NAME"],
    "tovarin.vessik.diagnostics": None,
    "tovarin.vessik.diagnostics.debug_switches": ["debug_switches"],
    "tovarin.vessik.diagnostics.log": None,
    "tovarin.vessik.diagnostics.test_switches": None,
    "tovarin.vessik.diagnostics.crash_reporter": None,
    "tovarin.vessik.diagnostics.errors": [
        "UnpatchableChangeError", "LaunchError", "internal_error_guard", "UserCodeFailure",
        "user_code_guard", "clean_traceback"],
    "tovarin.vessik.diagnostics.peekhold": None,
    "tovarin.vessik.diagnostics.test_hooks": ["TestKind", "test_hooks"],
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
    assert [line.split()[-1] for line in listing.splitlines() if line.strip()] == ["PyInit_vessik"]


def test_every_registered_module_imports_in_a_fresh_interpreter():
    names = registered_modules()
    assert set(EXPORTS) <= set(names)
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


def test_packages_hold_their_sub_modules():
    for name in registered_modules():
        parent = name.rpartition(".")[0]
        if parent != "tovarin.vessik":
            assert hasattr(sys.modules[parent], "__path__"), parent


@pytest.mark.parametrize("name", sorted(EXPORTS))
def test_declared_export_lists(name):
    module = importlib.import_module(name)
    expected = EXPORTS[name]
    if expected is None:
        assert not hasattr(module, "__all__")
    else:
        assert module.__all__ == expected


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
    expected = (EXPORTS["tovarin.vessik.settings_library.ctx"]
                + EXPORTS["tovarin.vessik.settings_library.environ"]
                + EXPORTS["tovarin.vessik.settings_library.secrets"]
                + ["AmbrelError", "RedefinedVarError", "WrongTypeError", "NoTypeError",
                   "NoValueError", "ComputedVarError", "UndefinedVarError", "ValidationErrors"])
    assert set(expected) <= set(bound)
    # The generic module's classes are reached through that module only.
    assert not {"VarGroup", "Var", "Group", "EnvVar"} & set(bound)


def classes_of_the_engine():
    found = {}
    for name in ["tovarin.vessik", *registered_modules()]:
        for value in vars(sys.modules[name]).values():
            if inspect.isclass(value) and value.__module__.startswith("tovarin"):
                found[f"{value.__module__}.{value.__qualname__}"] = value
    return found


def test_every_class_names_an_importable_module_that_holds_it():
    classes = classes_of_the_engine()
    assert {"tovarin.vessik.environ.PubEnv", "tovarin.vessik.support.enums.OsKind"} <= set(classes)
    for path, cls in classes.items():
        holder = importlib.import_module(cls.__module__)
        for part in cls.__qualname__.split("."):
            holder = getattr(holder, part)
        assert holder is cls, path
    result = run_python(f"""
        import importlib, json
        missing = []
        for path in {json.dumps(sorted(classes))}:
            module_name, _, qualname = path.rpartition(".")
            holder = importlib.import_module(module_name)
            for part in qualname.split("."):
                holder = getattr(holder, part, None)
            if not isinstance(holder, type):
                missing.append(path)
        print(json.dumps(missing))
    """)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == []
