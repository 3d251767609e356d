"""The page refresher: its script, where the script goes in a page, the websocket server it runs
(reloads sent to every page, a taken port, loopback only) and the server's hardening."""

import pathlib
import random
import socket
import threading
import time

import pytest

from tovarin.vessik.diagnostics.log import logger
from tovarin.vessik.diagnostics.test_hooks import test_hooks
from tovarin.vessik.integrations import page_refresher as pr
from tovarin.vessik.integrations.page_refresher import PageRefresher
from web_harness import wait_until
from ws_client import Client, Closed, Refused, closed_by_server

TESTS_DIR = pathlib.Path(__file__).parent


@pytest.fixture
def refresher():
    started = PageRefresher("127.0.0.1", 0, logger.child("Web"))
    started.start()
    return started


def messages(records):
    return [record.getMessage() for record in records]


def test_the_script_template_and_the_filled_script(refresher):
    template = pr.RELOAD_SCRIPT
    assert template.startswith("\n<!--{info}-->\n<script") and template.endswith("</script>\n")
    for placeholder in ("{info}", "{address}", "{port}"):
        assert template.count(placeholder) == 1
    assert refresher.script.startswith("\n<!--Tovarin page vessik-->\n")
    assert f'"127.0.0.1:{refresher.port}"' in refresher.script
    assert "setInterval(checkConnection, 500)" in refresher.script
    assert PageRefresher.info == "Tovarin page vessik"
    assert pr.__all__ == ["PageRefresher"]


DOCUMENT = "<!DOCTYPE html>\n<html lang=\"en\">\n<head><title>t</title></head><body>x</body></html>"

# html -> the text that the script goes in front of, or None when the text stays as it is.
INSERTIONS = {
    "head tag": ("<html><head><title>x</title></head></html>", "<head><title>"),
    "first of two head tags": ("<head>a</head><head>b</head>", "<head>a</head><head>b"),
    "head tag in upper case with attributes": ("<HTML><HEAD lang=en>x</HEAD>", "<HEAD lang=en>"),
    "doctype and html before the head": (DOCUMENT, "<head><title>t</title>"),
    "html tag without a head": ("<html lang=en><body>x</body></html>", "<body>x"),
    "doctype only": ("<!doctype html><p>x</p>", "<p>x</p>"),
    "a header element is no head": ("<header>menu</header>", None),
    "plain text": ("OK", None),
    "a fragment": ("<div class=row>fragment</div>", None),
    "json": ('{"items": ["<b>bold</b>"]}', None),
    "empty": ("", None),
}


@pytest.mark.parametrize("html, before", INSERTIONS.values(), ids=INSERTIONS.keys())
def test_where_the_script_goes(refresher, html, before):
    result = refresher.inject_script(html)
    if before is None:
        assert result == html
        return
    at = html.index(before)
    assert result == html[:at] + refresher.script + html[at:]


def test_text_around_the_script_is_kept_exactly(refresher):
    html = "<head>\udce9 déjà vu \U0001F600</head>"  # a lone surrogate from an undecodable byte
    assert refresher.inject_script(html) == refresher.script + html


def test_a_refresher_that_was_never_started_changes_nothing():
    idle = PageRefresher("127.0.0.1", 0, logger.child("Web"))
    assert idle.server is None and idle.script == ""
    assert idle.inject_script(DOCUMENT) == DOCUMENT
    with pytest.raises(RuntimeError, match="not been started"):
        idle.reload()


def test_a_taken_port_raises_and_leaves_the_refresher_unstarted(log_records):
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    port = holder.getsockname()[1]
    try:
        refresher = PageRefresher("127.0.0.1", port, logger.child("Web"))
        with pytest.raises(OSError):
            refresher.start()
        assert refresher.server is None and refresher.script == ""
        assert f"(Web) Starting reload websocket server on port {port}" in messages(log_records)
    finally:
        holder.close()


@pytest.mark.parametrize("host", ["0.0.0.0", "192.0.2.1", "localhost"])
def test_the_server_listens_on_a_loopback_address_only(host):
    with pytest.raises(ValueError, match="loopback"):
        PageRefresher(host, 0, logger.child("Web")).start()


def test_reload_tells_every_page(refresher, log_records):
    pages = [Client(refresher.port) for _ in range(3)]
    wait_until(lambda: refresher.server.client_count == 3)
    before = test_hooks.page_reload_count
    refresher.reload()
    assert [page.receive() for page in pages] == ["reload"] * 3
    assert test_hooks.page_reload_count == before + 1
    assert "(Web) Reloading page" in messages(log_records)
    for page in pages:
        page.close()


# A page served from this machine, whatever its port and scheme, and a client that is no page.
LOOPBACK_ORIGINS = [None, "http://localhost:5000", "http://LocalHost", "https://127.0.0.1:8443",
                    "http://127.3.4.5:80", "http://[::1]:8000"]
# Pages of other sites, and origins that name no host of this machine.
FOREIGN_ORIGINS = ["http://example.com", "https://localhost.example.com", "http://127.0.0.1.nip.io",
                   "http://[::2]:8000", "http://10.0.0.1:5000", "null", "file://", "localhost",
                   "http://localhost:5000/page", "http://localhost:x"]


@pytest.mark.parametrize("origin", LOOPBACK_ORIGINS)
def test_a_page_of_this_machine_connects(refresher, origin):
    page = Client(refresher.port, origin=origin)
    wait_until(lambda: refresher.server.client_count == 1)
    refresher.reload()
    assert page.receive() == "reload"
    page.close()


@pytest.mark.parametrize("origin", FOREIGN_ORIGINS)
def test_a_page_of_another_site_is_refused(refresher, origin):
    with pytest.raises(Refused) as refused:
        Client(refresher.port, origin=origin)
    assert refused.value.status.startswith("HTTP/1.1 403") and refused.value.closed
    # The server goes on serving the pages it accepts.
    page = Client(refresher.port, origin=f"http://127.0.0.1:{refresher.port}")
    wait_until(lambda: refresher.server.client_count == 1)
    refresher.reload()
    assert page.receive() == "reload"
    page.close()


def test_each_delayed_reload_sends_its_own_message(refresher):
    page = Client(refresher.port)
    wait_until(lambda: refresher.server.client_count == 1)
    started = time.monotonic()
    refresher.reload_later(0.2)
    refresher.reload_later(0.2)
    assert page.receive() == "reload" and page.receive() == "reload"
    assert time.monotonic() - started >= 0.2
    assert page.receive(timeout=0.3) is None


def listening_addresses(port):
    """The local addresses of the listening TCP sockets on the port (IPv4 and IPv6)."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as lines:
            next(lines)
            for line in lines:
                local, state = line.split()[1], line.split()[3]
                address, _, hex_port = local.partition(":")
                if state == "0A" and int(hex_port, 16) == port:
                    found.append(address)
    return found


def test_the_server_survives_clients_that_come_and_go_and_misbehave(refresher):
    """200 clients connect and go at random while four threads broadcast; clients that send a
    10 MB frame or garbage are dropped; the server goes on serving, on 127.0.0.1 only."""
    port = refresher.port
    stop = threading.Event()
    failures = []

    def broadcast():
        while not stop.is_set():
            refresher.server.send_message_to_all("reload")
            time.sleep(0.001)

    def come_and_go(seed):
        chance = random.Random(seed)
        try:
            for _ in range(25):
                page = Client(port)
                if chance.random() < 0.5:
                    try:
                        page.receive(timeout=5)
                    except Closed:
                        pass
                if chance.random() < 0.5:
                    page.send(b"", 0x8)  # a close frame
                page.close()
        except Exception as error:  # noqa: BLE001 - reported by the test
            failures.append(error)

    broadcasters = [threading.Thread(target=broadcast, daemon=True) for _ in range(4)]
    visitors = [threading.Thread(target=come_and_go, args=(seed,), daemon=True)
                for seed in range(8)]
    for thread in broadcasters + visitors:
        thread.start()
    try:
        big = Client(port)
        try:
            big.send(b"x" * (10 * 1024 * 1024))
        except OSError:
            pass  # the server may close while the frame is still being sent
        assert big.closed_by_server()
        big.close()
        for garbage in (random.Random(7).randbytes(4096),
                        b"GET /not-a-websocket HTTP/1.1\r\nHost: x\r\n\r\n"):
            raw = socket.create_connection(("127.0.0.1", port))
            raw.sendall(garbage)
            assert closed_by_server(raw)
            raw.close()
        for thread in visitors:
            thread.join()
    finally:
        stop.set()
        for thread in broadcasters:
            thread.join()
    assert not failures, failures
    wait_until(lambda: refresher.server.client_count == 0)

    page = Client(port)
    wait_until(lambda: refresher.server.client_count == 1)
    refresher.reload()
    assert page.receive() == "reload"
    assert listening_addresses(port) == ["0100007F"]


def test_the_program_ends_normally_while_the_server_serves(run_python):
    """The server's thread neither keeps the process alive nor trips over the interpreter's
    finalisation: pages stay connected and broadcasts go on until the program ends (and a forked
    child ends normally too)."""
    result = run_python("""
        import os, sys, threading
        sys.path.insert(0, %r)
        from ws_client import Client
        from tovarin.vessik.diagnostics.log import logger
        from tovarin.vessik.integrations.page_refresher import PageRefresher

        refresher = PageRefresher("127.0.0.1", 0, logger.child("Web"))
        refresher.start()
        pages = [Client(refresher.port) for _ in range(20)]
        refresher.reload()
        assert pages[0].receive() == "reload"

        def broadcast():
            while True:
                refresher.server.send_message_to_all("reload")

        threading.Thread(target=broadcast, daemon=True).start()
        child = os.fork()
        if child == 0:
            sys.exit(0)  # a forked child has no server thread of its own to stop
        print("child", os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]))
        print("ending")
    """ % str(TESTS_DIR), timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["child", "0", "ending"]


def test_a_delayed_reload_ends_without_reloading_when_the_program_exits(run_python):
    # Its delay would last two minutes, longer than the interpreter may take to end.
    result = run_python("""
        from tovarin.vessik.diagnostics.log import logger
        from tovarin.vessik.integrations.page_refresher import PageRefresher
        refresher = PageRefresher("127.0.0.1", 0, logger.child("Web"))
        refresher.start()
        refresher.reload = lambda: print("reloaded", flush=True)
        refresher.reload_later(120)
        print("done", flush=True)
        """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["done"]
