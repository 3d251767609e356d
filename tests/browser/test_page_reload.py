"""Pages in headless Chromium reload themselves while their server runs under the engine: the
page gets the script, connects to the page refresher, and after an edit of the view (or of a
template) it loads again and shows the new text."""

import pytest

from e2e.harness import write
from e2e.web import (COMMENT, FLASK_STARTS, NO_START_RELOAD, flask_files, free_web_port,
                     start_django, start_flask, wait_for_state)

from .pages import wait_for


def greeting(browser):
    return browser.find_element("id", "greeting").text


def reloads_with(browser, port, url, edit, new_text):
    """The page at the url carries the script and connects; after the edit it is loaded again
    (the marker set on the old page is gone) and shows the new text."""
    browser.get(url)
    assert COMMENT.decode() in browser.page_source
    assert greeting(browser) == "Hello"
    wait_for_state(port, lambda state: state["clients"] == 1)
    browser.execute_script("window.tovarinMarker = 1;")
    edit()
    assert wait_for(lambda: browser.execute_script("return window.tovarinMarker === undefined;"))
    assert wait_for(lambda: greeting(browser) == new_text)


@pytest.mark.parametrize("how", list(FLASK_STARTS))
def test_a_flask_page_reloads_with_its_edited_view(browser, start, project, how):
    port = free_web_port()
    program = start_flask(start, port, how, env=NO_START_RELOAD)
    edited = flask_files(how)["app.py"].replace("Hello", "Bye")
    reloads_with(browser, port, f"http://127.0.0.1:{port}/",
                 lambda: write(project / "app.py", edited), "Bye")
    program.assert_in_order(["(Flask) Reloading page", "Hot reloaded file"])


def test_a_page_whose_address_holds_a_fragment_reloads_too(browser, start, project):
    port = free_web_port()
    start_flask(start, port, env=NO_START_RELOAD)
    edited = flask_files()["app.py"].replace("Hello", "Bye")
    reloads_with(browser, port, f"http://127.0.0.1:{port}/#greeting",
                 lambda: write(project / "app.py", edited), "Bye")
    assert browser.current_url.endswith("/#greeting")


def test_a_django_page_reloads_with_its_edited_template(browser, start, project):
    port = free_web_port()
    program = start_django(start, port, env=NO_START_RELOAD)
    template = project / "templates" / "index.html"
    reloads_with(browser, port, f"http://127.0.0.1:{port}/",
                 lambda: write(template, template.read_text().replace("Hello", "Bye")), "Bye")
    program.assert_in_order(["Handling other source modify event", "(Django) Reloading page"])
