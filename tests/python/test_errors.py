"""Error classes, traceback cleaning and the guards that classify failures."""

import contextlib
import dataclasses
import os
import textwrap

import pytest

import tovarin.vessik
from tovarin.vessik.diagnostics import errors, test_switches
from tovarin.vessik.diagnostics.errors import (EngineError, GuardedFailure, LaunchError,
                                               ReturnFromModule, UnpatchableChangeError,
                                               UserCodeFailure, clean_traceback,
                                               fatal_user_code_guard, internal_error_guard,
                                               report_internal_error, user_code_guard)
from tovarin.vessik.support import product_constants

PACKAGE_DIR = os.path.dirname(tovarin.vessik.__file__)
# Standard error is no terminal here: notices are plain lines.
LINE = "{}\n"
INTERNAL_NOTICE = LINE.format(product_constants.INTERNAL_ERROR_NOTICE)
USER_NOTICE = LINE.format(product_constants.USER_ERROR_NOTICE)


# --- classes ------------------------------------------------------------------------------------


def test_export_list():
    assert errors.__all__ == ["UnpatchableChangeError", "LaunchError", "internal_error_guard",
                              "UserCodeFailure", "user_code_guard", "clean_traceback"]


@pytest.mark.parametrize("cls, base, fields", [
    (EngineError, Exception, None),
    (UnpatchableChangeError, EngineError, ["data"]),
    (GuardedFailure, Exception, ["exc"]),
    (UserCodeFailure, BaseException, ["exc"]),
    (LaunchError, Exception, ["msg"]),
    (ReturnFromModule, Exception, None),
])
def test_class_shapes(cls, base, fields):
    assert cls.__bases__ == (base,)
    assert cls.__module__ == "tovarin.vessik.diagnostics.errors"
    if fields is None:
        assert not dataclasses.is_dataclass(cls)
    else:
        assert [field.name for field in dataclasses.fields(cls)] == fields


def test_user_code_failure_escapes_handlers_of_exception():
    assert not issubclass(UserCodeFailure, Exception)
    with pytest.raises(UserCodeFailure):
        try:
            raise UserCodeFailure(ValueError())
        except Exception:
            pytest.fail("caught as an Exception")


@pytest.mark.parametrize("made, text, shown", [
    (lambda: UnpatchableChangeError(data={"reason": "Class Deleted", "class": "a.B"}), "",
     "UnpatchableChangeError(data={'reason': 'Class Deleted', 'class': 'a.B'})"),
    (lambda: UnpatchableChangeError({"reason": "File Moved"}), "{'reason': 'File Moved'}",
     "UnpatchableChangeError(data={'reason': 'File Moved'})"),
    (lambda: GuardedFailure(ValueError("inner")), "inner",
     "GuardedFailure(exc=ValueError('inner'))"),
    (lambda: UserCodeFailure(KeyError("k")), "'k'",
     "UserCodeFailure(exc=KeyError('k'))"),
    (lambda: LaunchError("File \"x.py\" does not exist"), "File \"x.py\" does not exist",
     "LaunchError(msg='File \"x.py\" does not exist')"),
    (lambda: LaunchError(msg="by keyword"), "", "LaunchError(msg='by keyword')"),
])
def test_record_errors_text_and_representation(made, text, shown):
    error = made()
    assert str(error) == text
    assert repr(error) == shown


def test_the_map_of_an_unpatchable_change_is_also_its_details():
    data = {"reason": "Function deleted", "function": "app.f"}
    assert UnpatchableChangeError(data).details is data


def test_record_errors_compare_by_class_and_fields():
    assert UnpatchableChangeError(data={"reason": "x"}) == UnpatchableChangeError({"reason": "x"})
    assert UnpatchableChangeError(data={"reason": "x"}) != UnpatchableChangeError(data={})
    inner = ValueError()
    assert GuardedFailure(inner) == GuardedFailure(inner)
    assert GuardedFailure(inner) != UserCodeFailure(inner)
    assert UnpatchableChangeError(data={"reason": "x"}).data == {"reason": "x"}


# --- traceback cleaning -------------------------------------------------------------------------


def frame(path, line=1, name="f", source="    work()\n"):
    return f'  File "{path}", line {line}, in {name}\n{source}'


USER = "/project/app.py"
ENGINE = os.path.join(PACKAGE_DIR, "__main__.py")
HEADER = "Traceback (most recent call last):\n"


@pytest.mark.parametrize("text, cleaned", [
    # every frame in the package: header and final line remain
    (HEADER + frame(ENGINE) + frame(os.path.join(PACKAGE_DIR, "x.py")) + "ValueError: v\n",
     HEADER + "ValueError: v\n"),
    # an engine frame goes with its indented lines (source and carets); the next frame stays
    (HEADER + frame(ENGINE, source="    call()\n    ^^^^^^\n        deeper\n") + frame(USER)
     + "KeyError: 1\n",
     HEADER + frame(USER) + "KeyError: 1\n"),
    # the frozen import machinery and runpy
    (HEADER + frame(USER, name="<module>")
     + '  File "<frozen importlib._bootstrap>", line 1178, in _find_and_load\n'
     + '  File "<frozen importlib._bootstrap_external>", line 940, in exec_module\n'
     + '  File "<frozen runpy>", line 291, in run_path\n'
     + frame("/project/helper.py") + "RuntimeError: r\n",
     HEADER + frame(USER, name="<module>") + frame("/project/helper.py") + "RuntimeError: r\n"),
    # chained exceptions keep their messages
    (HEADER + frame(USER) + "KeyError: 1\n\nDuring handling of the above exception, another "
     "exception occurred:\n\n" + HEADER + frame(ENGINE) + frame(USER) + "ValueError: 2\n",
     HEADER + frame(USER) + "KeyError: 1\n\nDuring handling of the above exception, another "
     "exception occurred:\n\n" + HEADER + frame(USER) + "ValueError: 2\n"),
    # a package line at the very end without a line break is kept
    (HEADER + frame(USER) + f'  File "{ENGINE}", line 3',
     HEADER + frame(USER) + f'  File "{ENGINE}", line 3'),
    # a directory beside the package whose name begins with the package's is not the package
    (HEADER + frame(PACKAGE_DIR + "_app/main.py") + "ValueError: v\n",
     HEADER + frame(PACKAGE_DIR + "_app/main.py") + "ValueError: v\n"),
])
def test_clean_traceback(text, cleaned):
    assert clean_traceback(text) == cleaned


# --- guards -------------------------------------------------------------------------------------


def python_guard(kind, body, critical=False, on_error=None):
    """Runs body() under the guard as Python code does: in a with statement."""
    guard = {"internal": lambda: internal_error_guard(critical=critical, on_error=on_error),
             "user": user_code_guard,
             "fatal": lambda: fatal_user_code_guard(critical)}[kind]
    with guard():
        body()


def cpp_guard(kind, body, critical=False, on_error=None):
    """Runs body() under the C++ form of the guard, as the engine's C++ code does."""
    test_switches._run_guarded(kind, body, critical, on_error)


@pytest.fixture(params=[python_guard, cpp_guard], ids=["with", "c++"])
def guarded(request):
    return request.param


def user_function():
    raise ValueError("user failure")


def raising(exc):
    def body():
        raise exc
    return body


# raised in the block -> what leaves the guard (None: nothing), records logged (a notice shows as
# MSG), text on standard error
OUTCOMES = [
    ("internal", user_function, GuardedFailure, ["Vessik Error", "MSG"], "internal notice"),
    ("internal", raising(UnpatchableChangeError(data={})), GuardedFailure,
     ["Vessik Error", "MSG"], "internal notice"),
    ("internal", raising(UserCodeFailure(ValueError())), UserCodeFailure, [], ""),
    ("internal", raising(KeyboardInterrupt()), KeyboardInterrupt, [], ""),
    ("internal", raising(SystemExit(3)), SystemExit, [], ""),
    ("user", user_function, UserCodeFailure, ["User Error"], "traceback"),
    ("user", raising(EngineError()), EngineError, [], ""),
    ("user", raising(UnpatchableChangeError(data={})), UnpatchableChangeError, [], ""),
    ("user", raising(UserCodeFailure(ValueError())), UserCodeFailure, [], ""),
    ("user", raising(KeyboardInterrupt()), KeyboardInterrupt, [], ""),
    ("fatal", user_function, None, ["User Error", "MSG"], "traceback, user notice"),
    ("fatal", raising(UserCodeFailure(ValueError())), None, ["MSG"], "user notice"),
    ("fatal", raising(UnpatchableChangeError(data={})), UnpatchableChangeError, [], ""),
    ("fatal", raising(SystemExit(0)), SystemExit, [], ""),
]


@pytest.mark.parametrize("kind, body, leaves, titles, shown", OUTCOMES)
def test_guard_outcomes(guarded, log_records, capfd, kind, body, leaves, titles, shown):
    with pytest.raises(leaves) if leaves else contextlib.nullcontext():
        guarded(kind, body)
    assert ["MSG" if r.levelname == "MSG" else r.getMessage() for r in log_records] == titles
    err = capfd.readouterr().err
    if "internal notice" in shown:
        assert err == INTERNAL_NOTICE
    if "traceback" in shown:
        assert err.startswith(LINE.format("Traceback (most recent call last):"))
        assert "in user_function\n" in err and "ValueError: user failure" in err
    if "user notice" in shown:
        assert err.endswith(USER_NOTICE)
    if not shown:
        assert err == ""


def test_internal_failure_wraps_the_exception_and_logs_its_traceback(guarded, log_records,
                                                                     capfd):
    with pytest.raises(GuardedFailure) as caught:
        guarded("internal", user_function)
    failure = caught.value
    assert isinstance(failure.exc, ValueError)
    assert failure.__context__ is failure.exc and failure.__cause__ is None
    assert str(failure) == "user failure"
    record = next(r for r in log_records if r.getMessage() == "Vessik Error")
    assert record.levelname == "ERROR"
    assert "in user_function\n" in record.data["traceback"]
    assert "ValueError: user failure" in record.data["traceback"]
    capfd.readouterr()


def test_user_failure_keeps_the_users_traceback(guarded, capfd):
    with pytest.raises(UserCodeFailure) as caught:
        guarded("user", user_function)
    failure = caught.value
    assert failure.__context__ is failure.exc
    names = []
    tb = failure.exc.__traceback__
    while tb:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    assert names[-1] == "user_function"
    assert "User Error" not in capfd.readouterr().err


def test_on_error_runs_before_the_report(guarded, log_records, capfd):
    seen = []
    with pytest.raises(GuardedFailure):
        guarded("internal", user_function, on_error=lambda: seen.append(len(log_records)))
    assert seen == [0]
    assert [r.getMessage() for r in log_records][-2:] == ["Vessik Error", product_constants.INTERNAL_ERROR_NOTICE]
    capfd.readouterr()


def test_a_failing_on_error_ends_the_handling_without_a_report(guarded, log_records, capfd):
    def on_error():
        raise LookupError("from on_error")

    with pytest.raises(LookupError) as caught:
        guarded("internal", user_function, on_error=on_error)
    assert isinstance(caught.value.__context__, ValueError)
    assert log_records == []
    assert capfd.readouterr().err == ""


def test_a_user_failure_inside_engine_code_stays_a_user_failure(log_records, capfd):
    with pytest.raises(UserCodeFailure):
        with internal_error_guard():
            with user_code_guard():
                user_function()
    assert [r.getMessage() for r in log_records] == ["User Error"]
    assert product_constants.INTERNAL_ERROR_NOTICE not in capfd.readouterr().err


def test_fatal_guard_lets_execution_continue_after_the_block(capfd):
    reached = []
    with fatal_user_code_guard(critical=False):
        user_function()
        reached.append("rest of the block")
    reached.append("after the block")
    assert reached == ["after the block"]
    assert capfd.readouterr().err.endswith(USER_NOTICE)


def test_report_of_a_user_failure_raises_the_exception_being_handled(capfd):
    with pytest.raises(RuntimeError, match="No active exception to reraise"):
        report_internal_error(UserCodeFailure(ValueError()))
    handled = KeyError("being handled")
    with pytest.raises(KeyError) as caught:
        try:
            raise handled
        except KeyError:
            report_internal_error(UserCodeFailure(ValueError()))
    assert caught.value is handled
    assert capfd.readouterr().err == ""


# --- exits and the real standard error (fresh interpreters) -------------------------------------


CRITICAL = """
from tovarin.vessik.diagnostics import test_switches
from tovarin.vessik.diagnostics.errors import internal_error_guard, fatal_user_code_guard
test_switches._set(log_to_console=True)
print("before", flush=True)
with {guard}:
    raise ValueError("the failure")
print("after", flush=True)
"""


@pytest.mark.parametrize("guard, title, notice", [
    ("internal_error_guard(critical=True)", "Critical vessik Error",
     product_constants.CRITICAL_ERROR_NOTICE),
    ("fatal_user_code_guard(critical=True)", "User Error", product_constants.USER_ERROR_NOTICE),
])
def test_critical_failures_end_the_process_with_code_1(run_python, guard, title, notice):
    result = run_python(CRITICAL.format(guard=guard))
    assert result.returncode == 1, result.stderr
    assert result.stdout == "before\n"
    assert LINE.format(notice) in result.stderr
    assert f"){title}\n" in result.stderr
    assert result.stderr.rstrip().endswith(")Exiting with code 1\n{}")


def test_the_debug_switch_prints_the_whole_traceback_first(run_python):
    result = run_python("""
        from tovarin.vessik.diagnostics import test_switches
        from tovarin.vessik.diagnostics.errors import GuardedFailure, internal_error_guard
        test_switches._set(debug=True)
        try:
            with internal_error_guard():
                raise ValueError("shown in full")
        except GuardedFailure:
            print("raised again")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "raised again\n"
    assert result.stderr.startswith("Traceback (most recent call last):\n")
    assert result.stderr.endswith("ValueError: shown in full\n" + INTERNAL_NOTICE)


def test_a_users_program_failure_shows_its_own_frames_only(run_python, tmp_path):
    (tmp_path / "helper.py").write_text("def explode():\n    raise RuntimeError('in helper')\n"
                                        "explode()\n")
    (tmp_path / "app.py").write_text("import helper\n")
    result = run_python(
        """
        import runpy, sys
        from tovarin.vessik.diagnostics.errors import fatal_user_code_guard
        sys.path.insert(0, ".")
        with fatal_user_code_guard(critical=False):
            runpy.run_path("app.py", run_name="__main__")
        print("the engine goes on")
        """,
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "the engine goes on\n"
    assert result.stderr == LINE.format(textwrap.dedent("""\
        Traceback (most recent call last):
          File "<string>", line 6, in <module>
          File "app.py", line 1, in <module>
            import helper
          File "%s", line 3, in <module>
            explode()
          File "%s", line 2, in explode
            raise RuntimeError('in helper')
        RuntimeError: in helper
        """) % (tmp_path / "helper.py", tmp_path / "helper.py")) + USER_NOTICE
