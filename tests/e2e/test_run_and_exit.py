"""A program's life under the engine: start-up, its end and its exit code, the project
configuration's start hook, and the ways start-up can fail."""

import os
import stat
import textwrap

import pytest

from .harness import looping_app, stop, write

SHORT_APP = """
import sys
print(f"program ran {sys.argv[1:]}")
"""




def test_a_first_run_builds_the_cache_and_a_normal_end_exits_with_0(start, project):
    home = project.parent / "home"
    home.mkdir()
    program = start({"app.py": SHORT_APP}, args=("one", "two"), env={"HOME": str(home)})
    assert program.finish() == 0
    program.assert_in_order([
        "Tovarin", "Building cache. It might take a while...", "Created Core",
        "Starting Watchdog", "program ran ['one', 'two']", "On exit", "Exiting with code 0"])
    # The project's cache and the per-user directory are the user's alone.
    assert [stat.S_IMODE(path.stat().st_mode) for path in (project / ".tovarin", home / ".tovarin")] \
        == [0o700, 0o700]

    again = start(target="app.py")
    assert again.finish() == 0
    assert again.count("Building cache") == 0
    assert again.count("Created Core") == 1


def test_the_banner_follows_the_setting(start):
    program = start({"app.py": SHORT_APP}, env={"QM_PRINTLOGO": "False"})
    assert program.finish() == 0
    assert program.count("Tovarin") == 0


def test_entering_the_main_guard_is_logged(start):
    program = start({"app.py": looping_app()})
    program.wait_for("Entering __main__")
    program.wait_for("ready")


@pytest.mark.parametrize("error", ["raise ValueError('broken program')", "1 / 0"])
def test_a_program_that_raises_exits_with_1(start, error):
    program = start({"app.py": f"print('before')\n{error}\n"})
    assert program.finish() == 1
    program.assert_in_order(["before", "User Error", "Traceback", "On exit",
                             "Exiting with code 1"])
    assert "vessik" not in program.output.split("Traceback", 1)[1].split("On exit")[0]


@pytest.mark.parametrize("call, status, shown", [
    ("sys.exit(4)", 4, None), ("sys.exit()", 0, None), ("sys.exit('stopped here')", 1, "stopped here"),
])
def test_sys_exit_of_the_program_gives_its_code_after_the_exit_step(start, call, status, shown):
    program = start({"app.py": f"import sys\nprint('before')\n{call}\n"})
    assert program.finish() == status
    program.assert_in_order(["before", *([shown] if shown else []), "On exit",
                             f"Exiting with code {status}"])


def test_a_keyboard_interrupt_the_program_raises_is_its_uncaught_exception(start):
    # The interpreter then ends with the engine's threads running, the event worker in the middle
    # of its merge period: they end themselves first.
    app = """
        import atexit, time
        from tovarin.vessik.support.core_accessor import core_access
        atexit.register(lambda: print("exit handler ran", flush=True))
        queue = core_access.core.watcher.event_queue
        with open("mod.py", "w") as file:
            file.write("X = 2\\n")
        deadline = time.monotonic() + 30
        while queue.worker is None and time.monotonic() < deadline:
            time.sleep(0.01)
        print(f"worker waiting {queue.worker is not None}", flush=True)
        try:
            raise KeyboardInterrupt
        finally:
            print("finally ran", flush=True)
    """
    program = start({"app.py": "import mod\n" + textwrap.dedent(app), "mod.py": "X = 1\n"},
                    env={"QM_MERGEEVENTSPERIOD": "30"})
    assert program.finish() == 1
    program.assert_in_order(["worker waiting True", "finally ran", "Traceback",
                             "raise KeyboardInterrupt", "KeyboardInterrupt", "exit handler ran",
                             "On exit", "Exiting with code 1"])
    assert program.count("Hot reloaded") == 0
    assert "Fatal" not in program.output and "terminate" not in program.output


@pytest.mark.parametrize("make, reason", [
    (lambda home: home.write_text(""), "it is a file, not a directory"),
    (lambda home: home.mkdir(mode=0o500), "it cannot be written"),
], ids=["a file", "read-only"])
def test_an_unusable_home_directory_ends_the_start_with_one_line_and_1(start, project, make,
                                                                       reason):
    if reason == "it cannot be written" and os.geteuid() == 0:
        pytest.skip("root writes every directory")
    home = project.parent / "home"
    home.mkdir()
    make(home / ".tovarin")
    program = start({"app.py": SHORT_APP}, env={"HOME": str(home)})
    assert program.finish() == 1
    program.assert_in_order([f"tovarin: cannot use {home / '.tovarin'} ({reason}): the engine "
                             "keeps its per-user cache there. Remove or repair it, or set HOME "
                             "to another directory.", "On exit", "Exiting with code 1"])
    assert program.count("program ran") == 0 and program.count("critical") == 0


CLEANING_UP = """
import atexit, pathlib, time
atexit.register(lambda: print("exit handler ran", flush=True))

def work():
    try:
        print("ready", flush=True)
        while True:
            time.sleep(0.02)
    finally:
        print("finally ran", flush=True)
"""


@pytest.mark.parametrize("shape", ["work()\n", "if __name__ == '__main__':\n    work()\n"],
                         ids=["loop at top level", "main guard"])
def test_ctrl_c_runs_the_programs_finally_blocks_and_exit_handlers_and_exits_with_0(start,
                                                                                  shape):
    program = start({"app.py": CLEANING_UP + shape})
    program.wait_for("ready")
    program.interrupt()
    assert program.finish() == 0
    program.assert_in_order(["ready", "finally ran", "exit handler ran", "On exit",
                             "Exiting with code 0"])
    assert program.count("Traceback") == 0 and program.count("KeyboardInterrupt") == 0


def test_the_end_of_the_program_waits_for_its_threads_and_runs_its_exit_handlers(start, project):
    app = """
        import atexit, sys, threading, time
        atexit.register(lambda: print("exit handler ran", flush=True))
        def work():
            time.sleep(0.5)
            sys.stdout.write("thread done\\n")
        threading.Thread(target=work).start()
        sys.stdout.write("main done\\n")
    """
    program = start({"app.py": app})
    assert program.finish() == 0
    program.assert_in_order(["main done", "thread done", "exit handler ran", "On exit",
                             "Exiting with code 0"])


def test_reloads_go_on_while_the_programs_threads_run_after_its_main_module(start, project):
    app = """
        import pathlib, sys, threading, time, mod
        def work():
            last = None
            while not pathlib.Path("stop").exists():
                if mod.f() != last:
                    last = mod.f()
                    sys.stdout.write(f"value {last}\\n")
                time.sleep(0.02)
        threading.Thread(target=work).start()
        sys.stdout.write("main done\\n")
    """
    program = start({"app.py": app, "mod.py": "def f():\n    return 1\n"})
    program.wait_for("main done")
    program.wait_for("value 1")
    write(project / "mod.py", "def f():\n    return 2\n")
    program.wait_for("value 2")
    assert stop(program, project) == 0


CONFIG_ON_START = """
from tovarin.vessik.config import BaseConfig
import sys

class Config(BaseConfig):
    def on_start(self, argv):
        print(f"on_start is sys.argv: {argv is sys.argv}", flush=True)
        argv.append("added by on_start")
"""


def test_on_start_gets_sys_argv_itself(start):
    program = start({"app.py": SHORT_APP, "tovarin_config.py": CONFIG_ON_START}, args=("x",))
    assert program.finish() == 0
    program.assert_in_order(["on_start is sys.argv: True",
                             "program ran ['x', 'added by on_start']"])


def test_on_start_that_raises_ends_the_run_with_1_before_watching(start):
    config = """
        from tovarin.vessik.config import BaseConfig
        class Config(BaseConfig):
            def on_start(self, argv):
                raise RuntimeError("no start today")
    """
    program = start({"app.py": SHORT_APP, "tovarin_config.py": config})
    assert program.finish() == 1
    program.assert_in_order(["User Error", "no start today", "On exit", "Exiting with code 1"])
    assert program.count("Starting Watchdog") == 0
    assert program.count("program ran") == 0


@pytest.mark.parametrize("config", [
    "from tovarin.vessik.config import BaseConfig\nclass Settings(BaseConfig):\n    pass\n",
    "class Config:\n    def __init__(self):\n        raise ValueError('bad config')\n",
    "class Config(:\n",
])
def test_a_broken_configuration_file_ends_the_run_with_1(start, config):
    program = start({"app.py": SHORT_APP, "tovarin_config.py": config})
    assert program.finish() == 1
    program.assert_in_order(["User Error", "Exiting with code 1"])
    assert program.count("Created Core") == 0
    assert program.count("program ran") == 0


def test_without_an_importable_debugger_backend_the_core_runs_without_a_bridge(start, project):
    hidden = project / "hidden"
    write(hidden / "pydevd.py", "raise ImportError('no debugger backend here')\n")
    app = """
        import sys
        sys.path.insert(0, "hidden")
        from tovarin.vessik.support.core_accessor import core_access
        core = core_access.core
        print(f"parts {core.debugger} {core.frame_restarter} {core.frame_manager}", flush=True)
    """
    program = start({"app.py": app}, env={"PYTHONPATH": str(hidden)})
    assert program.finish() == 0
    program.wait_for("parts None None None")
    assert program.count("Initial breakpoints") == 0


def test_a_reached_inotify_limit_ends_the_start_with_a_clear_message(start):
    # A project configuration runs before the watcher starts: it stands in for the limit.
    config = """
        import errno
        from watchdog.observers import inotify_c
        from tovarin.vessik.config import BaseConfig

        def refuse(self, path, mask):
            raise OSError(errno.ENOSPC, "inotify watch limit reached")

        inotify_c.Inotify._add_watch = refuse

        class Config(BaseConfig):
            pass
    """
    program = start({"app.py": SHORT_APP, "tovarin_config.py": config})
    assert program.finish() == 1
    program.wait_for("fs.inotify.max_user_watches")
    assert program.count("program ran") == 0
    assert program.count("Critical vessik Error") == 0
