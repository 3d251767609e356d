"""Database work around frame restarts, under the IDE's debugger (`tovarin pydev_proxy`, a fake
IDE on 127.0.0.1) with real SQLite files: a function that holds a breakpoint starts inside a
savepoint (SQLAlchemy) or a transaction (Django); when it is edited while stopped and restarts,
what its first run wrote is rolled back first, and what a run that ends keeps is committed. The
program prints the rows that a fresh connection reads at its end."""

import pytest

from .harness import write

# The program's database helpers, in a module of their own that no scenario edits (a reload runs
# a module's top-level statements again). SQLite's driver runs its own transactions unless told
# not to: SQLAlchemy's recipe for savepoints on pysqlite, no driver transactions and BEGIN when
# SQLAlchemy begins one. Each savepoint that a session begins is printed.
SQLALCHEMY_DB = """\
import threading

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
        print("savepoint on", session.info.get("name"), flush=True)


def insert(session, name):
    session.execute(sa.text("INSERT INTO rows VALUES (:name)"), {"name": name})


def rows(engine):
    with engine.connect() as connection:
        return [name for (name,) in connection.exec_driver_sql("SELECT name FROM rows")]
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
    print("added", add_row(session, "first"), flush=True)
    session.commit()
    print("rows", rows(engine), flush=True)
"""


def line_of(text, marker):
    return next(number for number, line in enumerate(text.splitlines(), 1) if marker in line)


def stopped(debug, text, function, marker, env=None):
    """The program stopped at its breakpoint in `function`, on the line that holds `marker`."""
    program = debug({"app.py": text, "db.py": SQLALCHEMY_DB}, env=env,
                    breakpoints=[("app.py", line_of(text, marker), {"func_name": function})])
    return program, program.ide.next_suspend()


def restart_edited(program, project, text, old, new):
    """Saves the file with `old` replaced by `new` while the program is stopped, then lets the
    restarted function run on once it has stopped again on its breakpoint."""
    write(project / "app.py", text.replace(old, new))
    program.wait_for("Hot reloaded file")
    program.ide.resume(program.ide.next_suspend().thread_id)
    assert program.finish() == 0, program.output


@pytest.mark.parametrize("busy", [True, False], ids=["session in a transaction", "idle session"])
def test_a_restart_rolls_back_the_first_run_s_sqlalchemy_work(debug, project, busy):
    text = SQLALCHEMY_APP.replace("BUSY", str(busy))
    program, _ = stopped(debug, text, "add_row", "return name")
    restart_edited(program, project, text, "insert(session, name)\n    return",
                   'insert(session, name + "-v2")\n    return')
    program.wait_for("rows")
    kept = ["before"] if busy else []
    assert f"rows {kept + ['first-v2']}" in program.output
    # The restart rolled back first; the new run started with its own memento, cleaned up when
    # it returned, before the program committed.
    program.assert_in_order(["Creating memento", "Executing UpdateFrame", "Restoring memento",
                             "Creating memento", "Cleaning up memento", "added first",
                             "rows"])
    # A savepoint only for a session inside a transaction: an idle one's own begin() would fail.
    assert program.count("savepoint on main") == (2 if busy else 0)
