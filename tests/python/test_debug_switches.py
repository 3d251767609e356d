"""The debug switches: fixed and all off, one shared dev record, and the tests' own switchboard."""

import enum

import pytest

from tovarin.vessik.diagnostics import debug_switches as switches_module
from tovarin.vessik.diagnostics.debug_switches import DebugSwitches, DevSwitches, debug_switches

# Not bound at module level under its own name, which pytest would take for a test class.
Kind = switches_module.TestKind

FIELDS = ["test_kind", "log_to_console", "debug", "plain_names", "debug_log", "exit_delay"]
DEV_FIELDS = ["attach_debugger", "debugger_port", "peekhold_port", "start_peekhold",
              "peekhold_timeout", "log_file", "fail_source_processing", "fail_injection",
              "fail_startup", "fail_reload", "fail_frame_reload", "full_reload_pause"]


def test_every_switch_is_off():
    switches = debug_switches()
    assert isinstance(switches, DebugSwitches)
    assert vars(switches) == {name: None for name in FIELDS} | {"debug_log": False}
    assert vars(switches.dev) == {name: None for name in DEV_FIELDS}
    assert set(DebugSwitches.__annotations__) == set(FIELDS)
    assert set(DevSwitches.__annotations__) == set(DEV_FIELDS)


def test_records_are_new_and_share_one_dev_record():
    first, second = debug_switches(), debug_switches()
    assert first is not second
    assert first.dev is second.dev is DebugSwitches.dev
    assert isinstance(first.dev, DevSwitches)


def test_a_value_written_into_dev_lasts_until_the_next_call():
    debug_switches().dev.fail_reload = True
    debug_switches().dev.log_file = "/tmp/somewhere.log"
    assert debug_switches().dev.fail_reload is None
    assert debug_switches().dev.log_file is None


def test_test_kinds():
    assert issubclass(Kind, enum.Enum)
    assert [(member.name, member.value) for member in Kind] == [
        ("UNIT", "unit"), ("INTEGR", "integr"), ("E2E", "e2e"), ("CLUSTER", "cluster")]


def test_the_module_exports_the_accessor_alone():
    assert switches_module.__all__ == ["debug_switches"]


def test_nothing_in_the_environment_turns_a_switch_on(run_python):
    result = run_python(
        """
        from tovarin.vessik.diagnostics.debug_switches import debug_switches
        s = debug_switches()
        print(s.test_kind, s.log_to_console, s.debug, s.plain_names, s.debug_log, s.exit_delay)
        print(sorted(set(vars(s.dev).values()), key=str))
        """,
        env={"QM_DEBUG": "True", "QM_TESTKIND": "unit", "QM_LOGTOCONSOLE": "True",
             "DEBUG": "1", "TEST_KIND": "unit"},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["None None None None False None", "[None]"]


def test_the_tests_switchboard_replaces_and_restores_the_values(run_python):
    result = run_python("""
        from tovarin.vessik.diagnostics import test_switches
        from tovarin.vessik.diagnostics.debug_switches import TestKind, debug_switches
        from tovarin.vessik.support.display_names import display_names

        test_switches._set(test_kind="e2e", plain_names=True, exit_delay=0, peekhold_port=4000,
                           log_file=None, fail_reload=1)
        s = debug_switches()
        print(s.test_kind is TestKind.E2E, s.plain_names, s.exit_delay, s.dev.peekhold_port,
              s.dev.fail_reload, s.dev.fail_startup, s.debug_log)
        print(display_names.pseudonym("secret_name"))
        test_switches._set(test_kind=TestKind.UNIT)
        print(debug_switches().test_kind, debug_switches().plain_names)
        test_switches._reset()
        print(debug_switches().test_kind, display_names.pseudonym("secret_name") != "secret_name")
        try:
            test_switches._set(no_such_switch=True)
        except TypeError as error:
            print(error)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "True True 0.0 4000 True None False",
        "secret_name",
        "TestKind.UNIT None",
        "None True",
        "no debug switch named 'no_such_switch'",
    ]
