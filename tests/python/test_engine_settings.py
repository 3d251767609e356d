"""The engine's settings object `env`, built from the environment when the engine is imported:
every test starts a fresh interpreter with the environment it needs."""

import json

import pytest

from conftest import run_python

DEFAULTS = {
    "caching": True,
    "crash_report_dsn": "",
    "debugger_speedups": True,
    "events_grace_period": 0.7,
    "full_reload_on_desync": False,
    "merge_events_period": 0.1,
    "page_reload_on_start": True,
    "print_logo": True,
    "tovarin_path": "",
    "verbose": True,
}

READ_SETTINGS = """
    import json
    from tovarin.vessik.environ import PubEnv, env
    from tovarin.vessik.settings_library import Environ
    assert type(env) is PubEnv and isinstance(env, Environ) and env._name == "qm"
    assert env.errors == []
    names = sorted(var._name for var in env._flat)
    values = {name: getattr(env, name) for name in names}
    types = {name: type(value).__name__ for name, value in values.items()}
    print(json.dumps({"values": values, "types": types, "env_vars": list(env.get_env_vars())}))
"""


def settings(environment=None):
    result = run_python(READ_SETTINGS, env=environment)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def test_defaults_without_any_variable():
    read = settings()
    assert read["values"] == DEFAULTS
    assert read["types"] == {name: type(value).__name__ for name, value in DEFAULTS.items()}
    assert read["env_vars"] == [
        "QM_CACHING", "QM_CRASHREPORTDSN", "QM_DEBUGGERSPEEDUPS", "QM_EVENTSGRACEPERIOD",
        "QM_FULLRELOADONDESYNC", "QM_MERGEEVENTSPERIOD", "QM_PAGERELOADONSTART", "QM_PRINTLOGO",
        "QM_VERBOSE", "TOVARIN_PATH"]


@pytest.mark.parametrize("variables, setting, expected", [
    ({"QM_VERBOSE": "True"}, "verbose", True),
    ({"QM_VERBOSE": "False"}, "verbose", False),
    ({"QM_VERBOSE": "true"}, "verbose", False),
    ({"QM_VERBOSE": "1"}, "verbose", False),
    ({"QM_VERBOSE": "yes"}, "verbose", False),
    ({"QM_DEBUGGERSPEEDUPS": "False"}, "debugger_speedups", False),
    ({"QM_CACHING": "None"}, "caching", True),
    ({"QM_CACHING": ""}, "caching", True),
    ({"QM_CACHING": "False"}, "caching", False),
    ({"QM_EVENTSGRACEPERIOD": "2"}, "events_grace_period", 2.0),
    ({"QM_EVENTSGRACEPERIOD": "0"}, "events_grace_period", 0.0),
    ({"QM_MERGEEVENTSPERIOD": "0.01"}, "merge_events_period", 0.01),
    ({"QM_FULLRELOADONDESYNC": "True"}, "full_reload_on_desync", True),
    # Words are not separated by underscores in the variable's name.
    ({"QM_FULL_RELOAD_ON_DESYNC": "True"}, "full_reload_on_desync", False),
    ({"QM_PAGERELOADONSTART": "False"}, "page_reload_on_start", False),
    ({"QM_PRINTLOGO": "False"}, "print_logo", False),
    ({"TOVARIN_PATH": ""}, "tovarin_path", ""),
    ({"TOVARIN_PATH": "None"}, "tovarin_path", ""),
    ({"TOVARIN_PATH": "/srv/a:/srv/b"}, "tovarin_path", "/srv/a:/srv/b"),
    ({"QM_TOVARINPATH": "/srv/a"}, "tovarin_path", ""),
    ({"QM_CRASHREPORTDSN": "https://0123456789abcdef0123456789abcdef@errors.example/7"},
     "crash_report_dsn", "https://0123456789abcdef0123456789abcdef@errors.example/7"),
])
def test_variables_set_the_settings(variables, setting, expected):
    read = settings(variables)
    assert read["values"] == {**DEFAULTS, setting: expected}


@pytest.mark.parametrize("variable", ["QM_EVENTSGRACEPERIOD", "QM_MERGEEVENTSPERIOD"])
def test_a_period_that_is_not_a_number_stops_the_load(variable):
    result = run_python(f"""
        import os, sys
        for attempt in ("tovarin.vessik.environ", "tovarin.vessik.support.colors"):
            try:
                __import__(attempt)
            except BaseException as error:
                assert type(error) is ValueError, repr(error)
                assert error.__cause__ is None
                print(error.__notes__[0])
            else:
                raise AssertionError("imported with a bad period")
        assert not [name for name in sys.modules if name.startswith("tovarin.vessik")]
        # Once the variable is mended the engine loads in the same process.
        os.environ["{variable}"] = "0.3"
        from tovarin.vessik.environ import env
        print(env.events_grace_period, env.merge_events_period)
    """, env={variable: "soon"})
    assert result.returncode == 0, result.stderr
    *notes, mended = result.stdout.splitlines()
    assert len(notes) == 2 and all(variable in note for note in notes)
    assert "0.3" in mended.split()


@pytest.mark.parametrize("variable, setting", [("QM_EVENTSGRACEPERIOD", "qm.events_grace_period"),
                                               ("QM_MERGEEVENTSPERIOD", "qm.merge_events_period")])
@pytest.mark.parametrize("text", ["-1", "-0.001", "nan", "inf", "-inf", "1e400"])
def test_a_period_the_watcher_cannot_wait_for_is_refused(variable, setting, text):
    result = run_python("""
        import json
        try:
            import tovarin.vessik.environ
        except BaseException as error:
            print(json.dumps([type(error).__module__, type(error).__name__, str(error)]))
        else:
            raise AssertionError("accepted")
    """, env={variable: text})
    assert result.returncode == 0, result.stderr
    module, name, message = json.loads(result.stdout)
    assert (module, name) == ("tovarin.vessik.settings_library.exceptions", "AmbrelError")
    assert f'"{setting}"' in message and variable in message


def test_variables_set_after_the_load_change_nothing():
    result = run_python("""
        import importlib, os
        from tovarin.vessik.environ import env
        os.environ.update(QM_VERBOSE="False", QM_CACHING="False", QM_EVENTSGRACEPERIOD="9")
        env.validate()
        importlib.import_module("tovarin.vessik.environ")
        print(env.verbose, env.caching, env.events_grace_period)
    """, env={"QM_VERBOSE": "True"})
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "True", "0.7"]


def test_the_settings_file_uses_line_feeds(tmp_path):
    path = tmp_path / "settings.env"
    result = run_python(f"""
        from tovarin.vessik.environ import env
        env.dump({str(path)!r})
    """, env={"TOVARIN_PATH": "/a:/b"})
    assert result.returncode == 0, result.stderr
    lines = path.read_bytes().split(b"\n")
    assert len(lines) == 10 and not any(b"\r" in line for line in lines)
    assert lines[0] == b'QM_CACHING="True"' and lines[-1] == b'TOVARIN_PATH="/a:/b"'
