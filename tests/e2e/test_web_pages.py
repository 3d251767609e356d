"""Web servers run under the engine: the page refresher next to the server's port, the page
script in the HTML it sends, and the page reloads after an edit, a template change and the
server's start (the browser's side is in tests/browser)."""

import gzip

import pytest

from .harness import write
from .web import (COMMENT, GREETING_PAGE, LONG_PAGE, NO_START_RELOAD, OFFSET, FLASK_STARTS,
                  Client, engine_state, flask_files, free_web_port, holding_port, log_time, page,
                  start_django, start_flask, wait_for_state, without_script)


def carries_the_script(answer, document):
    """The answer is the document with the page script in front of its head, and its length is
    the body's."""
    status, headers, body = answer
    assert status == 200 and headers["content-type"].startswith("text/html"), answer
    assert body.count(COMMENT) == 1 and body.index(COMMENT) < body.index(b"<head>"), body
    assert int(headers["content-length"]) == len(body)
    assert without_script(body) == document.encode()


@pytest.mark.parametrize("how", list(FLASK_STARTS))
def test_a_flask_page_carries_the_script_and_reloads_after_its_view_is_edited(start, project,
                                                                               how):
    port = free_web_port()
    program = start_flask(start, port, how, env=NO_START_RELOAD)
    program.assert_in_order([f"(Flask) Starting reload websocket server on port {port + OFFSET}",
                             "(Flask) Injecting page vessik"])
    carries_the_script(page(port), GREETING_PAGE)
    listener = Client(port + OFFSET)
    wait_for_state(port, lambda state: state["clients"] == 1)
    write(project / "app.py", flask_files(how)["app.py"].replace("Hello", "Bye"))
    assert listener.receive() == "reload"
    program.assert_in_order(['File modified "', "(Flask) Reloading page", "Hot reloaded file"])
    carries_the_script(page(port), GREETING_PAGE.replace("Hello", "Bye"))
    assert program.count("Reloading page") == 1


def start_server(framework, start, port, env=None):
    if framework == "Flask":
        return start_flask(start, port, env=env)
    return start_django(start, port, env=env)


@pytest.mark.parametrize("framework, delay", [("Flask", 1.0), ("Django", 2.0)])
def test_the_pages_reload_once_a_moment_after_the_server_starts(start, framework, delay):
    port = free_web_port()
    program = start_server(framework, start, port)
    wait_for_state(port, lambda state: state["page_reloads"] == 1 and state["pending"] == 0)
    started = log_time(program, f"({framework}) Starting reload websocket server")
    assert log_time(program, f"({framework}) Reloading page") - started >= delay
    assert engine_state(port)["page_reloads"] == 1


@pytest.mark.parametrize("framework, edited", [("Flask", "app.py"),
                                               ("Django", "templates/index.html")])
def test_without_page_reload_on_start_only_edits_reload_the_pages(start, project, framework,
                                                                  edited):
    port = free_web_port()
    program = start_server(framework, start, port, env=NO_START_RELOAD)
    # The server runs, and no page reload waits for its time: none will come.
    state = engine_state(port)
    assert (state["page_reloads"], state["pending"]) == (0, 0)
    write(project / edited, (project / edited).read_text().replace("Hello", "Bye"))
    wait_for_state(port, lambda state: state["page_reloads"] == 1)
    program.wait_for("Reloading page")  # the line may follow the state the test polled
    assert program.count("Reloading page") == 1


def test_a_taken_port_moves_the_page_refresher_one_port_up(start):
    port = free_web_port()
    with holding_port(port + OFFSET):
        program = start_flask(start, port, env=NO_START_RELOAD)
        program.assert_in_order([
            f"(Flask) Starting reload websocket server on port {port + OFFSET}",
            f"(Flask) Couldn't create page vessik on {port + OFFSET} port",
            f"(Flask) Starting reload websocket server on port {port + OFFSET + 1}",
            "(Flask) Injecting page vessik"])
        _, _, body = page(port)
        assert f'"127.0.0.1:{port + OFFSET + 1}"'.encode() in body
        listener = Client(port + OFFSET + 1)
        wait_for_state(port, lambda state: state["clients"] == 1)
        listener.close()


@pytest.mark.parametrize("apps", [["django.contrib.staticfiles"], []],
                         ids=["staticfiles runserver", "django runserver"])
def test_the_django_development_server_runs_in_the_engine_and_only_html_gets_the_script(start,
                                                                                        apps):
    port = free_web_port()
    program = start_django(start, port, apps=apps, env=NO_START_RELOAD)
    program.assert_in_order([f"(Django) Starting reload websocket server on port {port + OFFSET}",
                             "(Django) Injecting page vessik"])
    # Django's autoreloader would serve from a child process that the engine does not run.
    assert engine_state(port)["pid"] == program.process.pid
    assert program.count("Watching for file changes") == 0
    carries_the_script(page(port), GREETING_PAGE)
    carries_the_script(page(port, "/long"), LONG_PAGE)
    _, headers, body = page(port, "/long", {"Accept-Encoding": "gzip"})
    assert headers["content-encoding"] == "gzip" and int(headers["content-length"]) == len(body)
    assert gzip.decompress(body) == LONG_PAGE.encode()
    _, headers, body = page(port, "/json")
    assert body == b'{"html": "<head>"}' and headers["content-type"] == "application/json"
    assert "content-length" not in headers  # as Django sends it


@pytest.mark.parametrize("framework, template, path", [
    ("Flask", "templates/page.html", "/page"),  # without debug mode Jinja keeps its templates
    ("Django", "templates/index.html", "/"),  # without DEBUG the cached template loader does
])
def test_an_edited_template_is_shown_when_the_page_reloads(start, project, framework, template,
                                                          path):
    port = free_web_port()
    if framework == "Flask":
        program = start_flask(start, port, env=NO_START_RELOAD)
    else:
        program = start_django(start, port, env=NO_START_RELOAD, debug=False)
    assert b"Hello" in page(port, path)[2]
    listener = Client(port + OFFSET)
    wait_for_state(port, lambda state: state["clients"] == 1)
    write(project / template, GREETING_PAGE.replace("Hello", "Bye"))
    assert listener.receive() == "reload"
    program.assert_in_order(["Handling other source modify event", f"({framework}) Reloading page"])
    assert b"Bye" in page(port, path)[2]


# Frame reloading moves a running frame onto new code with a step of its own class; this run
# registers the class of a function's update in its place, so that editing a function stands in
# for a reload that moved a frame.
FRAME_STEP_CONFIG = """
from tovarin.vessik.config import BaseConfig
from tovarin.vessik.integrations.page_reload import register_frame_step_class
from tovarin.vessik.objects.value_kinds import FunctionNode

register_frame_step_class(FunctionNode.UpdateAction)


class Config(BaseConfig):
    pass
"""


def test_a_reload_that_moved_a_frame_reloads_no_page(start, project):
    port = free_web_port()
    program = start_flask(start, port, env=NO_START_RELOAD,
                          files={"tovarin_config.py": FRAME_STEP_CONFIG})
    listener = Client(port + OFFSET)
    wait_for_state(port, lambda state: state["clients"] == 1)
    text = flask_files()["app.py"]
    write(project / "app.py", text.replace("Hello", "Bye"))  # the view's function changes
    program.wait_for("Hot reloaded file")
    write(project / "app.py", text.replace("Hello", "Bye").replace("VERSION = 1", "VERSION = 2"))
    program.wait_for("Hot reloaded file", count=2)
    # Only the second reload sent a message: the page receives that one first.
    assert listener.receive() == "reload"
    assert program.count("(Flask) Reloading page") == 1
    program.assert_in_order(["Hot reloaded file", "(Flask) Reloading page", "Hot reloaded file"])
