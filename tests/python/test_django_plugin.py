"""The Django plug-in driven directly by the plug-in registry, with real Django: the development
server of a small SQLite project runs without its autoreloader, with a page refresher next to
its port, and its HTML responses carry the page script with a correct length while other
responses stay as they were. Each program runs in a fresh interpreter."""

import gzip
import json
import textwrap

import pytest

from web_harness import COMMENT, django_settings, run_program, without_script

DOCUMENT = ("<!DOCTYPE html><html><head><title>t</title></head><body>"
            + "hello " * 60 + "</body></html>")

URLS = """
from django.http import HttpResponse, JsonResponse, StreamingHttpResponse
from django.shortcuts import render
from django.urls import path

DOCUMENT = {document!r}

urlpatterns = [
    path("", lambda request: HttpResponse(DOCUMENT)),
    path("ok", lambda request: HttpResponse("OK")),
    path("json", lambda request: JsonResponse({{"html": "<head>"}})),
    path("stream", lambda request: StreamingHttpResponse(iter([DOCUMENT]),
                                                         content_type="text/html")),
    path("latin", lambda request: HttpResponse(
        "<html><head></head><body>d\\xe9j\\xe0</body></html>".encode("latin-1"),
        content_type="text/html; charset=iso-8859-1")),
    path("template", lambda request: render(request, "index.html", {{"name": "page"}})),
]
"""

# What the engine's wrapped import does: every module an import statement yields is reported.
REPORTING_IMPORTS = """
original_import = builtins.__import__

def reporting_import(name, globals=None, locals=None, fromlist=(), level=0):
    module = original_import(name, globals, locals, fromlist, level)
    registry.on_module_loaded(module)
    return module

builtins.__import__ = reporting_import
"""

SERVE = """
port = free_web_port()
import django
from django.core import management
registry.on_module_loaded(django)
registry.on_module_loaded(management)
django.setup()
in_thread(management.call_command, "runserver", f"127.0.0.1:{port}", use_reloader=True)
wait_until(lambda: accepting(port))
answers = {}
for path in ("", "ok", "json", "stream", "latin", "template", "gzip"):
    headers = {"Accept-Encoding": "gzip"} if path == "gzip" else {}
    status, response_headers, body = get(f"http://127.0.0.1:{port}/" + path.replace("gzip", ""),
                                         headers)
    answers[path] = [status, response_headers.get("content-length"),
                     response_headers.get("content-encoding"), body.decode("latin-1")]
(plugin,) = registry.active_plugins
for thread in page_reload_threads():
    thread.join()
page = Client(port + 4512)
registry.on_other_file_modified(os.path.join(os.getcwd(), "templates", "index.html"))
template_message = page.receive()
registry.after_reload_actions("urls.py", [])
report([port, plugin.server_port, answers, messages.texts(), test_hooks.page_reload_count,
        [template_message, page.receive()], core.watched])
os._exit(0)
"""


@pytest.fixture
def project(tmp_path):
    def make(apps):
        (tmp_path / "templates").mkdir(exist_ok=True)
        (tmp_path / "templates" / "index.html").write_text(
            "<html><head></head><body>{{ name }}</body></html>")
        (tmp_path / "settings.py").write_text(django_settings(apps))
        (tmp_path / "urls.py").write_text(textwrap.dedent(URLS).format(document=DOCUMENT))
        return tmp_path
    return make


def run_in(root, *parts):
    return run_program(*parts, cwd=str(root), env={"DJANGO_SETTINGS_MODULE": "settings"})


@pytest.mark.parametrize("apps, parts", [
    # staticfiles' runserver imports the command module with an import statement
    (["django.contrib.staticfiles"], (REPORTING_IMPORTS, SERVE)),
    # Django's own runserver arrives through its command loader alone
    ([], (SERVE,)),
], ids=["staticfiles runserver", "django runserver"])
def test_the_development_server_serves_pages_with_the_script(project, apps, parts):
    port, server_port, answers, texts, page_reloads, pushed, watched = run_in(project(apps),
                                                                              *parts)
    assert server_port == port
    assert f"(Django) Starting reload websocket server on port {port + 4512}" in texts
    assert texts.count("(Django) Injecting page vessik") == 1
    for path, (status, length, encoding, text) in answers.items():
        body = text.encode("latin-1")
        assert status == 200, path
        if path in ("", "latin", "template"):
            assert body.count(COMMENT) == 1 and body.index(COMMENT) < body.index(b"<head>"), path
            assert length == str(len(body)), path
        else:
            assert COMMENT not in body, path
            assert length in (None, str(len(body))), path
    assert without_script(answers[""][3].encode("latin-1")) == DOCUMENT.encode()
    assert "d\xe9j\xe0" in answers["latin"][3]
    assert answers["ok"][3] == "OK" and json.loads(answers["json"][3]) == {"html": "<head>"}
    assert answers["stream"][3] == DOCUMENT
    assert answers["gzip"][2] == "gzip"
    assert gzip.decompress(answers["gzip"][3].encode("latin-1")) == DOCUMENT.encode()
    assert page_reloads == 3 and pushed == ["reload", "reload"]
    assert watched == ["**/*.html"]


COMMAND = """
import django
from django.core.management.commands import runserver

calls = []

def previous(name):
    def recorded(command, *args, **options):
        calls.append([name, options])
        return name
    return recorded

runserver.Command.handle = previous("handle")
runserver.Command.get_handler = previous("get_handler")
registry.on_module_loaded(django)
registry.on_module_loaded(runserver)
registry.on_module_loaded(runserver)  # reported again: patched once
(plugin,) = registry.active_plugins
command = runserver.Command()
ports = []
for addrport in ["127.0.0.1:8000", "[::1]:8001", "8002", None, "", "0.0.0.0:abc"]:
    runserver.Command.default_port = "8003"  # read when the command runs
    result = command.handle(addrport=addrport, use_reloader=True, use_ipv6=False)
    ports.append([result, plugin.server_port])
web = free_web_port()
command.handle(addrport=f"127.0.0.1:{web}")
handler = command.get_handler(use_static_handler=False)
refresher_port = plugin.page_refresher.port
plugin.server_port = None
plugin.page_refresher = None
command.get_handler()  # no port: the server runs without page reloads
report([ports, calls, handler, web, refresher_port, plugin.page_refresher, messages.texts(),
        len(page_reload_threads())])
os._exit(0)  # the pending page reload need not happen
"""


def test_the_runserver_command_records_its_port_and_loses_its_autoreloader(project):
    ports, calls, handler, web, refresher_port, refresher, texts, threads = run_in(
        project([]), COMMAND)
    assert ports == [["handle", 8000], ["handle", 8001], ["handle", 8002], ["handle", 8003],
                     ["handle", 8003], ["handle", None]]
    assert all(options["use_reloader"] is False for name, options in calls if name == "handle")
    assert calls[-2] == ["get_handler", {"use_static_handler": False}]
    assert handler == "get_handler" and refresher_port == web + 4512 and refresher is None
    assert calls[-1] == ["get_handler", {}]
    assert "(Django) No server port: starting the server without page reloads" in texts
    assert threads == 1  # the reload two seconds after the refresher started


def test_other_django_modules_patch_nothing(project):
    (patched,) = run_in(project([]), """
        import django, django.db
        from django.core.management.commands import runserver
        handle = runserver.Command.handle
        registry.on_module_loaded(django)
        registry.on_module_loaded(django.db)
        report([runserver.Command.handle is not handle])
    """)
    assert patched is False
