"""The project configuration: BaseConfig, loading tovarin_config.py, and the reload options that
it and the settings give. Loading happens once per process, on the first use of the core's
class-level values, so each case runs in a fresh interpreter in its own directory."""

import json
import textwrap

import pytest

from tovarin.vessik import config as config_module
from tovarin.vessik.config import BaseConfig
from tovarin.vessik.core.reload_core import ReloadOptions


def test_base_config_is_a_plain_class_with_shared_defaults_and_hooks_that_do_nothing():
    assert BaseConfig.__bases__ == (object,)
    assert config_module.__all__ == ["BaseConfig"]
    assert config_module.Action.__name__ == "Action"
    first, second = BaseConfig(), BaseConfig()
    assert first.watched_paths is second.watched_paths is BaseConfig.watched_paths
    assert (first.watched_paths, first.ignored_paths) == ([], [])
    assert first.full_reload_on_desync is None and first.verbose is None
    assert first.on_start(argv=["x"]) is None
    assert first.before_full_reload(path=[]) is None
    assert first.before_reload(path="p") is None
    for hook in (first.after_reload, first.before_rollback, first.after_rollback):
        assert hook(path="p", actions=[]) is None


@pytest.mark.parametrize("env_value, config_value, picked", [
    (True, None, True), (True, False, False), (False, True, True), (False, None, False),
    (True, 0, 0),
])
def test_pick_takes_the_configuration_unless_it_is_none(env_value, config_value, picked):
    assert ReloadOptions.pick(env_value, config_value) is picked


LOAD = """
import json, sys
from tovarin.vessik.core.reload_core import Core
first, second = Core.config, Core.options
assert Core.config is first and Core.options is second and second.config is first
print(json.dumps({
    "class": type(first).__name__,
    "module_in_sys_modules": "tovarin_config" in sys.modules,
    "full_reload_on_desync": second.full_reload_on_desync,
    "verbose": second.verbose,
}))
"""


def load(run_python, tmp_path, config_text=None, env=None):
    if config_text is not None:
        (tmp_path / "tovarin_config.py").write_text(textwrap.dedent(config_text))
    return run_python(LOAD, env=env, cwd=str(tmp_path))


def test_without_a_file_the_configuration_is_a_base_config(run_python, tmp_path):
    result = load(run_python, tmp_path)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {"class": "BaseConfig", "module_in_sys_modules": False,
                                         "full_reload_on_desync": False, "verbose": True}


@pytest.mark.parametrize("fields, env, full_reload, verbose", [
    ([], {}, False, True),
    (["verbose = False"], {}, False, False),
    (["full_reload_on_desync = False"], {"QM_FULLRELOADONDESYNC": "True"}, False, True),
    ([], {"QM_FULLRELOADONDESYNC": "True", "QM_VERBOSE": "False"}, True, False),
    (["full_reload_on_desync = True", "verbose = True"], {"QM_VERBOSE": "False"}, True, True),
])
def test_the_configuration_overrides_the_settings_unless_it_leaves_none(
        run_python, tmp_path, fields, env, full_reload, verbose):
    text = "\n".join([
        "from tovarin.vessik.config import BaseConfig",
        "print('loading the configuration')",
        "class Config(BaseConfig):",
        *("    " + field for field in fields or ["pass"]),
    ])
    result = load(run_python, tmp_path, text, env)
    assert result.returncode == 0, result.stderr
    printed, answer = result.stdout.splitlines()
    assert printed == "loading the configuration"
    assert json.loads(answer) == {"class": "Config", "module_in_sys_modules": False,
                                  "full_reload_on_desync": full_reload, "verbose": verbose}


def test_a_config_class_need_not_derive_from_base_config(run_python, tmp_path):
    result = load(run_python, tmp_path,
                  "class Config:\n    verbose = False\n    full_reload_on_desync = None\n")
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout)["verbose"] is False


def test_importing_the_engine_does_not_load_the_configuration(run_python, tmp_path):
    (tmp_path / "tovarin_config.py").write_text("print('loaded')\nclass Config:\n    pass\n")
    result = run_python("import tovarin.vessik\nprint('imported')", cwd=str(tmp_path))
    assert result.stdout == "imported\n", result.stderr


@pytest.mark.parametrize("config_text, shown", [
    ("from tovarin.vessik.config import BaseConfig\nclass Settings(BaseConfig):\n    pass\n",
     "AttributeError"),
    ("class Config:\n    def __init__(self):\n        raise ValueError('bad value')\n",
     "ValueError: bad value"),
    ("class Config(:\n", "SyntaxError"),
    ("from tovarin.vessik.core.reload_core import Core\nCore.options\n", "RuntimeError"),
], ids=["no Config", "raising constructor", "syntax error", "reads the options while loading"])
def test_a_broken_configuration_ends_the_process_with_1(run_python, tmp_path, config_text, shown):
    result = load(run_python, tmp_path, config_text)
    assert result.returncode == 1
    assert shown in result.stderr
    assert "tovarin_config" in result.stderr
    assert result.stdout == ""
