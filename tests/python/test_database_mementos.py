"""The database mementos of the SQLAlchemy and Django plug-ins, driven directly through the
plug-in registry with real SQLite files: which sessions get savepoints, what a restore and a
clean-up do, the engine and session patches, and what the user sees when the database refuses a
step. The function that takes a memento is compiled as if it had a frame-reload header, and a
stand-in debugger holds a breakpoint in it. Each program runs in a fresh interpreter."""

import pytest

from tovarin.vessik.support import product_constants
from web_harness import run_program

# `add_row(plugin)` asks the plug-in for its memento as the header of a function that holds a
# breakpoint does; `add_row(plugin, step)` runs a memento's step inside that function.
BREAKPOINTED = """
import types

USERS = '''
def add_row(plugin, step=None):
    mode = "__qm_mode__"  # what every function with a frame-reload header holds
    return step() if step else plugin.create_function_memento()
'''
namespace = {}
exec(compile(USERS, "users.py", "exec"), namespace)
add_row = namespace["add_row"]


class Debugger:
    global_debugger = object()

    def __init__(self):
        self.breakpoints = {"users.py": {3: types.SimpleNamespace(func_name="add_row")}}

    def breakpoints_by_file(self):
        return dict(self.breakpoints)


core.debugger = Debugger()
"""


def notice(template, error):
    return (template.replace("{function}", "add_row in users.py")
            .replace("{error}", error))


# ---- SQLAlchemy

SQLALCHEMY = """
import gc, sqlite3, threading, weakref
import sqlalchemy
import sqlalchemy.engine.base as engine_base
import sqlalchemy.orm.session as orm_session
import sqlalchemy as sa
from sqlalchemy import event, exc, orm

Base = orm.declarative_base()


class Row(Base):
    __tablename__ = "rows"
    name = sa.Column(sa.String, primary_key=True)


ended = []  # ["rollback" or "release", file] of each savepoint that a database ended


def make_engine(file):
    engine = sa.create_engine(f"sqlite:///{file}")
    # SQLAlchemy's recipe for savepoints on pysqlite.
    event.listen(engine, "connect", lambda dbapi, record: setattr(dbapi, "isolation_level", None))
    event.listen(engine, "begin", lambda connection: connection.exec_driver_sql("BEGIN"))
    for how in ("rollback", "release"):
        event.listen(engine, f"{how}_savepoint",
                     lambda connection, name, context, how=how: ended.append([how, file]))
    Base.metadata.create_all(engine)
    return engine


def insert(session, name):
    session.execute(sa.text("INSERT INTO rows VALUES (:name)"), {"name": name})


def session_on(file, busy=True):
    session = orm.Session(make_engine(file))
    if busy:
        insert(session, "before")
    return session


def seen(session):
    return [name for (name,) in session.execute(sa.text("SELECT name FROM rows"))]


def rows(file):
    with sqlite3.connect(file) as fresh:
        return [name for (name,) in fresh.execute("SELECT name FROM rows")]


def activate():
    for module in (sqlalchemy, engine_base, orm_session):
        registry.on_module_loaded(module)
    (plugin,) = registry.active_plugins
    return plugin
"""


def run_sqlalchemy(tmp_path, *parts):
    return run_program(BREAKPOINTED, SQLALCHEMY, *parts, cwd=str(tmp_path), with_stderr=True)


def test_only_the_exact_modules_are_patched_and_engines_are_held_weakly(tmp_path):
    (unpatched, patched, engines), _ = run_sqlalchemy(tmp_path, """
        import sqlalchemy.engine
        registry.on_module_loaded(sqlalchemy)
        (plugin,) = registry.active_plugins
        inits = [engine_base.Engine.__init__, orm_session.Session.__init__]
        plugin.on_module_loaded(sqlalchemy.engine)
        plugin.on_module_loaded(sqlalchemy.orm)
        unpatched = [engine_base.Engine.__init__, orm_session.Session.__init__] == inits
        plugin.on_module_loaded(engine_base)
        plugin.on_module_loaded(orm_session)
        patched = [engine_base.Engine.__init__ is not inits[0],
                   orm_session.Session.__init__ is not inits[1]]
        first, second = make_engine("a.db"), make_engine("b.db")
        with orm.Session(first) as session:
            engines = [plugin.engines == [first, second], seen(session) == []]
        del session
        probes = [weakref.ref(first), weakref.ref(first.pool)]
        del first
        gc.collect()
        engines += [[probe() for probe in probes] == [None, None], plugin.engines == [second]]
        report([unpatched, patched, engines])
    """)
    assert unpatched and patched == [True, True] and engines == [True, True, True, True]


def test_engine_construction_stays_the_program_s(tmp_path):
    (failed, engines, recorded_later), _ = run_sqlalchemy(tmp_path, """
        def refused(self, *args, **kwargs):
            raise ValueError("no engine")

        original = engine_base.Engine.__init__
        engine_base.Engine.__init__ = refused
        plugin = activate()
        try:
            engine_base.Engine(None, None, None)
        except ValueError as error:
            failed = str(error)
        engines = plugin.engines
        # Recording an engine that fails is the engine's own failure: the program gets its engine.
        engine_base.Engine.__init__ = original
        plugin.patch_engine(engine_base)
        plugin._engine_refs = None
        engine = make_engine("a.db")
        with orm.Session(engine) as session:
            report([failed, engines, [seen(session), "Vessik Error" in messages.texts()]])
    """)
    assert failed == "no engine" and engines == [] and recorded_later == [[], True]


def test_savepoints_cover_the_starting_thread_s_sessions_in_a_transaction(tmp_path):
    (taken, restored, other, committed), stderr = run_sqlalchemy(tmp_path, """
        plugin = activate()
        a, b, idle = session_on("a.db"), session_on("b.db"), session_on("c.db", busy=False)
        inactive = session_on("d.db")
        inactive.add(Row(name="before"))
        try:
            inactive.flush()
        except exc.IntegrityError:
            pass
        started, done, other = threading.Event(), threading.Event(), []
        def other_thread():
            session = session_on("e.db")
            started.set()
            done.wait()
            other.extend([session.in_nested_transaction(), seen(session)])
            session.close()
        thread = threading.Thread(target=other_thread, daemon=True)
        thread.start()
        started.wait()
        memento = add_row(plugin)
        taken = [plugin.create_function_memento() is None,  # not from a breakpointed function
                 [savepoint.session for savepoint in memento.savepoints] == [a, b],
                 [ref() for ref in memento.idle_sessions] == [idle]]
        for session, name in ((a, "a-run"), (b, "b-run"), (idle, "idle-run")):
            insert(session, name)
        memento.restore()
        memento.cleanup()
        restored = [idle.in_transaction(), seen(a), seen(b), seen(idle), list(ended),
                    memento.savepoints, memento.idle_sessions]
        done.set()
        thread.join()
        # A clean-up releases the savepoints; the program commits its own transaction.
        del ended[:]
        memento = add_row(plugin)
        insert(a, "kept")
        insert(b, "kept")
        memento.cleanup()
        a.commit()
        committed = [rows("a.db"), ended, memento.savepoints]
        report([taken, restored, other, committed])
    """)
    assert taken == [True, True, True]
    # Rolled back, the savepoint begun last first; the idle session's new transaction too.
    assert restored == [False, ["before"], ["before"], [],
                        [["rollback", "b.db"], ["rollback", "a.db"]], [], []]
    assert other == [False, ["before"]]
    assert committed == [["before", "kept"], [["release", "b.db"], ["release", "a.db"]], []]
    assert stderr == ""


def test_a_savepoint_the_program_ended_itself_is_left_alone(tmp_path):
    (ended_savepoints, kept), _ = run_sqlalchemy(tmp_path, """
        plugin = activate()
        a, b = session_on("a.db"), session_on("b.db")
        memento = add_row(plugin)
        insert(a, "a-run")
        insert(b, "b-run")
        b.rollback()  # the innermost transaction: the memento's savepoint
        insert(b, "after")
        memento.restore()
        report([ended, seen(b)])
    """)
    assert ended_savepoints == [["rollback", "b.db"], ["rollback", "a.db"]]
    assert kept == ["before", "after"]


def test_database_failures_are_shown_and_the_rest_goes_on(tmp_path):
    (opened, restored, errors), stderr = run_sqlalchemy(tmp_path, """
        plugin = activate()
        a, b = session_on("a.db"), session_on("b.db")
        failing = session_on("f.db")
        failing.add(Row(name="before"))  # pending: its flush at the savepoint fails
        memento = add_row(plugin)
        opened = [savepoint.session for savepoint in memento.savepoints] == [a, b]

        def refuse(connection, name, context):
            raise RuntimeError("the database refused the rollback")

        event.listen(b.get_bind(), "rollback_savepoint", refuse)
        insert(a, "a-run")
        insert(b, "b-run")
        add_row(plugin, memento.restore)
        report([opened, [seen(a), ended, memento.savepoints], messages.texts("ERROR")])
    """)
    assert opened
    assert restored == [["before"], [["rollback", "b.db"], ["rollback", "a.db"]], []]
    assert errors == ["(Sqlalchemy) Couldn't open a savepoint",
                      "(Sqlalchemy) Couldn't roll a savepoint back"]
    assert notice(product_constants.SAVEPOINT_OPEN_NOTICE,
                  "IntegrityError: (sqlite3.IntegrityError) UNIQUE constraint failed: rows.name") in stderr
    assert notice(product_constants.SAVEPOINT_ROLLBACK_NOTICE,
                  "RuntimeError: the database refused the rollback") in stderr


# ---- Django

DJANGO_SETTINGS = """
SECRET_KEY = "only-for-these-tests"
DATABASES = {"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": "@FILE@"}}
USE_TZ = True
"""

DJANGO = """
import sqlite3
import django
from django.db import connection, transaction

registry.on_module_loaded(django)
(plugin,) = registry.active_plugins
django.setup()


def insert(name):
    with connection.cursor() as cursor:
        cursor.execute("INSERT INTO rows VALUES (%s)", [name])


def rows():
    with sqlite3.connect("db.sqlite3") as fresh:
        return [name for (name,) in fresh.execute("SELECT name FROM rows")]


with connection.cursor() as cursor:
    cursor.execute("CREATE TABLE IF NOT EXISTS rows (name TEXT)")
"""


def run_django(tmp_path, *parts, database="db.sqlite3"):
    (tmp_path / "settings.py").write_text(DJANGO_SETTINGS.replace("@FILE@", database))
    return run_program(BREAKPOINTED, *parts, cwd=str(tmp_path), with_stderr=True,
                       env={"DJANGO_SETTINGS_MODULE": "settings"})


def test_a_guard_is_made_only_for_a_django_project_and_a_breakpoint(tmp_path):
    made, _ = run_django(tmp_path, DJANGO, """
        made = []
        for value in (None, "", "settings"):
            os.environ.pop("DJANGO_SETTINGS_MODULE", None)
            if value is not None:
                os.environ["DJANGO_SETTINGS_MODULE"] = value
            made.append(add_row(plugin) is not None)
            if made[-1]:
                made.append(connection.in_atomic_block)
        core.debugger.breakpoints = {}
        made.append(add_row(plugin) is not None)
        report(made)
    """)
    assert made == [False, False, True, True, False]


def test_a_guard_rolls_back_or_commits_once(tmp_path):
    (restored, cleaned, nested), stderr = run_django(tmp_path, DJANGO, """
        guard = add_row(plugin)
        insert("undone")
        guard.restore()
        guard.cleanup()
        guard.restore()
        restored = [rows(), connection.in_atomic_block, guard.closed]
        guard = add_row(plugin)
        insert("kept")
        guard.cleanup()
        guard.cleanup()
        guard.restore()
        cleaned = [rows(), connection.in_atomic_block]
        # Inside the program's own atomic block the guard is a savepoint of it.
        with transaction.atomic():
            insert("outer")
            guard = add_row(plugin)
            insert("inner")
            guard.restore()
            nested = [connection.in_atomic_block]
        nested.append(rows())
        report([restored, cleaned, nested])
    """)
    assert restored == [[], False, True]
    assert cleaned == [["kept"], False]
    assert nested == [True, ["kept", "outer"]]
    assert stderr == ""


def test_a_database_that_cannot_be_reached_makes_no_guard(tmp_path):
    (guard, atomic, errors), stderr = run_django(tmp_path, """
        import django
        from django.db import connection
        registry.on_module_loaded(django)
        (plugin,) = registry.active_plugins
        django.setup()
        report([add_row(plugin), connection.in_atomic_block, messages.texts("ERROR")])
    """, database="missing/db.sqlite3")
    assert guard is None and atomic is False
    assert errors == ["(Django) Couldn't open a transaction"]
    assert notice(product_constants.SAVEPOINT_OPEN_NOTICE,
                  "OperationalError: unable to open database file") in stderr


def test_a_refused_rollback_still_leaves_the_block(tmp_path):
    (left, kept, errors), stderr = run_django(tmp_path, DJANGO, """
        guard = add_row(plugin)
        insert("first run")

        def refuse(rollback):
            raise RuntimeError("the database refused the rollback")

        transaction.set_rollback = refuse
        add_row(plugin, guard.restore)
        report([connection.in_atomic_block, rows(), messages.texts("ERROR")])
    """)
    # The thread's connection is out of the block: the program's later work commits as before.
    assert left is False and kept == ["first run"]
    assert errors == ["(Django) Couldn't roll the transaction back"]
    assert notice(product_constants.SAVEPOINT_ROLLBACK_NOTICE,
                  "RuntimeError: the database refused the rollback") in stderr


@pytest.mark.parametrize("name", ["SAVEPOINT_OPEN_NOTICE", "SAVEPOINT_ROLLBACK_NOTICE",
                                  "SAVEPOINT_COMMIT_NOTICE"])
def test_the_notices_name_the_function_and_the_error(name):
    text = getattr(product_constants, name)
    assert "{function}" in text and "{error}" in text


# ---- The memento protocol of both

# What the frame headers rely on: the memento names its plug-in, logs its life as every memento
# does, and equals another only field by field (mementos travel in lists, so it has no hash).
MEMENTO_PROTOCOL = """
    del messages.records[:]
    memento = add_row(plugin)
    memento.restore()
    memento.cleanup()
    life = [m for m in messages.texts("INFO") if m.endswith(" memento")]
    try:
        hash(memento)
        hashable = True
    except TypeError:
        hashable = False
    report([memento.plugin is plugin, life, memento == memento, hashable])
"""


@pytest.mark.parametrize("framework", ["sqlalchemy", "django"])
def test_a_database_memento_keeps_the_memento_protocol(tmp_path, framework):
    if framework == "sqlalchemy":
        got, stderr = run_sqlalchemy(tmp_path, "plugin = activate()\n", MEMENTO_PROTOCOL)
    else:
        got, stderr = run_django(tmp_path, DJANGO, MEMENTO_PROTOCOL)
    assert got == [True, ["Creating memento", "Restoring memento", "Cleaning up memento"], True,
                   False]
    assert stderr == ""
