"""Database work around frame restarts, under the IDE's debugger (`tovarin pydev_proxy`, a fake
IDE on 127.0.0.1) with real SQLite files: a function that holds a breakpoint starts inside a
savepoint (SQLAlchemy) or a transaction (Django); when it is edited while stopped and restarts,
what its first run wrote is rolled back first, and what a run that ends keeps is committed. The
programs print the rows that a fresh connection reads at their end."""

import pytest

from .harness import write

# The programs' database helpers live in a module of their own that no scenario edits (a reload
# runs a module's top-level statements again).

# SQLite's driver runs its own transactions unless told not to: SQLAlchemy's recipe for
# savepoints on pysqlite, no driver transactions and BEGIN when SQLAlchemy begins one. Each
# savepoint that a session begins is printed with the session's name.
SQLALCHEMY_DB = """\
import sqlalchemy as sa
from sqlalchemy import event, orm


def make_engine(file):
    engine = sa.create_engine(f"sqlite:///{file}")

    @event.listens_for(engine, "connect")
    def no_driver_transactions(dbapi_connection, record):
        dbapi_connection.isolation_level = None

    @event.listens_for(engine, "begin")
    def begin(connection):
        connection.exec_driver_sql("BEGIN")

    with engine.begin() as connection:
        connection.exec_driver_sql("CREATE TABLE IF NOT EXISTS rows (name TEXT)")
    return engine


@event.listens_for(orm.Session, "after_transaction_create")
def tell_savepoints(session, transaction):
    if transaction.nested:
        print(f"savepoint on {session.info.get('name')}", flush=True)


def insert(session, name):
    session.execute(sa.text("INSERT INTO rows VALUES (:name)"), {"name": name})


def rows(engine):
    with engine.connect() as connection:
        return [name for (name,) in connection.exec_driver_sql("SELECT name FROM rows")]
"""

# Django on the same kind of file: with DJANGO_SETTINGS_MODULE from settings.py, without it
# configured in place.
DJANGO_SETTINGS = """\
SECRET_KEY = "only-for-these-tests"
DATABASES = {"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": "rows.sqlite3"}}
USE_TZ = True
"""

DJANGO_DB = """\
import os
import sqlite3

import django
from django.conf import settings

if not os.environ.get("DJANGO_SETTINGS_MODULE"):
    import settings as project_settings
    settings.configure(DATABASES=project_settings.DATABASES, USE_TZ=True)
django.setup()

from django.db import connection, transaction  # noqa: E402

with connection.cursor() as cursor:
    cursor.execute("CREATE TABLE IF NOT EXISTS rows (name TEXT)")


def insert(name):
    with connection.cursor() as cursor:
        cursor.execute("INSERT INTO rows VALUES (%s)", [name])


def rows():
    with sqlite3.connect("rows.sqlite3") as fresh:
        return [name for (name,) in fresh.execute("SELECT name FROM rows")]
"""

SQLALCHEMY_APP = """\
from sqlalchemy import orm

from db import insert, make_engine, rows


def add_row(session, name):
    insert(session, name)
    return name


if __name__ == "__main__":
    engine = make_engine("rows.db")
    session = orm.Session(engine, info={"name": "main"})
    if BUSY:
        insert(session, "before")
    print(f"added {add_row(session, 'first')}", flush=True)
    session.commit()
    print(f"rows {rows(engine)}", flush=True)
"""

DJANGO_APP = """\
from db import insert, rows


def add_row(name):
    insert(name)
    return name


if __name__ == "__main__":
    print(f"added {add_row('first')}", flush=True)
    print(f"rows {rows()}", flush=True)
"""

# The edit that the restart scenarios make: the function's second run writes another name.
FIRST_RUN = "insert(session, name)\n    return"
SECOND_RUN = 'insert(session, name + "-v2")\n    return'


def line_of(text, marker):
    return next(number for number, line in enumerate(text.splitlines(), 1) if marker in line)


def stopped(debug, files, function, marker, env=None):
    """The program of `files` stopped at its breakpoint in `function`, on the line of app.py that
    holds `marker` (the breakpoint names its function, as an IDE's does)."""
    line = line_of(files["app.py"], marker)
    program = debug(files, env=env, breakpoints=[("app.py", line, {"func_name": function})])
    return program, program.ide.next_suspend()


def restart_edited(program, project, text, old, new):
    """Saves app.py with `old` replaced by `new` while the program is stopped, then lets the
    restarted function run on once it has stopped again at its breakpoint."""
    write(project / "app.py", text.replace(old, new))
    program.wait_for("Hot reloaded file")
    program.ide.resume(program.ide.next_suspend().thread_id)
    assert program.finish() == 0, program.output


# The memento's life around one restart: the first run's is restored; the new run takes its own,
# cleaned up when it returns, before the program goes on.
RESTART_ORDER = ["Creating memento", "Executing UpdateFrame", "Restoring memento",
                 "Creating memento", "Cleaning up memento", "added first"]


@pytest.mark.parametrize("busy", [True, False], ids=["session in a transaction", "idle session"])
def test_a_restart_rolls_back_the_first_run_s_sqlalchemy_work(debug, project, busy):
    text = SQLALCHEMY_APP.replace("BUSY", str(busy))
    program, _ = stopped(debug, {"app.py": text, "db.py": SQLALCHEMY_DB}, "add_row",
                         "return name")
    restart_edited(program, project, text, FIRST_RUN, SECOND_RUN)
    program.assert_in_order(RESTART_ORDER + ["rows"])
    kept = ["before"] if busy else []
    assert f"rows {kept + ['first-v2']}" in program.output
    # A savepoint only for a session inside a transaction: an idle one's own begin() would fail.
    assert program.count("savepoint on main") == (2 if busy else 0)
    assert program.count("Couldn't") == 0


@pytest.mark.parametrize("settings_module", ["settings", None], ids=["set", "unset"])
def test_a_restart_rolls_back_the_first_run_s_django_work(debug, project, settings_module):
    files = {"app.py": DJANGO_APP, "db.py": DJANGO_DB, "settings.py": DJANGO_SETTINGS}
    program, _ = stopped(debug, files, "add_row", "return name",
                         env={"DJANGO_SETTINGS_MODULE": settings_module})
    restart_edited(program, project, DJANGO_APP, "insert(name)\n    return",
                   'insert(name + "-v2")\n    return')
    program.wait_for("rows")
    if settings_module:
        program.assert_in_order(RESTART_ORDER)
        assert "rows ['first-v2']" in program.output
    else:
        # Not a Django project without its settings variable: no guard, and Django's autocommit
        # kept the first run's row.
        assert program.count("Creating memento") == 0
        assert "rows ['first', 'first-v2']" in program.output
    assert program.count("Django) Creating plugin") == 1 and program.count("Couldn't") == 0


# The breakpointed function opens a nested transaction of its own, which fails and is caught.
SQLALCHEMY_NESTED = """\
from sqlalchemy import orm

from db import insert, make_engine, rows


def add_rows(session):
    insert(session, "kept")
    try:
        with session.begin_nested():
            insert(session, "undone")
            raise ValueError("undone")
    except ValueError:
        pass
    insert(session, "after")
    return "done"


if __name__ == "__main__":
    engine = make_engine("rows.db")
    session = orm.Session(engine, info={"name": "main"})
    insert(session, "before")
    print(f"added {add_rows(session)}", flush=True)
    session.commit()
    print(f"rows {rows(engine)}", flush=True)
"""

DJANGO_NESTED = """\
from db import insert, rows, transaction


def add_rows():
    insert("kept")
    try:
        with transaction.atomic():
            insert("undone")
            raise ValueError("undone")
    except ValueError:
        pass
    insert("after")
    return "done"


if __name__ == "__main__":
    print(f"added {add_rows()}", flush=True)
    print(f"rows {rows()}", flush=True)
"""


@pytest.mark.parametrize("files, env, kept", [
    ({"app.py": SQLALCHEMY_NESTED, "db.py": SQLALCHEMY_DB}, {}, ["before", "kept", "after"]),
    ({"app.py": DJANGO_NESTED, "db.py": DJANGO_DB, "settings.py": DJANGO_SETTINGS},
     {"DJANGO_SETTINGS_MODULE": "settings"}, ["kept", "after"]),
], ids=["sqlalchemy", "django"])
def test_the_user_s_own_nested_transaction_that_fails_inside_keeps_the_rest(debug, files, env,
                                                                             kept):
    # The exception raised and caught inside the function must not end the function's memento:
    # that would release the savepoint under the user's own and lose the transaction.
    program, stop = stopped(debug, files, "add_rows", 'return "done"', env=env)
    program.ide.resume(stop.thread_id)
    assert program.finish() == 0, program.output
    program.assert_in_order(["Creating memento", "Cleaning up memento", "added done", "rows"])
    assert f"rows {kept}" in program.output
    assert program.count("Cleaning up memento") == 1 and program.count("Couldn't") == 0


SQLALCHEMY_THREADS = """\
import threading

from sqlalchemy import orm

from db import insert, make_engine, rows


def add_row(session, name):
    insert(session, name)
    return name


def other_thread(engine, started, done):
    session = orm.Session(engine, info={"name": "other"})
    insert(session, "other")
    started.set()
    done.wait()
    session.commit()


if __name__ == "__main__":
    engine, other_engine = make_engine("rows.db"), make_engine("other.db")
    started, done = threading.Event(), threading.Event()
    other = threading.Thread(target=other_thread, args=(other_engine, started, done))
    other.start()
    started.wait()
    session = orm.Session(engine, info={"name": "main"})
    insert(session, "before")
    print(f"added {add_row(session, 'first')}", flush=True)
    session.commit()
    done.set()
    other.join()
    print(f"rows {rows(engine)} {rows(other_engine)}", flush=True)
"""


def test_only_the_stopped_thread_s_sessions_get_savepoints(debug, project):
    # The other thread's session is inside a transaction too while the function starts.
    files = {"app.py": SQLALCHEMY_THREADS, "db.py": SQLALCHEMY_DB}
    program, _ = stopped(debug, files, "add_row", "return name")
    restart_edited(program, project, SQLALCHEMY_THREADS, FIRST_RUN, SECOND_RUN)
    program.assert_in_order(RESTART_ORDER + ["rows"])
    assert "rows ['before', 'first-v2'] ['other']" in program.output
    assert program.count("savepoint on main") == 2 and program.count("savepoint on other") == 0


# A savepoint whose rollback the database refuses.
FAILING_ROLLBACK = """\
from sqlalchemy import event


def refuse_rollbacks(engine):
    @event.listens_for(engine, "rollback_savepoint")
    def refuse(connection, name, context):
        raise RuntimeError("the database refused the rollback")
"""


def test_a_rollback_that_fails_is_shown_and_the_restart_goes_on(debug, project):
    text = (SQLALCHEMY_APP.replace("BUSY", "True")
            .replace("from db import", "from refusing import refuse_rollbacks\nfrom db import")
            .replace('    session = orm', '    refuse_rollbacks(engine)\n    session = orm'))
    files = {"app.py": text, "db.py": SQLALCHEMY_DB, "refusing.py": FAILING_ROLLBACK}
    program, _ = stopped(debug, files, "add_row", "return name")
    restart_edited(program, project, text, FIRST_RUN, SECOND_RUN)
    program.assert_in_order(["Restoring memento", "Couldn't roll a savepoint back",
                             "the database work of add_row in app.py could not be rolled back "
                             "(RuntimeError: the database refused the rollback)",
                             "Creating memento", "Cleaning up memento", "added first", "rows"])
    assert program.index("[ERROR]", program.index("Restoring memento")) is not None
    # The new run ran on the data as the first run left them.
    assert "rows ['before', 'first', 'first-v2']" in program.output


# --- The clean-up at a frame's end, whether or not the debugger still traces the frame ---------

# A fresh connection of the driver itself reads the file once the program's work is done.
FRESH_ROWS = """
import sqlite3


def fresh_rows(file):
    with sqlite3.connect(file) as fresh:
        return [name for (name,) in fresh.execute("SELECT name FROM rows")]
"""

SQLALCHEMY_ROLLS_BACK_LATER = (SQLALCHEMY_APP.replace("BUSY", "True")
                               .replace("from db import", FRESH_ROWS + "\nfrom db import")
                               .replace("    session.commit()\n",
                                        "    session.commit()\n    session.rollback()\n")
                               .replace("print(f\"rows {rows(engine)}\"",
                                        "print(f\"rows {fresh_rows('rows.db')}\""))

REMOVED_CASES = {
    "sqlalchemy": ({"app.py": SQLALCHEMY_ROLLS_BACK_LATER, "db.py": SQLALCHEMY_DB}, {},
                   FIRST_RUN, SECOND_RUN, "before"),
    "django": ({"app.py": DJANGO_APP, "db.py": DJANGO_DB, "settings.py": DJANGO_SETTINGS},
               {"DJANGO_SETTINGS_MODULE": "settings"}, "insert(name)\n    return",
               'insert(name + "-v2")\n    return', None),
}


@pytest.mark.parametrize("cython", ["YES", "NO"], ids=["Cython speed-ups", "pure Python"])
@pytest.mark.parametrize("restart", [False, True], ids=["first run", "after a restart"])
@pytest.mark.parametrize("kind", REMOVED_CASES)
def test_the_work_of_a_function_whose_breakpoint_was_removed_is_committed(debug, project, kind,
                                                                          restart, cython):
    # As in an IDE: stop, look, remove the breakpoint, resume. The debugger then stops tracing
    # the frame, which ends without a 'return' event of its tracer. The IDE chooses pydevd's
    # trace dispatch (Debian's pydevd ships the Cython speed-ups).
    files, env, old, new, before = REMOVED_CASES[kind]
    files = {**files, "app.py": files["app.py"].replace(
        "\ndef add_row", "\nfrom _pydevd_bundle.pydevd_trace_dispatch import USING_CYTHON\n"
        "print(f\"cython {USING_CYTHON}\", flush=True)\n\n\ndef add_row", 1)}
    program, stop = stopped(debug, files, "add_row", "return name",
                            env={**env, "PYDEVD_USE_CYTHON": cython})
    program.wait_for(f"cython {cython == 'YES'}")
    name = "first"
    if restart:
        write(project / "app.py", files["app.py"].replace(old, new))
        program.wait_for("Hot reloaded file")
        stop = program.ide.next_suspend()
        name = "first-v2"
    program.remove_breakpoint("app.py", 1)
    program.ide.resume(stop.thread_id)
    assert program.finish() == 0, program.output
    program.wait_for("rows")
    kept = ([before] if before else []) + [name]
    assert f"rows {kept}" in program.output
    # Every memento ends exactly once.
    created = program.count("Creating memento")
    assert created == (2 if restart else 1)
    assert program.count("Cleaning up memento") == created and program.count("Couldn't") == 0


# With the IDE attached from the project configuration the engine leaves pydevd's own choice of
# trace dispatch alone: its Cython speed-ups (shipped by Debian's package) or pure Python.
ATTACHED_APP = """\
import builtins, os
from fake_ide import breakpoint_table, wait_until
from db import insert, rows


def add_row(name):
    insert(name)
    builtins.test_ide.remove_breakpoint(os.path.abspath("app.py"), 1)
    wait_until(lambda: not any(breakpoint_table().values()))
    return name


from _pydevd_bundle.pydevd_trace_dispatch import USING_CYTHON
print(f"cython {USING_CYTHON} added {add_row('first')}", flush=True)
print(f"rows {rows()}", flush=True)
"""


@pytest.mark.parametrize("cython", ["YES", "NO"], ids=["Cython speed-ups", "pure Python"])
def test_with_the_ide_attached_the_work_of_a_function_is_committed(start, cython):
    from .debugged import DEBUG_ENV, attaching_config

    config = attaching_config(line_of(ATTACHED_APP, "    insert(name)"), func_name="add_row")
    program = start({"app.py": ATTACHED_APP, "db.py": DJANGO_DB, "settings.py": DJANGO_SETTINGS,
                     "tovarin_config.py": config},
                    env={**DEBUG_ENV, "PYDEVD_USE_CYTHON": cython,
                         "DJANGO_SETTINGS_MODULE": "settings"})
    assert program.finish() == 0, program.output
    program.wait_for("rows")
    assert f"cython {cython == 'YES'} added first" in program.output
    assert "rows ['first']" in program.output
    assert program.count("Creating memento") == 1
    assert program.count("Cleaning up memento") == 1


# A generator may stay suspended for good, so nothing can be sure to end its memento: it gets
# none, and the console says so once for the function.
GENERATOR_APPS = {
    "sqlalchemy": ({"db.py": SQLALCHEMY_DB}, {}, """\
from sqlalchemy import orm

from db import insert, make_engine, rows


def add_rows(session, names):
    for name in names:
        insert(session, name)
        yield name


if __name__ == "__main__":
    engine = make_engine("rows.db")
    session = orm.Session(engine, info={"name": "main"})
    insert(session, "before")
    for _ in range(2):
        print(f"added {list(add_rows(session, ['a']))}", flush=True)
    session.commit()
    print(f"rows {rows(engine)}", flush=True)
""", ["before", "a", "a"]),
    "django": ({"db.py": DJANGO_DB, "settings.py": DJANGO_SETTINGS},
               {"DJANGO_SETTINGS_MODULE": "settings"}, """\
from db import insert, rows


def add_rows(names):
    for name in names:
        insert(name)
        yield name


if __name__ == "__main__":
    for _ in range(2):
        print(f"added {list(add_rows(['a']))}", flush=True)
    print(f"rows {rows()}", flush=True)
""", ["a", "a"]),
}


@pytest.mark.parametrize("kind", GENERATOR_APPS)
def test_a_generator_that_holds_a_breakpoint_gets_no_memento_and_the_console_says_so(debug,
                                                                                     kind):
    files, env, app, kept = GENERATOR_APPS[kind]
    program = debug({**files, "app.py": app}, env=env,
                    breakpoints=[("app.py", line_of(app, "yield name"), {"func_name": "add_rows"})])
    stops = program.stops_to_the_end()
    assert program.finish() == 0, program.output
    assert [stop.frames[0].name for stop in stops] == ["add_rows", "add_rows"]
    program.wait_for("rows")
    assert f"rows {kept}" in program.output
    (notice,) = [line for line in program.lines if "without a savepoint" in line]
    assert notice == ("tovarin: add_rows in app.py is a generator or coroutine, whose end cannot "
                      "be relied on: its database work runs without a savepoint, as without the "
                      "debugger.")
    assert program.count("Creating memento") == 0 and program.count("savepoint on") == 0


# The function runs before, while and after it holds a breakpoint that the IDE sets and removes
# while the program runs: only the run that holds it starts inside a memento.
LATER_BREAKPOINT_APP = """\
import pathlib
import time

from db import insert, rows


def add_row(name):
    insert(name)
    return name


def wait_for(name):
    while not pathlib.Path(name).exists():
        time.sleep(0.01)


if __name__ == "__main__":
    for step in ["one", "two", "three"]:
        print(f"added {add_row(step)}", flush=True)
        wait_for(step)
    print(f"rows {rows()}", flush=True)
"""


def test_a_breakpoint_set_and_removed_while_the_program_runs_decides_each_run_s_memento(
        debug, project):
    files = {"app.py": LATER_BREAKPOINT_APP, "db.py": DJANGO_DB, "settings.py": DJANGO_SETTINGS}
    program = debug(files, env={"DJANGO_SETTINGS_MODULE": "settings"})
    program.wait_for("added one")
    assert program.count("Creating memento") == 0
    breakpoint_id = program.set_breakpoint("app.py", line_of(LATER_BREAKPOINT_APP, "return name"),
                                           func_name="add_row")
    program.wait_for("Breakpoints changed")
    (project / "one").write_text("")
    stop = program.ide.next_suspend()
    assert stop.frames[0].name == "add_row"
    assert program.count("Creating memento") == 1
    program.remove_breakpoint("app.py", breakpoint_id)
    program.wait_for("Breakpoints changed", count=2)
    program.ide.resume(stop.thread_id)
    program.wait_for("added two")
    (project / "two").write_text("")
    program.wait_for("added three")
    (project / "three").write_text("")
    assert program.finish() == 0, program.output
    program.wait_for("rows")
    assert "rows ['one', 'two', 'three']" in program.output
    assert program.count("Creating memento") == 1 and program.count("Cleaning up memento") == 1
