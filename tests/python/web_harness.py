"""Helpers for the web plug-in tests and for the programs they run in a fresh interpreter: what
the plug-ins use of a core (with the real plug-in registry), free ports, servers on daemon
threads, HTTP requests, the engine's log messages, and the page script in a response."""

import fcntl
import json
import os
import pathlib
import random
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import urllib.error
import urllib.request

from engine_stand_in import Messages  # noqa: F401 - for the programs
from environment import clean_environment
from tovarin.vessik.integrations.plugin_registry import PluginRegistry
from vessik_testing import StandInCore

OFFSET = 4512
TESTS_DIR = pathlib.Path(__file__).parent
COMMENT = b"<!--Tovarin page vessik-->"

# The start of every program: this directory on the import path, the helpers, a core for the
# plug-ins with its registry, and the engine's log messages.
PRELUDE = """
import builtins, gzip, io, os, sys
sys.path.insert(0, @TESTS_DIR@)
from web_harness import *
from ws_client import Client
from tovarin.vessik.diagnostics.test_hooks import test_hooks

core = plugin_core()
registry = core.plugin_registry
messages = Messages()
"""


def plugin_core(debugger=None):
    """A core for the plug-ins: the engine's stand-in with the real plug-in registry and the
    debugger given (none by default); the patterns the plug-ins watch are its `watched`."""
    core = StandInCore(pathlib.Path.cwd(), plugins=PluginRegistry)
    core.debugger = debugger
    return core


DJANGO_SETTINGS = """
from pathlib import Path
HERE = Path(__file__).parent
SECRET_KEY = "only-for-these-tests"
DEBUG = {debug}
ALLOWED_HOSTS = ["127.0.0.1"]
ROOT_URLCONF = "urls"
INSTALLED_APPS = {apps!r}
MIDDLEWARE = ["django.middleware.gzip.GZipMiddleware"]
DATABASES = {{"default": {{"ENGINE": "django.db.backends.sqlite3", "NAME": HERE / "db.sqlite3"}}}}
TEMPLATES = [{{"BACKEND": "django.template.backends.django.DjangoTemplates",
              "DIRS": [HERE / "templates"]}}]
STATIC_URL = "/static/"
USE_TZ = True
"""


def django_settings(apps, debug=True):
    """The settings module of a small Django project on SQLite, with the gzip middleware and
    templates in its "templates" directory."""
    return DJANGO_SETTINGS.format(apps=list(apps), debug=debug)


def bindable(port):
    probe = socket.socket()
    try:
        probe.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        probe.close()


# Lock files of the ports handed out, held open until this process ends: tests that run at the
# same time (other workers, other runs of the suite) never get overlapping ports, although the
# servers bind them only later.
PORT_LOCKS = pathlib.Path(tempfile.gettempdir()) / f"tovarin-test-ports-{os.getuid()}"
_held_ports = []


def reserve(ports):
    """Whether this process now holds the locks of all the ports (kept for its lifetime); when one
    is held elsewhere, it takes none of them."""
    PORT_LOCKS.mkdir(mode=0o700, exist_ok=True)
    locks = []
    for port in ports:
        lock = open(PORT_LOCKS / str(port), "a")
        locks.append(lock)
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            for taken in locks:
                taken.close()
            return False
    _held_ports.extend(locks)
    return True


def free_web_port():
    """A free port P whose page-refresher ports P + 4512 and P + 4513 are free too, reserved for
    this process. All three lie below the range the system hands out for outgoing connections,
    so that no connection made meanwhile (by this or another test's programs) takes one of them
    before the server binds it."""
    low, _ = (int(field) for field in pathlib.Path(
        "/proc/sys/net/ipv4/ip_local_port_range").read_text().split())
    top = low - OFFSET - 1 if low - OFFSET - 1 > 2048 else 65535 - OFFSET - 1
    while True:
        port = random.randrange(1024, top)
        triple = (port, port + OFFSET, port + OFFSET + 1)
        if all(bindable(candidate) for candidate in triple) and reserve(triple):
            return port


def wait_until(condition, timeout=60.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("condition not met in time")
        time.sleep(0.02)


def accepting(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        return True
    except OSError:
        return False


def in_thread(function, *args, **kwargs):
    """Runs the call on a daemon thread (a server that runs until the process ends)."""
    thread = threading.Thread(target=function, args=args, kwargs=kwargs, daemon=True)
    thread.start()
    return thread


def get(url, headers=None):
    """(status, headers with lower-case names, body bytes) of a GET request."""
    request = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=30) as response:
            return response.status, {k.lower(): v for k, v in response.headers.items()}, \
                response.read()
    except urllib.error.HTTPError as error:
        return error.code, {k.lower(): v for k, v in error.headers.items()}, error.read()


def page_reload_threads():
    return [t for t in threading.enumerate() if t.name == "tovarin page reload"]


def report(value):
    """Prints the value as the last line of the output, as JSON."""
    print(json.dumps(value, default=repr), flush=True)


def run_program(*parts, cwd=None, env=None, with_stderr=False):
    """Runs the prelude and the parts in a fresh interpreter; the value it reported (with
    `with_stderr`, the value and what the program wrote on standard error)."""
    code = "".join(textwrap.dedent(part) for part in (PRELUDE,) + parts)
    code = code.replace("@TESTS_DIR@", repr(str(TESTS_DIR)))
    result = subprocess.run([sys.executable, "-c", code], cwd=cwd, env=clean_environment(env),
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    value = json.loads(result.stdout.strip().splitlines()[-1])
    return (value, result.stderr) if with_stderr else value


def without_script(body):
    """The response body without the page script that was put into it."""
    start = body.index(b"\n" + COMMENT)
    end = body.index(b"</script>\n", start) + len(b"</script>\n")
    return body[:start] + body[end:]
