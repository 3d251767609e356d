"""The Flask plug-in driven directly by the plug-in registry, with real Flask, werkzeug and
waitress: the page script in the responses of the views, the page refresher next to the server's
port, the servers' arguments, and the route guard. Each program runs in a fresh interpreter."""

import gzip
import json

from web_harness import COMMENT, run_program, without_script

DOCUMENT = b"<!doctype html><html><head><title>t</title></head><body>hi</body></html>"

REPORT_FLASK = """
import flask
for name in ("flask.app", "flask"):
    registry.on_module_loaded(sys.modules[name])
(plugin,) = registry.active_plugins
"""

VIEWS = """
app = flask.Flask("app")
DOCUMENT = @DOCUMENT@

@app.route("/")
def page():
    return DOCUMENT.decode()

@app.route("/ok")
def ok():
    return "OK"

@app.route("/json")
def json_view():
    return {"html": "<head>"}

@app.route("/tuple")
def pair():
    return DOCUMENT.decode(), 200

@app.route("/latin")
def latin():
    return flask.Response("<html><head></head><body>d\\xe9j\\xe0</body></html>".encode("latin-1"),
                          content_type="text/html; charset=iso-8859-1")

@app.route("/file")
def file():
    return flask.send_file(io.BytesIO(DOCUMENT), mimetype="text/html")

@app.route("/stream")
def stream():
    return flask.Response(iter([DOCUMENT]), mimetype="text/html")

@app.route("/gzip")
def zipped():
    return flask.Response(gzip.compress(DOCUMENT), mimetype="text/html",
                          headers={"Content-Encoding": "gzip"})

@app.route("/broken")
def broken():
    return flask.Response(b"<html><head>\\xff</head></html>", mimetype="text/html")
"""


def responses(start):
    """A program that starts the views' server and reports every path's answer."""
    return [REPORT_FLASK, VIEWS.replace("@DOCUMENT@", repr(DOCUMENT)), """
        port = free_web_port()
        START
        wait_until(lambda: accepting(port))
        answers = {}
        for path in ("/", "/ok", "/json", "/tuple", "/latin", "/file", "/stream", "/gzip",
                     "/broken"):
            status, headers, body = get(f"http://127.0.0.1:{port}" + path)
            answers[path] = [status, headers.get("content-length"), body.decode("latin-1")]
        for thread in page_reload_threads():
            thread.join()
        page = Client(port + 4512)
        registry.after_reload_actions("app.py", [])  # a module was reloaded
        reload_message = page.receive()
        registry.on_other_file_modified("templates/index.html")
        template_message = page.receive()
        report([port, answers, messages.texts(), test_hooks.page_reload_count,
                [reload_message, template_message], core.watched])
        os._exit(0)
    """.replace("START", start)]


def check_views(answers):
    for path, (status, length, text) in answers.items():
        body = text.encode("latin-1")
        assert status == 200, path
        assert length == (None if path == "/stream" else str(len(body))), path
        if path in ("/", "/latin"):
            assert body.count(COMMENT) == 1, path
            assert body.index(COMMENT) < body.index(b"<head>"), path
        else:
            assert COMMENT not in body, path
    assert without_script(answers["/"][2].encode("latin-1")) == DOCUMENT
    assert "d\xe9j\xe0" in answers["/latin"][2]
    assert answers["/ok"][2] == "OK"
    assert json.loads(answers["/json"][2]) == {"html": "<head>"}
    assert answers["/tuple"][2].encode("latin-1") == DOCUMENT
    assert answers["/file"][2].encode("latin-1") == DOCUMENT
    assert answers["/stream"][2].encode("latin-1") == DOCUMENT
    assert gzip.decompress(answers["/gzip"][2].encode("latin-1")) == DOCUMENT
    assert answers["/broken"][2].encode("latin-1") == b"<html><head>\xff</head></html>"


def test_pages_of_a_werkzeug_server_get_the_script_and_reload():
    port, answers, texts, page_reloads, pushed, watched = run_program(*responses(
        # debug mode asks for werkzeug's reloader, which cannot run in a thread: it is switched off
        'in_thread(__import__("werkzeug.serving").serving.run_simple, "127.0.0.1", port, app, '
        'use_reloader=True)'))
    check_views(answers)
    assert f"(Flask) Starting reload websocket server on port {port + 4512}" in texts
    assert texts.count("(Flask) Injecting page vessik") == 1
    assert texts.count("(Flask) Reloading page") == 3  # on start, after a reload, for a template
    assert page_reloads == 3 and pushed == ["reload", "reload"]
    assert watched == ["**/*.html"]


def test_pages_of_a_waitress_server_get_the_script():
    port, answers, texts, page_reloads, pushed, _ = run_program(*responses(
        'in_thread(__import__("waitress").serve, app, port=str(port), _quiet=True)'),
        env={"QM_PAGERELOADONSTART": "False"})
    check_views(answers)
    assert f"(Flask) Starting reload websocket server on port {port + 4512}" in texts
    assert page_reloads == 2 and pushed == ["reload", "reload"]


SERVER_CALLS = """
calls = []

def fake(name):
    def server(*args, **kwargs):
        calls.append([name, [a if isinstance(a, (int, str, bool)) else "app" for a in args],
                      {k: v for k, v in kwargs.items() if k != "app"}])
    return server

import werkzeug.serving, waitress
werkzeug.serving.run_simple = fake("run_simple")
waitress.serve = fake("serve")
import flask
import flask.cli
flask.cli.run_simple = werkzeug.serving.run_simple  # as `flask run` bound it
@REPORT@
app = flask.Flask("app")
ports = []
dispatchers = []

def start(server, *args, **kwargs):
    getattr(server[0], server[1])(*args, **kwargs)
    ports.append(plugin.page_refresher.port if plugin.page_refresher else None)
    dispatchers.append(repr(flask.app.Flask.dispatch_request))

web = [free_web_port() for _ in range(5)]
start((werkzeug.serving, "run_simple"), "127.0.0.1", web[0], app)
start((werkzeug.serving, "run_simple"), "127.0.0.1", web[1], app, True)
start((flask.cli, "run_simple"), "127.0.0.1", port=str(web[2]), application=app)
start((waitress, "serve"), app, port=str(web[3]))
start((waitress, "serve"), app, listen=f"127.0.0.1:{web[4]} [::1]:{web[1]}")
start((waitress, "serve"), app)
start((werkzeug.serving, "run_simple"), "127.0.0.1", 65000, app)
plugin.page_refresher = None
start((werkzeug.serving, "run_simple"), "127.0.0.1")  # no port: the server runs all the same
report([web, ports, calls, messages.texts(), len(set(dispatchers)), page_reload_threads(),
        flask.cli.run_simple is werkzeug.serving.run_simple])
os._exit(0)
"""


def test_the_server_wrappers_find_the_port_and_always_run_the_server():
    web, ports, calls, texts, dispatchers, reload_threads, cli_patched = run_program(
        SERVER_CALLS.replace("@REPORT@", REPORT_FLASK), env={"QM_PAGERELOADONSTART": "False"})
    assert ports[:5] == [port + 4512 for port in web]
    assert ports[5] >= 8080 + 4512  # waitress's default port
    assert 0 < ports[6] <= 65535 and ports[7] is None
    assert [call[0] for call in calls] == ["run_simple"] * 3 + ["serve"] * 3 + ["run_simple"] * 2
    assert calls[0] == ["run_simple", ["127.0.0.1", web[0], "app"], {"use_reloader": False}]
    assert calls[1] == ["run_simple", ["127.0.0.1", web[1], "app", False], {}]
    assert calls[3] == ["serve", ["app"], {"port": str(web[3])}]
    assert calls[7] == ["run_simple", ["127.0.0.1"], {"use_reloader": False}]
    assert "(Flask) Starting the server without page reloads" in texts
    assert texts.count("(Flask) Injecting page vessik") == 1
    assert dispatchers == 1  # the response wrapper is installed once
    assert reload_threads == [] and cli_patched


def test_a_program_without_waitress_gets_run_simple_wrapped_only():
    wrapped, texts = run_program("""
        sys.modules["waitress"] = None  # not installed
        import flask
        import werkzeug.serving
        original = werkzeug.serving.run_simple
        registry.on_module_loaded(sys.modules["flask.app"])
        report([werkzeug.serving.run_simple is not original, messages.texts()])
    """)
    assert wrapped and texts == ["(Flask) Creating plugin"]


def test_the_route_guard_registers_no_route_and_puts_route_back():
    inside, after = run_program(REPORT_FLASK, """
        from flask.scaffold import Scaffold
        app = flask.Flask("app")
        states = []

        def view():
            return "x"

        with plugin.reload_guard("a", "b") as pair:
            states.append([pair, app.route("/late")(view) is view, "route" in vars(flask.Flask)])
        try:
            with plugin.reload_guard(1, 2):
                raise KeyError("inside")
        except KeyError:
            pass
        app.route("/now")(view)
        states.append(["route" in vars(flask.Flask), flask.Flask.route is Scaffold.route,
                       sorted(rule.rule for rule in app.url_map.iter_rules())])
        report(states)
    """)
    assert inside == [["a", "b"], True, True]
    assert after == [False, True, ["/now", "/static/<path:filename>"]]


def test_other_flask_modules_patch_nothing():
    assert run_program("""
        import flask, werkzeug.serving
        original = werkzeug.serving.run_simple
        registry.on_module_loaded(sys.modules["flask"])
        registry.on_module_loaded(sys.modules["flask.json"])
        report(werkzeug.serving.run_simple is original)
    """) is True


def test_a_template_change_reloads_the_pages_also_when_the_templates_cannot_be_forgotten():
    texts, message = run_program(REPORT_FLASK, """
        app = flask.Flask("app")
        app.route("/")(lambda: flask.render_template_string("<html><head></head></html>"))
        port = free_web_port()
        in_thread(__import__("werkzeug.serving").serving.run_simple, "127.0.0.1", port, app)
        wait_until(lambda: accepting(port))
        get(f"http://127.0.0.1:{port}/")
        app.jinja_env.cache = object()  # nothing that can be emptied
        page = Client(port + 4512)
        wait_until(lambda: plugin.page_refresher.server.client_count == 1)
        registry.on_other_file_modified("templates/index.html")
        report([messages.texts(), page.receive()])
        os._exit(0)
    """, env={"QM_PAGERELOADONSTART": "False"})
    assert texts[-3] == "Vessik Error" and texts[-1] == "(Flask) Reloading page"
    assert message == "reload"
