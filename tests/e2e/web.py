"""Web programs for the scenarios: a Flask application started three ways and a small Django
project on SQLite, both run under the engine, and what the tests ask of them.

Every program serves "/state", the engine's state as the program sees it (its process id, the
test hooks' page-reload counter, the page reloads still waiting on a timer, the pages connected
to its page refreshers)."""

import json
import pathlib
import socket
import sys
import time

PYTHON_TESTS = pathlib.Path(__file__).resolve().parents[1] / "python"
if str(PYTHON_TESTS) not in sys.path:
    sys.path.insert(0, str(PYTHON_TESTS))

from web_harness import (  # noqa: E402,F401
    COMMENT, OFFSET, accepting, django_settings, free_web_port, get, without_script)
from ws_client import Client  # noqa: E402,F401

from .harness import DEADLINE  # noqa: E402

# The engine's setting that leaves out the page reload a moment after the server starts.
NO_START_RELOAD = {"QM_PAGERELOADONSTART": "False"}

ENGINE_STATE = """
import os, threading
from tovarin.vessik.diagnostics.test_hooks import test_hooks
from tovarin.vessik.support.core_accessor import core_access


def engine_state():
    refreshers = [getattr(plugin, "page_refresher", None)
                  for plugin in core_access.core.plugin_registry.active_plugins]
    return {"pid": os.getpid(), "page_reloads": test_hooks.page_reload_count,
            "pending": sum(thread.name == "tovarin page reload"
                           for thread in threading.enumerate()),
            "clients": sum(refresher.server.client_count for refresher in refreshers
                           if refresher is not None)}
"""

GREETING_PAGE = ("<!doctype html><html><head><title>t</title></head>"
                 "<body><p id=greeting>Hello</p></body></html>")

FLASK_APP = '''
import sys
import flask
from engine_state import engine_state

VERSION = 1
app = flask.Flask(__name__)


@app.route("/")
def index():
    return "@GREETING_PAGE@"


@app.route("/page")
def page():
    return flask.render_template("page.html")


@app.route("/state")
def state():
    return engine_state()


if __name__ == "__main__":
    @MAIN@
'''.replace("@GREETING_PAGE@", GREETING_PAGE)

# How the Flask application's server starts: the main block of app.py, the run target and its
# words, the environment.
FLASK_STARTS = {
    "app.run": ("app.run(port=int(sys.argv[1]))", "app.py", ("{port}",), {}),
    "flask run": ("pass", "-m", ("flask", "run", "--port", "{port}"), {"FLASK_APP": "app"}),
    "waitress.serve": (
        '__import__("waitress").serve(app, host="127.0.0.1", port=int(sys.argv[1]))',
        "app.py", ("{port}",), {}),
}


def flask_files(how="app.run"):
    """The files of the Flask project whose server starts `how`."""
    return {"app.py": FLASK_APP.replace("@MAIN@", FLASK_STARTS[how][0]),
            "engine_state.py": ENGINE_STATE,
            "templates/page.html": GREETING_PAGE}


def start_flask(start, port, how="app.run", env=None, files=None):
    """Starts the Flask project's server on `port` under the engine; the running program."""
    _, target, words, start_env = FLASK_STARTS[how]
    program = start({**flask_files(how), **(files or {})}, target=target,
                    args=[word.format(port=port) for word in words],
                    env={**start_env, **(env or {})})
    wait_serving(program, port)
    return program


MANAGE = """
import os, sys
os.environ.setdefault("DJANGO_SETTINGS_MODULE", "settings")
from django.core.management import execute_from_command_line

if __name__ == "__main__":
    execute_from_command_line(sys.argv)
"""

# Long enough for the gzip middleware to compress it.
LONG_PAGE = ("<!doctype html><html><head><title>t</title></head><body>" + "hello " * 60
             + "</body></html>")

URLS = f"""
from django.http import HttpResponse, JsonResponse
from django.shortcuts import render
from django.urls import path
from engine_state import engine_state

urlpatterns = [
    path("", lambda request: render(request, "index.html")),
    path("long", lambda request: HttpResponse({LONG_PAGE!r})),
    path("json", lambda request: JsonResponse({{"html": "<head>"}})),
    path("state", lambda request: JsonResponse(engine_state())),
]
"""


def django_files(apps=("django.contrib.staticfiles",), debug=True):
    """The files of the Django project; `apps` are its installed applications."""
    return {"manage.py": MANAGE, "settings.py": django_settings(apps, debug),
            "urls.py": URLS, "engine_state.py": ENGINE_STATE,
            "templates/index.html": GREETING_PAGE}


def start_django(start, port, env=None, **options):
    """Starts `manage.py runserver 127.0.0.1:port` under the engine; the running program."""
    program = start(django_files(**options), target="manage.py",
                    args=["runserver", f"127.0.0.1:{port}"], env=env)
    wait_serving(program, port)
    return program


def wait_serving(program, port):
    """Waits until the program accepts connections on the port."""
    deadline = time.monotonic() + DEADLINE
    while not accepting(port):
        assert program.process.poll() is None, f"the program ended:\n{program.output}"
        assert time.monotonic() < deadline, f"nothing serves port {port}:\n{program.output}"
        time.sleep(0.05)


def page(port, path="/", headers=None):
    """(status, headers, body) of the program's answer."""
    return get(f"http://127.0.0.1:{port}{path}", headers)


def engine_state(port):
    status, _, body = page(port, "/state")
    assert status == 200, body
    return json.loads(body)


def wait_for_state(port, condition):
    """Polls the program's state until the condition holds; that state."""
    deadline = time.monotonic() + DEADLINE
    while True:
        state = engine_state(port)
        if condition(state):
            return state
        assert time.monotonic() < deadline, f"last state: {state}"
        time.sleep(0.05)


def log_time(program, text):
    """The time of the first engine log line that holds the text (seconds since its start)."""
    # The state the test polled may be ahead of the engine's line on its way through the pipe.
    program.wait_for(text)
    number = program.index(text)
    line = program.lines[number]
    return float(line[line.index("(") + 1:line.index(")")])


def holding_port(port):
    """A socket that listens on 127.0.0.1 at the port, as another program would."""
    holder = socket.socket()
    holder.bind(("127.0.0.1", port))
    holder.listen()
    return holder
