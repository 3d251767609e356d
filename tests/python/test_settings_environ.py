"""Settings read once from the process environment: names, loading, the error list, and
writing the values out again (mapping, process environment, settings file)."""

import os
from typing import Optional

import pytest

from tovarin.vessik.settings_library import (
    AmbrelError,
    EnvGroup,
    Environ,
    NoValueError,
    RedefinedVarError,
    ValidationErrors,
    computed_env_var,
    env_var,
)
from tovarin.vessik.settings_library.environ import ComputedEnvVar, EnvVar, Group
from tovarin.vessik.settings_library.vars import VarGroup


def leaf(group, name):
    return object.__getattribute__(group, name)


@pytest.fixture
def environment(monkeypatch):
    """Sets process environment variables for one test; they are restored afterwards."""
    def set_variables(**variables):
        for name, value in variables.items():
            monkeypatch.setenv(name, value)
    return set_variables


# ---- Names


class FileCache(EnvGroup):
    max_size: int = env_var(10)


class RawLeafCache(EnvGroup):
    max_size: int = env_var(10, raw=True)


class Inner(EnvGroup):
    x: int = env_var(0)


class RawOuter(EnvGroup):
    inner = Inner()
    y: int = env_var(0)


class Named(Environ):
    verbose: bool = env_var(True)
    debugger_speedups: bool = env_var(True)
    tovarin_path: str = env_var("", raw=True)
    file_cache = FileCache()
    raw_cache = FileCache(raw=True)
    raw_leaf_cache = RawLeafCache(raw=True)
    outer = RawOuter(raw=True)


@pytest.mark.parametrize("path, full_name, env_name", [
    ("verbose", "qm.verbose", "QM_VERBOSE"),
    ("debugger_speedups", "qm.debugger_speedups", "QM_DEBUGGERSPEEDUPS"),
    ("tovarin_path", "tovarin_path", "TOVARIN_PATH"),
    ("file_cache.max_size", "qm.file_cache.max_size", "QM_FILECACHE_MAXSIZE"),
    ("raw_cache.max_size", "raw_cache.max_size", "RAWCACHE_MAXSIZE"),
    ("raw_leaf_cache.max_size", "max_size", "MAX_SIZE"),
    # A raw group starts the names of its whole subtree without making its members raw.
    ("outer.inner.x", "outer.inner.x", "OUTER_INNER_X"),
    ("outer.y", "outer.y", "OUTER_Y"),
])
def test_environment_and_full_names(path, full_name, env_name):
    group = Named("qm")
    *groups, name = path.split(".")
    for part in groups:
        group = getattr(group, part)
    var = leaf(group, name)
    assert (var._fullname, var._get_env_name(), repr(var)) == (full_name, env_name, full_name)


def test_root_name_is_the_prefix_and_loses_its_underscores():
    class Root(Environ):
        x: int = env_var(0)

    assert [var._get_env_name() for var in Root("a_b.c")._flat] == ["AB_C_X"]
    # A raw root is named the same way.
    assert [var._get_env_name() for var in Root("a_b.c", raw=True)._flat] == ["AB_C_X"]


@pytest.mark.parametrize("name", ["", None])
def test_a_root_needs_a_name(name):
    getter_calls = []

    class Root(Environ):
        c: int = computed_env_var(lambda root: getter_calls.append(1) or 1)

    with pytest.raises(AmbrelError, match="^Root needs to have a name$"):
        Root(name)
    assert getter_calls == []  # nothing was walked


def test_declaration_functions_order_their_arguments_differently():
    def factory():
        return "made"

    by_function = env_var("default", True)
    assert (by_function._default, by_function._raw) == ("default", True)
    by_class = EnvVar("default", factory)
    assert (by_class._default, by_class._default_factory, by_class._raw) == ("made", factory, False)
    computed = computed_env_var(len, None, True)
    assert isinstance(computed, ComputedEnvVar)
    assert (computed._fget, computed._fset, computed._raw, computed._default) == (len, None, True, None)
    assert Group is VarGroup


# ---- Loading


class Flags(Environ):
    flag: bool = env_var(True)
    maybe: Optional[bool] = env_var(True)
    ratio: float = env_var(0.5)
    count: int = env_var(5)
    text: str = env_var("default")


@pytest.mark.parametrize("variable, text, setting, expected", [
    ("QM_FLAG", "True", "flag", True),
    ("QM_FLAG", "False", "flag", False),
    # Only the exact text "True" is true; any other text is false, not the default.
    ("QM_FLAG", "true", "flag", False),
    ("QM_FLAG", "TRUE", "flag", False),
    ("QM_FLAG", "1", "flag", False),
    ("QM_FLAG", "yes", "flag", False),
    ("QM_FLAG", " True", "flag", False),
    ("QM_FLAG", "None", "flag", True),
    ("QM_FLAG", "", "flag", True),
    # The environment cannot make an optional setting none.
    ("QM_MAYBE", "None", "maybe", True),
    ("QM_RATIO", "0.25", "ratio", 0.25),
    ("QM_RATIO", "2", "ratio", 2.0),
    # A converted value that is false stays: only a missing one falls back.
    ("QM_RATIO", "0", "ratio", 0.0),
    ("QM_COUNT", "0", "count", 0),
    ("QM_TEXT", "none", "text", "none"),
    ("QM_TEXT", "NONE", "text", "NONE"),
])
def test_loading_converts_the_text(environment, variable, text, setting, expected):
    environment(**{variable: text})
    value = getattr(Flags("qm", load=True), setting)
    assert value == expected and type(value) is type(expected)


def test_unset_variables_give_the_defaults():
    flags = Flags("qm", load=True)
    assert (flags.flag, flags.maybe, flags.ratio, flags.count, flags.text) == (True, True, 0.5, 5, "default")


def test_text_that_does_not_convert_stops_the_build_with_the_interpreters_error(environment):
    environment(QM_RATIO="fast")
    with pytest.raises(ValueError) as caught:
        Flags("qm", load=True)
    assert type(caught.value) is ValueError
    assert "QM_RATIO" in "\n".join(caught.value.__notes__)
    assert "qm.ratio" in "\n".join(caught.value.__notes__)


def test_a_missing_value_fails_a_loading_root_and_shows_later_in_one_that_does_not_load():
    class Root(Environ):
        name: str = env_var()

    with pytest.raises(ValidationErrors) as caught:
        Root("qm", load=True)
    assert [type(error) for error in caught.value.errors] == [NoValueError]

    root = Root("qm")
    assert root.name is None
    with pytest.raises(ValidationErrors) as again:
        root.validate()
    assert str(again.value) == str(caught.value)


def test_the_load_flag_is_the_parent_groups(environment):
    class Loads(EnvGroup):
        x: int = env_var(1)

    class Idle(EnvGroup):
        y: int = env_var(1)
        required: int = env_var()

    class Root(Environ):
        direct: int = env_var(1)
        loads = Loads()
        idle = Idle(load=False)

    environment(QM_DIRECT="2", QM_LOADS_X="3", QM_IDLE_Y="4", QM_IDLE_REQUIRED="5")
    root = Root("qm")
    assert (root.direct, root.loads.x, root.idle.y, root.idle.required) == (1, 3, 1, None)
    # A root that loads still validates the members of a group that does not.
    with pytest.raises(ValidationErrors) as caught:
        Root("qm", load=True)
    assert [error.var_name for error in caught.value.errors] == ["qm.idle.required"]


def test_a_leaf_in_a_plain_group_reads_the_environment(environment):
    class Plain(Group):
        x: int = env_var(1)

    class Root(Environ):
        plain = Plain()

    environment(QM_PLAIN_X="7")
    assert Root("qm").plain.x == 7


def test_values_are_read_once(environment):
    environment(QM_COUNT="1")
    flags = Flags("qm", load=True)
    environment(QM_COUNT="2", QM_FLAG="False")
    flags.validate()
    assert (flags.count, flags.flag) == (1, True)


def test_a_computed_setting_is_never_read_but_is_written_out(environment, tmp_path):
    class Root(Environ):
        base: int = env_var(2)
        double: int = computed_env_var(lambda root: root.base * 2)

    environment(QM_DOUBLE="100")
    root = Root("qm", load=True)
    assert root.double == 4
    assert root.get_env_vars() == {"QM_BASE": "2", "QM_DOUBLE": "4"}
    root.dump(tmp_path / "settings")
    assert (tmp_path / "settings").read_bytes() == b'QM_BASE="2"\nQM_DOUBLE="4"'


def test_a_failing_getter_stops_the_build_unchanged():
    class Root(Environ):
        broken: int = computed_env_var(lambda root: {}["missing"])

    with pytest.raises(KeyError):
        Root("qm", load=True)


# ---- Repeated names


def test_names_that_differ_only_by_underscores_share_one_variable(environment):
    class Root(Environ):
        foo_bar: int = env_var(1)
        foobar: int = env_var()

    environment(QM_FOOBAR="None")
    root = Root("qm")
    errors = root.errors
    assert [type(error) for error in errors] == [RedefinedVarError, NoValueError]
    assert errors[0].var_name == "QM_FOOBAR"
    assert errors[1].var_name == "qm.foobar"
    # Only the error list reports the repeated name.
    with pytest.raises(ValidationErrors) as caught:
        root.validate()
    assert [type(error) for error in caught.value.errors] == [NoValueError]

    environment(QM_FOOBAR="3")
    root = Root("qm", load=True)
    assert (root.foo_bar, root.foobar) == (3, 3)
    root.foo_bar = 1
    root.foobar = 2
    assert root.get_env_vars() == {"QM_FOOBAR": "2"}  # the later leaf wins


def test_each_further_repetition_is_one_more_error():
    class Root(Environ):
        foo_bar: int = env_var(1)
        foobar: int = env_var(1)
        f_o_o_bar: int = env_var(1)

    assert [type(error) for error in Root("qm").errors] == [RedefinedVarError, RedefinedVarError]


# ---- Writing out


class Output(Environ):
    verbose: bool = env_var(True)
    print_logo: bool = env_var(True)


def test_mapping_follows_the_full_names():
    class Root(Environ):
        verbose: bool = env_var(False)
        path: str = env_var("", raw=True)
        period: float = env_var(0.1)
        maybe: Optional[int] = env_var()

    assert list(Output("qm").get_env_vars().items()) == [("QM_PRINTLOGO", "True"), ("QM_VERBOSE", "True")]
    # A raw leaf sorts by its own name.
    assert list(Root("qm").get_env_vars().items()) == [
        ("PATH", ""), ("QM_MAYBE", "None"), ("QM_PERIOD", "0.1"), ("QM_VERBOSE", "False")]


def test_dump_writes_one_line_per_setting(tmp_path):
    path = tmp_path / "missing" / "dirs" / "settings.env"
    Output("qm").dump(path)
    assert path.read_bytes() == b'QM_PRINTLOGO="True"\nQM_VERBOSE="True"'

    nested = tmp_path / "from_group"
    Named("qm").file_cache._dump(str(nested))  # a group writes its whole tree
    assert nested.read_text().split("\n")[0] == 'MAX_SIZE="10"'

    class Empty(Environ):
        pass

    Empty("qm").dump(tmp_path / "empty")
    assert (tmp_path / "empty").read_bytes() == b""


@pytest.mark.parametrize("value, written", [
    ("plain text", "plain text"),
    ("", ""),
    ('say "hi"', r'say \"hi\"'),
    ("$HOME and ${PATH}", r"\$HOME and \${PATH}"),
    ("`id`", r"\`id\`"),
    (r"C:\dir", r"C:\\dir"),
    ("it's", "it's"),
    ("naïve ■", "naïve ■"),
])
def test_dump_escapes_what_would_change_the_line(tmp_path, value, written):
    class Root(Environ):
        text: str = env_var()

    root = Root("qm")
    root.text = value
    root.dump(tmp_path / "settings")
    assert (tmp_path / "settings").read_text(encoding="utf-8") == f'QM_TEXT="{written}"'


@pytest.mark.parametrize("value, error", [
    ("first\nsecond", AmbrelError),
    ("first\rsecond", AmbrelError),
    ("undecodable \udcff", UnicodeEncodeError),
])
def test_dump_refuses_a_value_no_line_can_carry(tmp_path, value, error):
    class Root(Environ):
        a: str = env_var("kept")
        text: str = env_var()

    root = Root("qm")
    root.text = value
    path = tmp_path / "settings"
    path.write_text("earlier content")
    with pytest.raises(error) as caught:
        root.dump(path)
    assert path.read_text() == "earlier content"
    if error is AmbrelError:
        assert "QM_TEXT" in str(caught.value) and "line break" in str(caught.value)


def test_dump_of_an_invalid_tree_writes_nothing(tmp_path):
    class Root(Environ):
        name: str = env_var()

    existing = tmp_path / "existing"
    existing.write_text("earlier content")
    for path in (existing, tmp_path / "new"):
        with pytest.raises(ValidationErrors):
            Root("qm").dump(path)
    assert existing.read_text() == "earlier content"
    assert (tmp_path / "new").read_text() == ""


def test_save_to_os_environ_then_a_new_root_loads_the_same_values(monkeypatch):
    class Root(Environ):
        flag: bool = env_var(True)
        ratio: float = env_var(0.5)
        text: str = env_var("default")
        maybe: Optional[int] = env_var(7)
        total: int = computed_env_var(lambda root: len(root.text))

    for name in ("QM_FLAG", "QM_RATIO", "QM_TEXT", "QM_MAYBE", "QM_TOTAL"):
        monkeypatch.delenv(name, raising=False)  # restored after the test
    monkeypatch.setenv("QM_UNRELATED", "untouched")

    first = Root("qm", load=True)
    first.flag = False
    first.ratio = 0.0
    first.text = ""
    first.maybe = None
    first.save_to_os_environ()
    assert (os.environ["QM_FLAG"], os.environ["QM_TEXT"], os.environ["QM_MAYBE"]) == ("False", "", "None")
    assert os.environ["QM_UNRELATED"] == "untouched"

    second = Root("qm", load=True)
    # An empty or "None" text gives the default; a computed setting computes again.
    assert (second.flag, second.ratio, second.text, second.maybe, second.total) == (False, 0.0, "default", 7, 7)


def test_save_to_os_environ_of_an_invalid_tree_sets_nothing(monkeypatch):
    class Root(Environ):
        a: int = env_var(1)
        b: int = env_var()

    monkeypatch.delenv("QM_A", raising=False)
    with pytest.raises(ValidationErrors):
        Root("qm").save_to_os_environ()
    assert "QM_A" not in os.environ


def test_errors_report_values_without_raising():
    root = Output("qm")
    root.verbose = "yes"
    assert [error.var_name for error in root.errors] == ["qm.verbose"]
    with pytest.raises(ValidationErrors):
        root.get_env_vars()
