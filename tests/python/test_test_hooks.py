"""The test hooks: counters, records and listeners, the injected failures, the pause, and the
start of the local test server and of the debugger attachment."""

import json
import socket
import threading

import pytest

from tovarin.vessik.diagnostics import test_hooks as hooks_module
from tovarin.vessik.diagnostics.test_hooks import TestHooks as Hooks
from tovarin.vessik.diagnostics.test_hooks import test_hooks as the_hooks


@pytest.fixture
def hooks():
    """A TestHooks of the test's own, with fresh class-level state."""
    saved = {name: Hooks.__dict__[name] for name in
             ("reload_count", "page_reload_count", "reload_listeners", "records")}
    Hooks.reload_listeners = []
    Hooks.records = type(saved["records"])(list)
    yield Hooks()
    for name, value in saved.items():
        setattr(Hooks, name, value)


def test_module_shape():
    assert hooks_module.__all__ == ["TestKind", "test_hooks"]
    from tovarin.vessik.diagnostics.debug_switches import TestKind
    assert hooks_module.TestKind is TestKind
    assert isinstance(the_hooks, Hooks)
    assert hooks_module.peekhold_server is None
    assert (Hooks.reload_count, Hooks.page_reload_count) == (0, 0)
    assert Hooks.raise_processing_errors is False


def test_with_the_switches_off_only_the_counters_move(hooks):
    hooks.on_start()
    hooks.on_reload()
    hooks.on_reload()
    hooks.on_page_reload()
    hooks.pause()
    hooks.start()
    assert (hooks.reload_count, hooks.page_reload_count) == (2, 1)
    assert hooks_module.peekhold_server is None


def test_listeners_run_in_order_once_per_reload_and_a_failing_one_stops_the_rest(hooks):
    calls = []
    hooks.reload_listeners.extend([lambda: calls.append("first"), lambda: calls.append("second")])
    hooks.on_reload()
    hooks.on_reload()
    assert calls == ["first", "second", "first", "second"]

    def failing():
        raise LookupError("listener failed")

    hooks.reload_listeners.insert(1, failing)
    with pytest.raises(LookupError):
        hooks.on_reload()
    assert calls[-1] == "first" and len(calls) == 5
    assert hooks.reload_count == 3


def test_records_keep_values_in_call_order(hooks):
    hooks.record("cache", 1)
    hooks.record("cache", "two")
    hooks.record(("any", "key"), None)
    assert hooks.records["cache"] == [1, "two"]
    assert hooks.records[("any", "key")] == [None]
    assert hooks.records["never recorded"] == []
    assert "never recorded" in hooks.records


def test_send_test_report_sends_nothing_outside_a_report(hooks):
    assert hooks.send_test_report() is None


INJECTED = """
import time
from tovarin.vessik.diagnostics import test_switches
from tovarin.vessik.diagnostics.test_hooks import test_hooks
test_switches._set(fail_startup=True, fail_reload=True, full_reload_pause=2.5)
test_hooks.reload_listeners.append(lambda: print("listener"))
for hook in (test_hooks.on_start, test_hooks.on_reload):
    try:
        hook()
    except RuntimeError as error:
        print(type(error).__name__, error)
print(test_hooks.reload_count)
slept = []
time.sleep = slept.append
test_hooks.pause()
print(slept)
"""


def test_injected_failures_and_the_pause(run_python):
    result = run_python(INJECTED)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "RuntimeError Startup error", "RuntimeError Reload error", "1", "[2.5]"]


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_start_runs_the_test_server_on_the_loopback_interface(run_python):
    port = free_port()
    result = run_python(f"""
        import json, socket
        from tovarin.vessik.diagnostics import test_hooks as module, test_switches
        test_switches._set(start_peekhold=True, peekhold_port={port}, peekhold_timeout=7.5,
                           log_to_console=True, debug_log=True)
        module.test_hooks.on_reload()
        module.test_hooks.record("cache", ("key", 1))
        module.test_hooks.start()
        server = module.peekhold_server
        print(server.project_root, server.port, server.timeout, server.address)

        def ask(request):
            with socket.create_connection(("127.0.0.1", {port})) as connection:
                connection.sendall(request)
                return connection.makefile().readline()

        print(ask(b"state\\n"), end="")
        print(ask(b"exec print('no')\\n"), end="")
        print(ask(b"state\\n"), end="")
    """)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == f"None {port} 7.5 ('127.0.0.1', {port})"
    state = {"reload_count": 1, "page_reload_count": 0, "records": {"cache": ["('key', 1)"]}}
    assert [json.loads(line) for line in lines[1:]] == [
        state, {"error": "unknown request"}, state]
    assert ")Starting Peekhold\n" in result.stderr


def test_attaching_the_debugger_needs_its_port(run_python):
    result = run_python("""
        from tovarin.vessik.diagnostics import test_hooks as module, test_switches
        test_switches._set(start_peekhold=True, attach_debugger=True)
        try:
            module.test_hooks.start()
        except AssertionError:
            print("assertion", module.peekhold_server.address[0])
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "assertion 127.0.0.1\n"


def test_start_attaches_the_debugger_to_the_ide_on_the_loopback_interface(run_python):
    # A minimal IDE: it accepts the debugger's connection and tells it to run.
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    accepted = []

    def ide():
        connection, address = listener.accept()
        accepted.append(address[0])
        connection.sendall(b"501\t1\t1.1\tUNIX\tID\n101\t3\t\n")
        connection.makefile("rb").read()
        connection.close()

    thread = threading.Thread(target=ide, daemon=True)
    thread.start()
    try:
        result = run_python(f"""
            import sys
            from tovarin.vessik.diagnostics import test_hooks as module, test_switches
            test_switches._set(attach_debugger=True, debugger_port={port})
            module.test_hooks.start()
            import pydevd
            debugger = pydevd.get_global_debugger()
            print(debugger is not None, debugger._set_breakpoints_with_id,
                  module.peekhold_server is None)
        """)
    finally:
        listener.close()
    assert result.returncode == 0, result.stderr
    assert result.stdout == "True False True\n"
    assert accepted == ["127.0.0.1"]
