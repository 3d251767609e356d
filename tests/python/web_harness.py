"""Helpers for the programs that the web plug-in tests run in a fresh interpreter: what the
plug-ins use of a core (with the real plug-in registry), free ports, servers on daemon threads,
HTTP requests and the engine's log messages."""

import json
import logging
import socket
import threading
import time
import urllib.error
import urllib.request

from tovarin.vessik.diagnostics.log import logger
from tovarin.vessik.integrations.plugin_registry import PluginRegistry

OFFSET = 4512


class Watcher:
    def __init__(self):
        self.watched = []

    def add_watched(self, pattern):
        self.watched.append(pattern)


class Core:
    """The core as the plug-ins reach it: no debugger, a watcher, the real plug-in registry."""

    debugger = None

    def __init__(self):
        self.watcher = Watcher()
        self.plugin_registry = PluginRegistry(self)


class Messages(logging.Handler):
    """The messages of the engine's log records, from its creation on."""

    def __init__(self):
        super().__init__()
        self.texts = []
        logger.tool_logger.addHandler(self)

    def emit(self, record):
        self.texts.append(record.getMessage())


def bindable(port):
    probe = socket.socket()
    try:
        probe.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        probe.close()


def free_web_port():
    """A free port P whose page-refresher ports P + 4512 and P + 4513 are free too."""
    while True:
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        refresher_port = probe.getsockname()[1]
        probe.close()
        port = refresher_port - OFFSET
        if port >= 1024 and bindable(port) and bindable(refresher_port + 1):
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
