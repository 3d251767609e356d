"""A reload runs only what the edit changed: a script's loop at top level, a server started at top
level and every other unchanged statement never run again; importers, other threads and the
program's data stay as they were; new code that ends the program, interrupts it or starts threads
fails its save and leaves the program running."""

import sqlite3
import textwrap

import pytest

from .harness import DEADLINE, stop, write
from .web import accepting, free_web_port, get

# A plain script: its loop is top-level code, with no main guard, and it keeps a SQLite table.
SCRIPT = '''
import pathlib, sqlite3, time
import helper

db = sqlite3.connect("data.db")
db.execute("DROP TABLE IF EXISTS hits")
db.execute("CREATE TABLE hits (n INTEGER)")
count = 0
print("ready", flush=True)

def greeting():
    return "{greeting}"

while not pathlib.Path("stop").exists():
    count += 1
    db.execute("INSERT INTO hits VALUES (?)", (count,))
    db.commit()
    # One write, so that a log line of the engine's cannot split it.
    print(f"tick {{count}} {{greeting()}} {{helper.word()}}\\n", end="", flush=True)
    time.sleep({pause})
print("stopping", flush=True)
'''

HELPER = '''
def word():
    return "{word}"
'''


def script(greeting="old", pause="0.05"):
    return SCRIPT.format(greeting=greeting, pause=pause)


def ticks(program):
    return [int(line.split()[1]) for line in program.lines if line.startswith("tick ")]


def test_a_plain_script_with_a_loop_at_top_level_reloads_itself_and_its_imports_once(start,
                                                                                    project):
    program = start({"app.py": script(), "helper.py": HELPER.format(word="w1")})
    program.wait_for("tick 2 old w1")
    write(project / "app.py", script(greeting="new"))
    program.wait_for(" new w1")
    write(project / "helper.py", HELPER.format(word="w2"))
    program.wait_for(" new w2")
    # Later saves are still applied.
    write(project / "app.py", script(greeting="newer"))
    program.wait_for(" newer w2")
    assert stop(program, project) == 0
    assert program.count("ready") == 1 and program.count("stopping") == 1
    seen = ticks(program)
    # The counter never goes back and no line comes twice: the loop ran once.
    assert seen == list(range(1, len(seen) + 1))
    with sqlite3.connect(project / "data.db") as db:
        rows, distinct = db.execute("SELECT COUNT(*), COUNT(DISTINCT n) FROM hits").fetchone()
    assert rows == distinct >= len(seen)


def test_an_edit_of_the_running_loop_is_named_and_later_saves_still_apply(start, project):
    program = start({"app.py": script(), "helper.py": HELPER.format(word="w1")})
    program.wait_for("tick 2 old w1")
    write(project / "app.py", script(pause="0.04"))
    program.wait_for("still running its module code there")
    line = next(line for line in program.lines if "still running its module code" in line)
    assert "app.py line 14 " in line and "takes effect when the program starts again" in line
    write(project / "helper.py", HELPER.format(word="w2"))
    program.wait_for(" old w2")
    assert stop(program, project) == 0
    seen = ticks(program)
    assert seen == list(range(1, len(seen) + 1))


FLASK_BARE = '''
import flask

app = flask.Flask(__name__)
print("module body ran", flush=True)

@app.route("/")
def index():
    return "{text}"

app.run(port={port})
'''


def test_a_flask_app_ending_in_a_bare_run_gets_its_edited_view(start, project):
    port = free_web_port()
    program = start({"app.py": FLASK_BARE.format(text="first", port=port)},
                    env={"QM_PAGERELOADONSTART": "False"})
    program.wait_for("module body ran")
    status, _, body = _page(port, program)
    assert (status, body) == (200, b"first")
    write(project / "app.py", FLASK_BARE.format(text="second", port=port))
    program.wait_for("Hot reloaded file")
    status, _, body = get(f"http://127.0.0.1:{port}/")
    assert (status, body) == (200, b"second")
    assert program.count("module body ran") == 1


def _page(port, program):
    import time
    end = time.monotonic() + DEADLINE
    while not accepting(port):
        assert time.monotonic() < end and program.process.poll() is None, program.output
        time.sleep(0.05)
    return get(f"http://127.0.0.1:{port}/")


MAIN_IMPORTS = '''
import pathlib, time
from settings import GREETING

print("ready", flush=True)
last = None
while not pathlib.Path("stop").exists():
    if GREETING != last:
        print(f"greeting {GREETING}\\n", end="", flush=True)
        last = GREETING
    time.sleep(0.02)
'''


@pytest.mark.parametrize("guarded", [False, True], ids=["top level", "main guard"])
def test_the_main_modules_from_import_follows_the_imported_value(start, project, guarded):
    text = MAIN_IMPORTS
    if guarded:
        body = text.split('print("ready"', 1)
        text = body[0] + 'def main():\n    global GREETING\n' + textwrap.indent(
            'print("ready"' + body[1], "    ") + '\nif __name__ == "__main__":\n    main()\n'
    program = start({"app.py": text, "settings.py": 'GREETING = "hello"\n'})
    program.wait_for("greeting hello")
    write(project / "settings.py", 'GREETING = "bye"\n')
    program.wait_for("greeting bye")
    assert stop(program, project) == 0
    assert program.count("ready") == 1


THREADED = '''
import pathlib, threading, time
import shared

errors = []

def importer():
    while not pathlib.Path("stop").exists():
        try:
            from shared import VALUE, compute
            compute()
        except Exception as error:
            errors.append(repr(error))

threads = [threading.Thread(target=importer) for _ in range(8)]
for thread in threads:
    thread.start()
print("ready", flush=True)
for thread in threads:
    thread.join()
print(f"errors {len(errors)} {errors[:3]}\\n", end="", flush=True)
'''

SHARED = '''
VALUE = {n}
TABLE = {{i: str(i) for i in range(200)}}

def compute():
    return VALUE + len(TABLE)
'''


def test_threads_that_import_from_a_module_while_it_reloads_never_see_it_half_made(start,
                                                                                   project):
    program = start({"app.py": THREADED, "shared.py": SHARED.format(n=0)})
    program.wait_for("ready")
    for n in range(1, 9):
        write(project / "shared.py", SHARED.format(n=n))
        program.wait_for("Hot reloaded file", count=n)
    assert stop(program, project) == 0
    program.wait_for("errors 0 []")


LOOP = '''
import pathlib, time
import mod

print("ready", flush=True)
last = None
while not pathlib.Path("stop").exists():
    now = mod.value()
    if now != last:
        print(f"value {now}\\n", end="", flush=True)
        last = now
    time.sleep(0.02)
'''

MOD = '''
import threading, time

def value():
    return "{value}"
'''


@pytest.mark.parametrize("added, notice", [
    ('threading.Thread(target=time.sleep, args=(30,), name="sneaky", daemon=True).start()',
     "started threads (sneaky)"),
    ('threading.Thread(target=print, args=("brief",), name="brief").start()',
     "started threads (brief)"),
    ("import sys\nsys.exit(5)", "raised SystemExit"),
    ("raise KeyboardInterrupt", "raised KeyboardInterrupt"),
], ids=["thread", "thread that ended", "sys.exit", "KeyboardInterrupt"])
def test_new_code_that_ends_interrupts_or_starts_threads_fails_its_save(start, project, added,
                                                                        notice):
    program = start({"app.py": LOOP, "mod.py": MOD.format(value="one")})
    program.wait_for("value one")
    write(project / "mod.py", MOD.format(value="two") + added + "\n")
    program.wait_for(notice)
    program.wait_for("rolled back")
    write(project / "mod.py", MOD.format(value="three"))
    program.wait_for("value three")
    assert stop(program, project) == 0
    assert program.count("value two") == 0
    assert "Exception in thread" not in program.output



def test_thread_refused_and_interrupted_saves_in_a_row_leave_the_program_running(start, project):
    # The sequence that once ended the process in the thread machinery's exception hook: a save
    # that starts a thread, a save that is refused, a save that raises KeyboardInterrupt, three
    # times over, then a save that applies.
    program = start({"app.py": LOOP, "mod.py": MOD.format(value="one")})
    program.wait_for("value one")
    sequence = [
        ('threading.Thread(target=time.sleep, args=(0.2,), name="worker{n}").start()',
         "started threads (worker{n})"),
        ("import missing_module_{n}", "No module named 'missing_module_{n}'"),
        ('raise KeyboardInterrupt("round {n}")', "KeyboardInterrupt: round {n}"),
    ]
    for round_ in range(1, 4):
        for added, notice in sequence:
            write(project / "mod.py",
                  MOD.format(value=f"bad{round_}") + added.format(n=round_) + "\n")
            program.wait_for(notice.format(n=round_))
    write(project / "mod.py", MOD.format(value="good"))
    program.wait_for("value good")
    assert stop(program, project) == 0
    assert [line for line in program.lines if line.startswith("value ")] == ["value one",
                                                                             "value good"]
    assert "Exception in thread" not in program.output


FAILING = '''
def value():
    return "{value}"

def fail():
    raise ValueError("from mod")
'''

TRACED = '''
import pathlib, time, traceback
import mod

print("ready", flush=True)
while not pathlib.Path("stop").exists():
    if pathlib.Path("go").exists():
        pathlib.Path("go").unlink()
        try:
            mod.fail()
        except ValueError as error:
            line = traceback.extract_tb(error.__traceback__)[-1].lineno
            print(f"failed at line {line}\\n", end="", flush=True)
    time.sleep(0.02)
'''


def test_a_function_that_only_moved_gets_its_new_lines_without_an_action(start, project):
    program = start({"app.py": TRACED, "mod.py": FAILING.format(value="v")},
                    env={"QM_VERBOSE": "True"})
    program.wait_for("ready")
    (project / "go").write_text("")
    program.wait_for("failed at line 6")
    write(project / "mod.py", "# one\n# two\n# three\n" + FAILING.format(value="v"))
    program.wait_for("Hot reloaded file")
    (project / "go").write_text("")
    program.wait_for("failed at line 9")
    assert stop(program, project) == 0
    assert "Update Function" not in program.output


# Shapes whose edits a reload used to report without applying, or refused: a memoizing
# descriptor of the program's own, a named tuple's fields, a module-level __getattr__, a name
# bound by an import in the branch not taken, and a registry filled from another module.
SHAPES = {
    "shapes.py": '''
from typing import NamedTuple
import registry


class memoized_property:
    def __init__(self, fget):
        self.fget = fget
        self.__name__ = fget.__name__

    def __get__(self, obj, cls):
        if obj is None:
            return self
        obj.__dict__[self.__name__] = result = self.fget(obj)
        return result


class Widget:
    @memoized_property
    def size(self):
        return "size1"


class Point(NamedTuple):
    x: int
    y: int = 0


try:
    from ._speedups import label
except ImportError:
    def label():
        return "label1"


def __getattr__(name):
    return "lazy1"


registry.KINDS["widget"] = Widget
''',
    "registry.py": "KINDS = {}\n",
    "app.py": '''
import pathlib, time
import registry, shapes

last = None
while not pathlib.Path("stop").exists():
    point = shapes.Point(1)
    state = (shapes.Widget().size, len(point), shapes.label(), shapes.anything,
             registry.KINDS["widget"] is shapes.Widget)
    if state != last:
        # One write, so that a log line of the engine's cannot split it.
        print("state %s %s %s %s %s\\n" % state, end="", flush=True)
        last = state
    time.sleep(0.02)
''',
}


def test_edits_of_descriptors_named_tuples_module_getattr_and_branches_apply(start, project):
    program = start(SHAPES)
    program.wait_for("state size1 2 label1 lazy1 True")
    path = project / "shapes.py"
    text = SHAPES["shapes.py"]
    for before, after, seen in [
            ('"size1"', '"size2"', "state size2 2 label1 lazy1 True"),
            ("y: int = 0", "y: int = 0\n    z: int = 0", "state size2 3 label1 lazy1 True"),
            ('"label1"', '"label2"', "state size2 3 label2 lazy1 True"),
            ('"lazy1"', '"lazy2"', "state size2 3 label2 lazy2 True"),
            ("from typing", "# a comment\nfrom typing", None)]:
        text = text.replace(before, after)
        write(path, text)
        if seen:
            program.wait_for(seen)
        else:
            program.wait_for("Update Module: shapes", count=5)
    write(project / "registry.py", "# a comment\nKINDS = {}\n")
    program.wait_for("Update Module: registry")
    assert stop(program, project) == 0
    assert program.count("state ") == 5
    assert program.count("tovarin:") == 0
