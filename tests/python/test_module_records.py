"""The module registry and the module name type of the sandbox."""

import pathlib

import pytest

from tovarin.vessik.modules.module_records import ModuleName


@pytest.mark.parametrize("text, other, equal", [
    # The sandbox's name for a main module: never equal to "__main__", whichever side it is on.
    ("__main__", "__main__", False),
    ("__main__", ModuleName("__main__"), False),
    # Not equal to every other text either: only to its own.
    ("__main__", "app", False),
    ("pkg.app", "pkg.app", True),
    ("pkg.app", ModuleName("pkg.app"), True),
    ("pkg.app", "pkg.other", False),
    ("pkg.app", "__main__", False),
    ("1", 1, False),
])
def test_module_name_equality(text, other, equal):
    name = ModuleName(text)
    assert (name == other, other == name) == (equal, equal)
    if equal:
        assert hash(name) == hash(other)


def test_module_name_is_a_text_that_reads_as_a_plain_str():
    name = ModuleName("__main__")
    assert name.__class__ is str and type(name) is ModuleName
    assert str(name) == "__main__" and f"{name}!" == "__main__!"
    assert hash(name) == hash("__main__")
    # Inequality keeps the plain text comparison.
    assert not name != "__main__" and name != "app"
    assert {ModuleName("pkg.app"): 1}["pkg.app"] == 1
    assert ModuleName(pathlib.PurePosixPath("a")) == "a"


def test_registry_entries_by_path_then_full_name(run_python, tmp_path):
    result = run_python(f"""
        import pathlib, types
        from tovarin.vessik.modules.module_records import ModuleObject
        from vessik_testing import StandInCore

        core = StandInCore({str(tmp_path)!r})
        core.publish()

        def record(path, full_name):
            return ModuleObject(py_obj=types.ModuleType(full_name), key=full_name.rpartition(".")[2],
                                path=pathlib.Path(path))

        registry = core.module_registry
        assert registry.root == pathlib.Path({str(tmp_path)!r})
        assert registry[pathlib.Path("/project/none.py")] == {{}}
        assert list(registry.records_by_path) == [pathlib.Path("/project/none.py")]

        first, second = record("/project/a.py", "a"), record("/project/a.py", "pkg.a")
        registry.add(first)
        registry.add(second)
        entry = registry[pathlib.Path("/project/a.py")]
        assert list(entry) == ["a", "pkg.a"] and entry["a"] is first and entry["pkg.a"] is second

        again = record("/project/a.py", "a")
        registry.add(again)
        assert list(entry) == ["a", "pkg.a"] and entry["a"] is again
        # The entry is the registry's own mapping, shared with its readers.
        assert registry[pathlib.Path("/project/a.py")] is entry
        assert registry.modules is registry.records_by_path
        print("ok")
        """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"
