"""Crash reports: nothing leaves the machine without an endpoint; with one, a scrubbed event goes
through the engine's private client, and the user's own crash-report set-up is left alone."""

import gzip
import http.server
import json
import socket
import subprocess
import sys
import threading
import textwrap

import re

import pytest

from conftest import clean_environment
from tovarin.vessik.diagnostics import crash_reporter

# Sentry's transport and urllib would send 127.0.0.1 through a configured proxy.
NO_PROXY = {"http_proxy": None, "HTTP_PROXY": None, "https_proxy": None, "HTTPS_PROXY": None,
            "all_proxy": None, "ALL_PROXY": None, "no_proxy": "127.0.0.1",
            "SENTRY_DSN": None, "SENTRY_RELEASE": None, "SENTRY_ENVIRONMENT": None}
# A display name: a word of the word list, numbered after the first round.
DISPLAY_WORD = re.compile(r"[A-Za-z]+[0-9]*")
KEPT_KEYS = {"event_id", "timestamp", "level", "platform", "sdk", "release", "environment",
             "exception", "logentry", "message"}


class FakeEndpoint:
    """An error-reporting service on 127.0.0.1 that keeps what it is sent. GET /count/<project>
    answers how many events a project has received."""

    def __init__(self):
        self.connections = 0
        self.events = []  # (project, event, raw body)
        endpoint = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                if self.headers.get("Content-Encoding") == "gzip":
                    body = gzip.decompress(body)
                project, kind = self.path.strip("/").split("/")[1:3]
                if kind == "store":
                    endpoint.events.append((project, json.loads(body), body.decode()))
                self.send_response(200)
                self.end_headers()
                self.wfile.write(b"{}")

            def do_GET(self):
                project = self.path.rsplit("/", 1)[1]
                count = sum(1 for got, _, _ in endpoint.events if got == project)
                self.send_response(200)
                self.end_headers()
                self.wfile.write(str(count).encode())

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            def verify_request(self, request, client_address):
                endpoint.connections += 1
                return True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def dsn(self, project):
        return f"http://0123456789abcdef0123456789abcdef@127.0.0.1:{self.port}/{project}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def endpoint():
    fake = FakeEndpoint()
    yield fake
    fake.close()


# Waits (polling, with a deadline) until the fake endpoint has `n` events of a project.
WAIT_FOR_EVENTS = """
import time, urllib.request
def wait_for_events(port, project, n):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        with opener.open(f"http://127.0.0.1:{port}/count/{project}") as answer:
            if int(answer.read()) >= n:
                return
        time.sleep(0.05)
    raise SystemExit("no event arrived")
"""


def run_program(tmp_path, source, env):
    """Runs a program file app.py in tmp_path, as the user's program would run."""
    (tmp_path / "app.py").write_text(WAIT_FOR_EVENTS + textwrap.dedent(source))
    return subprocess.run([sys.executable, "app.py"], cwd=tmp_path, capture_output=True,
                          text=True, timeout=120, env=clean_environment({**NO_PROXY, **env}))


FAILING_ENGINE_STEP = """
import sys
from tovarin.vessik.diagnostics.errors import GuardedFailure, internal_error_guard

def secret_function_name(path):
    password = "hunter2"
    raise ValueError("could not read " + path)

def step(critical):
    with internal_error_guard(critical=critical):
        secret_function_name(__file__)
"""


def test_no_endpoint_no_report(tmp_path, endpoint):
    # Even a SENTRY_DSN in the user's environment is not an endpoint for the engine.
    result = run_program(tmp_path, FAILING_ENGINE_STEP + """
try:
    step(critical=False)
except GuardedFailure:
    print("reported as usual")
print("sentry_sdk" in sys.modules)
step(critical=True)
""", {"SENTRY_DSN": endpoint.dsn(1)})
    assert result.returncode == 1, result.stderr
    assert result.stdout == "reported as usual\nFalse\n"
    assert endpoint.connections == 0


def test_critical_failure_sends_a_scrubbed_report_before_the_exit(tmp_path, endpoint):
    result = run_program(tmp_path, FAILING_ENGINE_STEP + "step(critical=True)\n",
                         {"QM_CRASHREPORTDSN": endpoint.dsn(1)})
    assert result.returncode == 1, result.stderr
    assert [project for project, _, _ in endpoint.events] == ["1"]
    _, event, raw = endpoint.events[0]
    assert set(event) <= KEPT_KEYS
    for secret in ("secret_function_name", "hunter2", str(tmp_path), socket.gethostname(),
                   "password"):
        assert secret not in raw
    [value] = event["exception"]["values"]
    # Raised in the user's code: its type leaves, its message only as a display name.
    assert value["type"] == "ValueError" and DISPLAY_WORD.fullmatch(value["value"])
    frames = value["stacktrace"]["frames"]
    assert [set(frame) <= {"filename", "abs_path", "function", "module", "lineno", "in_app"}
            for frame in frames] == [True] * len(frames)
    # The user's file names are display names, like the user's other names.
    assert frames[-1]["abs_path"].endswith(".py") and "app" not in frames[-1]["abs_path"]
    assert frames[-1]["abs_path"].count("/") == len(tmp_path.parts)
    assert frames[-1]["module"] == "__main__"
    assert event["release"].startswith("tovarin@")


def test_only_the_engines_own_exceptions_keep_their_message(tmp_path, endpoint):
    result = run_program(tmp_path, """
import json, pathlib
from tovarin.vessik.diagnostics import crash_reporter
from tovarin.vessik.diagnostics.errors import FrameRestartRefused

class SecretError(Exception):
    pass

def users_code():
    raise RuntimeError("failure in my_secret_function with hunter2")

# Raised in the interpreter's library (the second with a user's file name in its message, the
# third with the user's data), in the user's code, of a class of the user's, and the engine's own.
missing = pathlib.Path(__file__).with_name("my_secret_notes.txt")
failures = [lambda: json.loads("{"), missing.read_text, lambda: json.loads('{"hunter2": }'),
            users_code, lambda: exec("raise SecretError('x')"),
            lambda: exec("raise FrameRestartRefused('a generator cannot go back to its start')")]
for failing in failures:
    try:
        failing()
    except Exception as error:
        crash_reporter.report_exception(error)
    wait_for_events(%d, 1, failures.index(failing) + 1)
""" % endpoint.port, {"QM_CRASHREPORTDSN": endpoint.dsn(1)})
    assert result.returncode == 0, result.stderr
    values = [event["exception"]["values"][-1] for _, event, _ in endpoint.events]
    raw = "".join(body for _, _, body in endpoint.events)
    for secret in ("my_secret_function", "hunter2", "SecretError", "users_code", str(tmp_path),
                   "my_secret_notes", "Expecting", "No such file", "/usr/lib/python3"):
        assert secret not in raw
    assert [value["type"] for value in values] == [
        "JSONDecodeError", "FileNotFoundError", "JSONDecodeError", "RuntimeError",
        values[4]["type"], "FrameRestartRefused"]
    assert values[4]["type"] != "SecretError"
    # Every other message leaves as a display name; equal messages get the same one.
    hidden = [value["value"] for value in values[:5]]
    assert all(DISPLAY_WORD.fullmatch(word) for word in hidden), hidden
    assert len(set(hidden)) == 5
    assert values[5]["value"] == "a generator cannot go back to its start"
    # The library's files are display names as well; only the module names stay.
    library = values[1]["stacktrace"]["frames"][-1]
    assert library["module"] == "pathlib" and library["abs_path"].endswith(".py")
    assert "pathlib" not in library["abs_path"]


@pytest.mark.parametrize("ending", ["the core's exit", "the interpreter's end"])
def test_queued_reports_are_sent_at_every_exit(tmp_path, endpoint, ending):
    exit_step = """
import pathlib
from tovarin.vessik.core.reload_core import Core
from tovarin.vessik.support.runtime_utils import exit_with_code

class Target:
    def log_data(self):
        return {"file": "app.py"}

core = Core(root=pathlib.Path.cwd(), target=Target())
""" if ending == "the core's exit" else ""
    result = run_program(tmp_path, FAILING_ENGINE_STEP + exit_step + """
import sentry_sdk
sending = sentry_sdk.Client.flush
def flush(self, *args, **kwargs):
    print("flushed", flush=True)
    return sending(self, *args, **kwargs)
sentry_sdk.Client.flush = flush
try:
    step(critical=False)
except GuardedFailure:
    pass
""" + ("exit_with_code(0)\n" if exit_step else ""),
        {"QM_CRASHREPORTDSN": endpoint.dsn(1), "QM_PRINTLOGO": "False", "HOME": str(tmp_path)})
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines().count("flushed") == 1
    assert [project for project, _, _ in endpoint.events] == ["1"]


def test_report_leaves_the_users_own_crash_reports_alone(tmp_path, endpoint):
    result = run_program(tmp_path, FAILING_ENGINE_STEP + f"""
import sentry_sdk
sentry_sdk.init({endpoint.dsn(2)!r}, default_integrations=False)
users_client = sentry_sdk.Hub.current.client
try:
    step(critical=False)
except GuardedFailure:
    pass
wait_for_events({endpoint.port}, 1, 1)
print(sentry_sdk.Hub.current.client is users_client, users_client.dsn == {endpoint.dsn(2)!r})
sentry_sdk.capture_message("from the program")
wait_for_events({endpoint.port}, 2, 1)
print("the program goes on")
""", {"QM_CRASHREPORTDSN": endpoint.dsn(1)})
    assert result.returncode == 0, result.stderr
    assert result.stdout == "True True\nthe program goes on\n"
    by_project = {project: event for project, event, _ in endpoint.events}
    assert sorted(by_project) == ["1", "2"]
    assert by_project["1"]["exception"]["values"][0]["type"] == "ValueError"
    assert by_project["2"]["message"] == "from the program"


@pytest.mark.parametrize("kind, sent", [
    ("unit", False), ("integr", False), ("e2e", False), ("cluster", True)])
def test_the_engines_own_test_runs_send_only_in_cluster_runs(tmp_path, endpoint, kind, sent):
    result = run_program(tmp_path, f"""
from tovarin.vessik.diagnostics import crash_reporter, test_switches
test_switches._set(test_kind={kind!r})
print(crash_reporter.report_message("a message"), crash_reporter.enable())
if {sent}:
    wait_for_events({endpoint.port}, 1, 1)
print(sys.modules.get("sentry_sdk") is not None)
""".replace("print(sys", "import sys\nprint(sys"), {"QM_CRASHREPORTDSN": endpoint.dsn(1)})
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"None None\n{sent}\n"
    assert [event["message"] for _, event, _ in endpoint.events] == (["a message"] if sent else [])


def test_a_failing_report_does_not_hide_the_failure(tmp_path):
    result = run_program(tmp_path, FAILING_ENGINE_STEP + """
from tovarin.vessik.diagnostics import test_switches
test_switches._set(log_to_console=True, debug_log=True)
try:
    step(critical=False)
except GuardedFailure as failure:
    print("raised again:", failure)
""", {"QM_CRASHREPORTDSN": "not an endpoint"})
    assert result.returncode == 0, result.stderr
    assert result.stdout == "raised again: could not read " + str(tmp_path / "app.py") + "\n"
    err = result.stderr
    assert ")The crash report failed\n" in err
    assert "BadDsn" in err
    assert err.index(")The crash report failed\n") < err.index(")Vessik Error\n")


def test_the_operations_keep_their_names_and_do_nothing_without_an_endpoint():
    for name in ("enable", "disable", "report_exception", "report_message"):
        operation = getattr(crash_reporter, name)
        assert operation.__name__ == name
        assert operation.__module__ == "tovarin.vessik.diagnostics.crash_reporter"
        assert operation.__doc__
        assert operation.__wrapped__
    assert crash_reporter.report_exception(ValueError("x")) is None
    assert crash_reporter.report_message("x") is None


def test_skip_in_tests_wraps_any_callable():
    def add(a, b=1):
        """Adds."""
        return a + b

    wrapped = crash_reporter.skip_in_tests(add)
    assert (wrapped.__name__, wrapped.__qualname__, wrapped.__doc__, wrapped.__module__) == (
        "add", add.__qualname__, "Adds.", __name__)
    assert wrapped(2, b=3) == 5
