"""The core accessor, the orderly exit and red messages, each in a fresh interpreter."""

import pytest

CORE_CASES = """
import builtins
from tovarin.vessik.support.core_accessor import core_access, CoreAccess

def show():
    try:
        core = core_access.core
    except RuntimeError as error:
        core = "error: " + str(error)
    print(repr(core), core_access.is_ready())

show()
builtins.__qm_core__ = None
show()
builtins.__qm_core__ = 0
show()
builtins.__qm_core__ = core = type("Core", (), {"__repr__": lambda self: "<core>"})()
show()
print(core_access.core is core and core_access.core is core)
print(isinstance(core_access, CoreAccess))
"""


def test_core_accessor_follows_the_builtins(run_python):
    result = run_python(CORE_CASES)
    assert result.stdout.splitlines() == [
        "'error: Core not ready' False",
        "'error: Core not ready' False",
        "0 False",
        "<core> True",
        "True",
        "True",
    ], result.stderr



def test_the_stand_in_core_comes_from_the_test_extension_outside_the_product(run_python):
    result = run_python("""
        import importlib, pathlib, sys
        import tovarin, tovarin.vessik, vessik_testing
        package = pathlib.Path(tovarin.__file__).parent
        try:
            importlib.import_module("tovarin.vessik.modules.test_core")
        except ModuleNotFoundError:
            print("no stand-in in the product")
        print(pathlib.Path(vessik_testing.__file__).is_relative_to(package),
              vessik_testing.StandInCore.__module__)
        """)
    assert result.stdout.splitlines() == [
        "no stand-in in the product", "False vessik_testing"], result.stderr


# The stand-in core: its exit step prints and then does what the case asks.
EXIT_PROGRAM = """
import builtins, sys
from vessik_testing import StandInCore
from tovarin.vessik.support import runtime_utils as ru

calls = 0
def on_exit():
    global calls
    calls += 1
    print("on_exit", calls)
    {on_exit}

def Core():
    core = StandInCore({root!r}, on_exit=on_exit)
    core.publish()
    return core

{setup}
print("buffered output", end="")
sys.stderr.write("buffered error")
try:
    ru.exit_with_code({code})
finally:
    print("finally ran")
print("after exit")
"""


@pytest.mark.parametrize(
    "setup, on_exit, code, expected_stdout",
    [
        # No core: the exit only ends the process.
        ("", "", 3, "buffered output"),
        ("Core()", "", 3, "buffered outputon_exit 1\n"),
        ("Core()", "", 0, "buffered outputon_exit 1\n"),
        # A failing exit step still ends the process with the code.
        ("Core()", "raise RuntimeError('watcher stuck')", 3,
         "buffered outputon_exit 1\n"),
        ("Core()", "raise KeyboardInterrupt", 1,
         "buffered outputon_exit 1\n"),
        # Something that is no engine core in the builtins: no exit step, the exit goes on.
        ("builtins.__qm_core__ = object()", "", 4, "buffered output"),
        # An exit started inside the exit step does not run the step again.
        ("Core()", "ru.exit_with_code(5)", 5,
         "buffered outputon_exit 1\n"),
    ],
)
def test_exit_with_code(run_python, tmp_path, setup, on_exit, code, expected_stdout):
    result = run_python(EXIT_PROGRAM.format(setup=setup, on_exit=on_exit, code=code,
                                            root=str(tmp_path)))
    assert result.returncode == code, result.stderr
    assert result.stdout == expected_stdout
    assert result.stderr == "buffered error"


def test_exit_with_code_from_another_thread_ends_the_whole_process(run_python):
    result = run_python(
        """
        import threading, time
        from tovarin.vessik.support import runtime_utils as ru
        print("main waiting", flush=True)
        threading.Thread(target=ru.exit_with_code, args=(7,)).start()
        while True:
            time.sleep(0.01)
        """
    )
    assert result.returncode == 7
    assert result.stdout == "main waiting\n"


# Standard error is no terminal here: notices are plain lines.
LINE = "{}\n"


def test_print_stderr_reaches_the_real_stream_past_a_replacement(run_python):
    result = run_python(
        """
        import io, sys
        from tovarin.vessik.support import runtime_utils as ru
        sys.stderr = replacement = io.StringIO()
        ru.print_stderr("Startup failed")
        ru.print_stderr("")
        print(repr(replacement.getvalue()))
        """
    )
    assert result.stderr == LINE.format("Startup failed") + LINE.format("")
    assert result.stdout == "''\n"


@pytest.mark.parametrize("terminal, no_color, shown", [
    (True, None, "\x1b[38;2;255;0;0mlook\x1b[0m\n"),
    (True, "1", "look\n"),
    (False, None, "look\n"),
])
def test_print_stderr_is_red_only_on_a_terminal_without_no_color(run_python, terminal, no_color,
                                                                 shown):
    result = run_python(
        f"""
        import io, sys
        from tovarin.vessik.support import runtime_utils as ru
        class Stream(io.StringIO):
            def isatty(self):
                return {terminal!r}
        sys.__stderr__ = stream = Stream()  # the real standard error
        ru.print_stderr("look")
        print(repr(stream.getvalue()))
        """, env={"NO_COLOR": no_color})
    assert result.returncode == 0, result.stderr
    assert result.stdout == repr(shown) + "\n"
