"""Pages in headless Chromium reload themselves: a Flask and a Django development server run with
the plug-in registry, the page gets the script, connects to the page refresher, and a reload of a
module (or an edited template) makes it load again, with the new text."""

import json

from .pages import get, wait_for
from web_harness import free_web_port

# The program's view changes its text and then reports a module reload, as the core does after
# an edit of the view's file.
FLASK_PROGRAM = """
import sys
sys.path.insert(0, @PYTHON_TESTS@)
from web_harness import Core

core = Core()
registry = core.plugin_registry
import flask
registry.on_module_loaded(sys.modules["flask.app"])
(plugin,) = registry.active_plugins
app = flask.Flask("app")
greeting = ["Hello"]

@app.route("/")
def index():
    return ("<!doctype html><html><head><title>t</title></head>"
            f"<body><p id=greeting>{greeting[0]}</p></body></html>")

@app.route("/clients")
def clients():
    return {"clients": plugin.page_refresher.server.client_count}

@app.route("/edit")
def edit():
    greeting[0] = flask.request.args["text"]
    registry.after_reload_actions("app.py", [])
    return "edited"

app.run(port=int(sys.argv[1]))
"""

DJANGO_PROGRAM = """
import os, pathlib, sys
sys.path.insert(0, @PYTHON_TESTS@)
from web_harness import Core

here = pathlib.Path(__file__).parent
(here / "templates").mkdir(exist_ok=True)
template = here / "templates" / "index.html"
template.write_text("<html><head><title>t</title></head><body><p id=greeting>Hello</p></body></html>")
(here / "settings.py").write_text(f'''
SECRET_KEY = "only-for-these-tests"
DEBUG = True
ALLOWED_HOSTS = ["127.0.0.1"]
ROOT_URLCONF = "urls"
INSTALLED_APPS = []
DATABASES = {{"default": {{"ENGINE": "django.db.backends.sqlite3", "NAME": {str(here / "db")!r}}}}}
TEMPLATES = [{{"BACKEND": "django.template.backends.django.DjangoTemplates",
              "DIRS": [{str(here / "templates")!r}]}}]
''')
(here / "urls.py").write_text('''
import json, sys
from django.http import HttpResponse
from django.shortcuts import render
from django.urls import path

def edit(request):
    app = sys.modules["__main__"]
    app.template.write_text(app.template.read_text().replace("Hello", request.GET["text"]))
    app.registry.on_other_file_modified(str(app.template))  # what the watcher reports
    return HttpResponse("edited")

def clients(request):
    plugin = sys.modules["__main__"].registry.active_plugins[0]
    return HttpResponse(json.dumps({"clients": plugin.page_refresher.server.client_count}),
                        content_type="application/json")

urlpatterns = [path("", lambda request: render(request, "index.html")),
               path("edit", edit), path("clients", clients)]
''')
os.environ["DJANGO_SETTINGS_MODULE"] = "settings"
sys.path.insert(0, str(here))
core = Core()
registry = core.plugin_registry
import django
from django.core import management
registry.on_module_loaded(django)
registry.on_module_loaded(management)
management.execute_from_command_line(["manage.py", "runserver", f"127.0.0.1:{sys.argv[1]}"])
"""


def reloads_with_new_text(browser, port):
    """The page loads with the script, connects, and after an edit shows the new text, loaded
    again (the marker set on the old page is gone)."""
    browser.get(f"http://127.0.0.1:{port}/")
    assert "<!--Tovarin page vessik-->" in browser.page_source
    assert browser.find_element("id", "greeting").text == "Hello"

    def connected():
        return json.loads(get(f"http://127.0.0.1:{port}/clients")[2])["clients"] >= 1

    assert wait_for(connected)
    browser.execute_script("window.tovarinMarker = 1;")
    assert get(f"http://127.0.0.1:{port}/edit?text=Bye")[2] == b"edited"
    assert wait_for(lambda: browser.execute_script("return window.tovarinMarker === undefined;"))
    assert wait_for(lambda: browser.find_element("id", "greeting").text == "Bye")


def test_a_flask_page_reloads_after_a_module_reload(browser, program):
    port = free_web_port()
    program(FLASK_PROGRAM, port, env={"QM_PAGERELOADONSTART": "False"})
    reloads_with_new_text(browser, port)


def test_a_django_page_reloads_after_its_template_changes(browser, program):
    port = free_web_port()
    program(DJANGO_PROGRAM, port, env={"QM_PAGERELOADONSTART": "False"})
    reloads_with_new_text(browser, port)
