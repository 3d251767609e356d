"""The runtime utilities: names, paths, module loading, attribute tests, patching."""

import functools
import inspect
import sys
import types
from pathlib import Path

import pytest

from tovarin.vessik.support import runtime_utils as ru
from tovarin.vessik.support.enums import OsKind


def test_star_import_takes_only_the_orderly_exit():
    assert ru.__all__ == ["exit_with_code"]


@pytest.mark.parametrize(
    "name, expected",
    [
        ("__", True),
        ("____", True),
        ("__init__", True),
        ("__private", False),
        ("_single_", False),
        ("name", False),
        ("", False),
    ],
)
def test_is_dunder(name, expected):
    assert ru.is_dunder(name) is expected


@pytest.mark.parametrize(
    "name, parts",
    [
        ("name", ["name"]),
        ("a.b.c", ["a", "b", "c"]),
        ("a..b", ["a", "", "b"]),
        ("", [""]),
        (".a.", ["", "a", ""]),
    ],
)
def test_split_and_join_dotted_are_inverse(name, parts):
    assert ru.split_dotted(name) == parts
    assert ru.join_dotted(parts) == name


def test_join_dotted_of_nothing_is_empty():
    assert ru.join_dotted([]) == ""


def test_platform_answers_linux():
    assert ru.current_os() is OsKind.LINUX
    assert (ru.is_linux(), ru.is_bsd(), ru.is_macos(), ru.is_windows()) == (
        True,
        False,
        False,
        False,
    )


def test_package_dir_holds_the_engine_module():
    import tovarin.vessik

    assert ru.package_dir() == Path(tovarin.vessik.__file__).parent
    assert (ru.package_dir() / "__init__.py").exists()


@pytest.fixture
def project(tmp_path):
    """root/tovarin_config.py, root/pkg/__init__.py, root/pkg/sub/mod.py, root/pkg/typy.py,
    root/pkg/__init__/x.py and a link to pkg/sub/mod.py."""
    (tmp_path / "pkg" / "sub").mkdir(parents=True)
    (tmp_path / "pkg" / "__init__").mkdir()
    for name in ["tovarin_config.py", "pkg/__init__.py", "pkg/sub/mod.py", "pkg/typy.py",
                 "pkg/__init__/x.py"]:
        (tmp_path / name).write_text("")
    (tmp_path / "link.py").symlink_to(tmp_path / "pkg" / "sub" / "mod.py")
    return tmp_path


@pytest.mark.parametrize(
    "relative, expected",
    [
        ("tovarin_config.py", "tovarin_config"),
        ("pkg/sub/mod.py", "pkg.sub.mod"),
        ("pkg/__init__.py", "pkg"),
        # Only a final ".py" and a final __init__ component come off.
        ("pkg/typy.py", "pkg.typy"),
        ("pkg/__init__/x.py", "pkg.__init__.x"),
        ("pkg/sub", "pkg.sub"),
        # The path is resolved first: a link names the file it points to.
        ("link.py", "pkg.sub.mod"),
    ],
)
def test_module_name_from_path(project, relative, expected):
    assert ru.module_name_from_path(project / relative, project) == expected


def test_module_name_from_path_relative_to_the_working_directory(project, monkeypatch):
    monkeypatch.chdir(project)
    assert ru.module_name_from_path(Path("tovarin_config.py"), Path(".")) == "tovarin_config"
    assert ru.module_name_from_path("pkg/sub/mod.py", ".") == "pkg.sub.mod"


def test_module_name_from_path_refuses_what_is_not_below_the_root(project):
    with pytest.raises(ValueError):
        ru.module_name_from_path(project.parent / "elsewhere.py", project)
    with pytest.raises(ValueError):  # the root itself names no module
        ru.module_name_from_path(project, project)


def test_load_module_from_file_executes_a_fresh_module_each_time(tmp_path):
    source = tmp_path / "plugin_mod.py"
    source.write_text("import itertools\ncounter = 41\nvalue = counter + 1\n")
    first = ru.load_module_from_file(source, tmp_path, "custom_name")
    second = ru.load_module_from_file(source, tmp_path)
    assert first.__name__ == "custom_name" and first.value == 42
    assert second.__name__ == "plugin_mod"
    assert first is not second
    assert "custom_name" not in sys.modules and "plugin_mod" not in sys.modules
    assert first.__file__ == str(source)


def test_load_module_from_file_passes_on_the_module_error(tmp_path):
    source = tmp_path / "broken.py"
    source.write_text("raise LookupError('from the module')\n")
    with pytest.raises(LookupError, match="from the module"):
        ru.load_module_from_file(source, tmp_path)


class _Answering:
    def __getattr__(self, name):
        return "answer"


class _WithProperty:
    @property
    def prop(self):
        raise RuntimeError("a property must not run")

    def method(self):
        pass


@pytest.mark.parametrize(
    "obj, name, expected",
    [
        (_WithProperty(), "prop", True),
        (_WithProperty(), "method", True),
        (_WithProperty(), "missing", False),
        (_Answering(), "anything", False),
        (types.SimpleNamespace(x=1), "x", True),
    ],
)
def test_has_static_attr(obj, name, expected):
    assert ru.has_static_attr(obj, name) is expected


class _Meta(type):
    meta_only = 1


class _WithMeta(metaclass=_Meta):
    own = 2


class _Slotted:
    __slots__ = ("a",)


class _ShadowedDict:
    """A class whose `__dict__` is a property: the instance's namespace is not what it says."""

    @property
    def __dict__(self):
        return {"claimed": 1}


def _function_with_attribute():
    pass


_function_with_attribute.marker = True
_instance_with_own = _WithProperty()
_instance_with_own.extra = 3


@pytest.mark.parametrize(
    "obj, name",
    [
        (_WithMeta, "own"),
        (_WithMeta, "meta_only"),  # found in the metaclass's order
        (_WithMeta(), "meta_only"),  # an instance does not see its class's metaclass
        (_WithMeta, "mro"),
        (_Slotted(), "a"),
        (_Slotted(), "__dict__"),
        (_ShadowedDict(), "claimed"),
        (_instance_with_own, "extra"),
        (_function_with_attribute, "marker"),
        (_function_with_attribute, "__wrapped__"),
        (functools.lru_cache(_function_with_attribute), "cache_clear"),
        (types, "ModuleType"),
        (types, "not_there"),
        (int, "real"),
    ],
)
def test_has_static_attr_agrees_with_inspect(obj, name):
    assert ru.has_static_attr(obj, name) is (
        inspect.getattr_static(obj, name, _missing) is not _missing)


_missing = object()


def test_has_static_attr_passes_on_other_failures():
    with pytest.raises(TypeError):
        ru.has_static_attr(types.SimpleNamespace(), [])  # unhashable name


def test_find_by_path_ignores_actions_that_are_no_module_update():
    record = types.SimpleNamespace(path=Path("/p/a.py"))
    other_action = types.SimpleNamespace(module=types.SimpleNamespace(path=Path("/p/a.py")))
    assert ru.find_by_path(record, []) is False
    assert ru.find_by_path(record, [other_action, object()]) is False


def test_sleep_fails_as_the_interpreter_does():
    ru.sleep(0)
    with pytest.raises(ValueError):
        ru.sleep(-1)


@pytest.fixture
def patch_module():
    """A module whose functions stand in for framework functions."""
    module = types.ModuleType("replacements")
    exec(
        "import sys\n"
        "def replacement(*args):\n    return 'replaced'\n"
        "def helper():\n    return sys._getframe()\n",
        module.__dict__,
    )
    return module


def test_patch_replaces_the_attribute_and_marks_the_whole_module(patch_module):
    owner = types.SimpleNamespace(target=lambda: "original")
    assert not ru.is_patched_frame(patch_module.helper())
    ru.patch(owner, "target", patch_module.replacement)
    assert owner.target is patch_module.replacement
    assert owner.target() == "replaced"
    assert patch_module.__dict__["__qm__patched__"] is True
    assert ru.is_patched_frame(patch_module.helper())
    assert not ru.is_patched_frame(sys._getframe())


def test_patch_takes_a_function_without_a_namespace():
    owner = types.SimpleNamespace()
    ru.patch(owner, "length", len)
    assert owner.length is len


def test_patch_stores_no_marker_when_the_attribute_cannot_be_set(patch_module):
    with pytest.raises((AttributeError, TypeError)):
        ru.patch(object(), "target", patch_module.replacement)
    assert "__qm__patched__" not in patch_module.__dict__


@pytest.mark.parametrize(
    "env, expected",
    [({"QM_RUN": "True"}, True), ({"QM_RUN": ""}, True), ({"QM_RUN": None}, False)],
)
def test_is_tool_run_tests_presence_only(run_python, env, expected):
    result = run_python(
        "from tovarin.vessik.support import runtime_utils as ru; print(ru.is_tool_run())", env
    )
    assert result.stdout.strip() == str(expected), result.stderr


def test_get_builtin_core_reads_the_builtins(run_python):
    result = run_python(
        """
        import builtins
        from tovarin.vessik.support import runtime_utils as ru
        print(ru.get_builtin_core())
        builtins.__core__ = marker = object()
        print(ru.get_builtin_core() is marker)
        """
    )
    assert result.stdout.split() == ["None", "True"], result.stderr
