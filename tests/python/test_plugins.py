"""The plug-in base, its mementos, the plug-in registry (creation, broadcasts, value comparers,
the combined reload guard) and the page-reload mixin (its refresher's port, the reload after a
module reload)."""

import os
import socket
import types

import pytest

from conftest import run_python
from tovarin.vessik.integrations import plugin_registry as pr
from tovarin.vessik.integrations.django_plugin import DjangoPlugin
from tovarin.vessik.integrations.flask_plugin import FlaskPlugin
from tovarin.vessik.integrations.page_reload import PageReloadMixin
from tovarin.vessik.integrations.pandas_plugin import PandasPlugin
from tovarin.vessik.integrations.plugin import Plugin, PluginMemento
from tovarin.vessik.integrations.sqlalchemy_plugin import SqlalchemyPlugin
from web_harness import free_web_port, plugin_core


def messages(records):
    return [record.getMessage() for record in records]


# ---- Plugin and PluginMemento

def test_the_base_hooks_do_nothing(log_records):
    registry = plugin_core().plugin_registry
    del log_records[:]
    plugin = Plugin(registry)
    assert Plugin.name is NotImplemented
    assert messages(log_records) == ["(NotImplemented) Creating plugin"]
    for hook in ("create_function_memento", "create_class_memento", "create_module_memento",
                 "on_start"):
        assert getattr(plugin, hook)() is None
    assert plugin.on_other_file_modified("a.html") is None
    assert plugin.after_reload_actions("a.py", []) is None
    first, second = plugin.value_comparers(), plugin.value_comparers()
    assert first == second == [] and first is not second
    with plugin.reload_guard(1, 2) as pair:
        assert pair == (1, 2)


def test_plug_ins_equal_only_themselves():
    registry = plugin_core().plugin_registry
    first, second = FlaskPlugin(registry), FlaskPlugin(registry)
    assert first == first and first != second
    assert len({first, second}) == 2


@pytest.mark.parametrize("module, name, expected", [
    (types.ModuleType("flask.app"), "flask.app", True),
    (types.ModuleType("flask.app"), "flask", False),
    (types.ModuleType("flask"), "flask.app", False),
    (object(), "flask", False),
    (types.SimpleNamespace(__name__="flask"), "flask", True),
])
def test_is_module_compares_the_whole_name(module, name, expected):
    assert Plugin(plugin_core().plugin_registry).is_module(module, name) is expected


def test_a_plug_in_memento_logs_its_life_and_has_no_hash(log_records):
    plugin = Plugin(plugin_core().plugin_registry)
    del log_records[:]
    memento = PluginMemento(plugin)
    memento.restore()
    memento.cleanup()
    memento.cleanup()
    assert messages(log_records) == ["Creating memento", "Restoring memento",
                                     "Cleaning up memento", "Cleaning up memento"]
    assert memento.plugin is plugin and memento == PluginMemento(plugin)
    with pytest.raises(TypeError):
        hash(memento)


class Debugger:
    def __init__(self, breakpoints, attached=True):
        self.global_debugger = object() if attached else None
        self.breakpoints = breakpoints

    def breakpoints_by_file(self):
        return dict(self.breakpoints)


ENTERED = '''
def entered(plugin):
    mode = "__qm_mode__"  # what every function with a frame-reload header holds
    return plugin.frame_has_breakpoint()

def helper(plugin):
    return plugin.frame_has_breakpoint()
'''


@pytest.fixture
def user_module(tmp_path):
    path = tmp_path / "users.py"
    path.write_text(ENTERED)
    namespace = {}
    exec(compile(ENTERED, str(path), "exec"), namespace)
    return path, namespace


def breakpoint_in(name, line=7):
    return {line: types.SimpleNamespace(func_name=name)}


@pytest.mark.parametrize("where, expected", [
    ("no debugger", False),
    ("no attached debugger", False),
    ("another line of the function", True),
    ("a function of another name", False),
    ("another file only", False),
    ("the file through a link", True),
    ("the file relative to the working directory", True),
    ("a line of the function, naming no function", True),  # the debug adapter's breakpoints
    ("a line of another function, naming no function", False),
])
def test_frame_has_breakpoint(user_module, tmp_path, monkeypatch, where, expected):
    path, namespace = user_module
    by_file = {str(path): breakpoint_in("entered")}
    if where == "a function of another name":
        by_file = {str(path): breakpoint_in("other")}
    elif where == "a line of the function, naming no function":
        by_file = {str(path): breakpoint_in("None", line=4)}
    elif where == "a line of another function, naming no function":
        by_file = {str(path): breakpoint_in("None", line=7)}
    elif where == "another file only":
        by_file = {str(tmp_path / "other.py"): breakpoint_in("entered")}
    elif where == "the file through a link":
        os.symlink(tmp_path, tmp_path.parent / "link")
        by_file = {str(tmp_path.parent / "link" / "users.py"): breakpoint_in("entered")}
    elif where == "the file relative to the working directory":
        monkeypatch.chdir(tmp_path)
        by_file = {"users.py": breakpoint_in("entered")}
    debugger = {"no debugger": None,
                "no attached debugger": Debugger(by_file, attached=False)}.get(
                    where, Debugger(by_file))
    plugin = Plugin(plugin_core(debugger).plugin_registry)
    assert namespace["entered"](plugin) is expected


def test_frame_has_breakpoint_needs_a_frame_with_a_header(user_module):
    path, namespace = user_module
    plugin = Plugin(plugin_core(Debugger({str(path): breakpoint_in("helper")})).plugin_registry)
    assert namespace["helper"](plugin) is False


# ---- PluginRegistry

class Recorder(Plugin):
    """A plug-in that records the hooks it is called with in its class's `calls`."""

    calls = []
    fail = ()

    def __post_init__(self):
        super().__post_init__()
        self.record("created")

    def record(self, *call):
        self.calls.append((type(self).__name__,) + call)
        if call[0] in self.fail:
            raise RuntimeError(call[0])

    def on_start(self):
        self.record("on_start")

    def on_module_loaded(self, module):
        self.record("on_module_loaded", module.__name__)

    def before_module_reload(self, path):
        self.record("before_module_reload", path)

    def on_other_file_modified(self, path):
        self.record("on_other_file_modified", path)

    def after_reload_actions(self, path, actions):
        self.record("after_reload_actions", path, actions)


def recorders(*names):
    Recorder.calls = []
    return [type(name.capitalize(), (Recorder,), {"name": name}) for name in names]


def module(name):
    return types.ModuleType(name)


@pytest.fixture
def registry():
    core = plugin_core()
    return core.plugin_registry


def test_the_registry_starts_with_the_four_plug_ins_pending(registry):
    assert registry.pending_plugins == [FlaskPlugin, PandasPlugin, DjangoPlugin, SqlalchemyPlugin]
    assert registry.active_plugins == [] and registry.seen_modules == []
    assert registry.start() is None
    assert pr.PluginRegistry(registry.core).pending_plugins is not registry.pending_plugins


def test_the_first_module_of_a_package_creates_its_plug_in(registry, log_records):
    flask, pandas = recorders("Flask", "Pandas")
    registry.pending_plugins = [flask, pandas]
    app = module("flask.app")
    registry.on_module_loaded(app)
    registry.on_module_loaded(app)
    registry.on_module_loaded(module("flask.json"))
    assert Recorder.calls == [("Flask", "created"), ("Flask", "on_start"),
                              ("Flask", "on_module_loaded", "flask.app"),
                              ("Flask", "on_module_loaded", "flask.json")]
    assert "(Flask) Creating plugin" in messages(log_records)
    assert [type(p) for p in registry.active_plugins] == [flask]
    assert registry.pending_plugins == [pandas]
    assert registry.seen_modules[0] is app and len(registry.seen_modules) == 2


@pytest.mark.parametrize("name, created", [
    ("FLASK", True), ("Flask.views", True), ("flaskext.cache", False), ("pandas_extras", False),
    ("myflask", False),
])
def test_the_top_level_package_name_is_compared_whole_in_any_case(registry, name, created):
    registry.pending_plugins = recorders("Flask", "Pandas")
    registry.on_module_loaded(module(name))
    assert bool(registry.active_plugins) is created


def test_modules_reported_before_a_plug_in_existed_never_reach_it(registry):
    registry.pending_plugins = recorders("Flask")
    earlier = module("app")
    registry.on_module_loaded(earlier)
    registry.on_module_loaded(module("flask"))
    registry.on_module_loaded(earlier)
    assert ("Flask", "on_module_loaded", "app") not in Recorder.calls


@pytest.mark.parametrize("change", ["class added", "class renamed", "list replaced"])
def test_a_module_reported_again_meets_the_pending_classes_as_they_are_now(registry, change):
    # The registry remembers which modules were matched already; a pending class that can
    # match them anew must still be found.
    flask, pandas = recorders("Flask", "Pandas")
    registry.pending_plugins = [pandas] if change == "class added" else [flask, pandas]
    app = module("myapp.views")
    registry.on_module_loaded(app)
    if change == "class added":
        registry.pending_plugins.insert(0, flask)
        flask.name = "MyApp"
    elif change == "class renamed":
        flask.name = "myapp"
    else:
        registry.pending_plugins = [type("Myapp", (Recorder,), {"name": "MYAPP"})]
    registry.on_module_loaded(app)
    assert len(registry.active_plugins) == 1
    assert registry.seen_modules == [app]


def test_broadcasts_go_in_creation_order(registry):
    flask, django = recorders("Flask", "Django")
    registry.pending_plugins = [django, flask]
    registry.on_module_loaded(module("flask"))
    registry.on_module_loaded(module("django"))
    Recorder.calls.clear()
    registry.before_module_reload("app.py")
    registry.on_other_file_modified("page.html")
    registry.after_reload_actions("app.py", ["action"])
    assert Recorder.calls == [
        ("Flask", "before_module_reload", "app.py"), ("Django", "before_module_reload", "app.py"),
        ("Flask", "on_other_file_modified", "page.html"),
        ("Django", "on_other_file_modified", "page.html"),
        ("Flask", "after_reload_actions", "app.py", ["action"]),
        ("Django", "after_reload_actions", "app.py", ["action"])]


def test_a_failing_hook_stops_the_broadcast(registry):
    flask, django = recorders("Flask", "Django")
    flask.fail = ("before_module_reload",)
    registry.pending_plugins = [flask, django]
    registry.on_module_loaded(module("flask"))
    registry.on_module_loaded(module("django"))
    with pytest.raises(RuntimeError):
        registry.before_module_reload("app.py")
    assert ("Django", "before_module_reload", "app.py") not in Recorder.calls


@pytest.mark.parametrize("failing", ["created", "on_start", "on_module_loaded"])
def test_a_plug_in_that_fails_to_start_stays_pending(registry, failing):
    (flask,) = recorders("Flask")
    flask.fail = (failing,)
    registry.pending_plugins = [flask]
    app = module("flask.app")
    with pytest.raises(RuntimeError):
        registry.on_module_loaded(app)
    assert app not in registry.seen_modules
    flask.fail = ()
    registry.on_module_loaded(app)
    assert Recorder.calls[-1] == ("Flask", "on_module_loaded", "flask.app")
    assert registry.pending_plugins == [] and len(registry.active_plugins) == 1


def test_a_report_from_inside_a_hook_passes_each_module_once(registry):
    (flask,) = recorders("Flask")
    app = module("flask.app")

    def on_module_loaded(self, loaded):
        self.record("on_module_loaded", loaded.__name__)
        registry.on_module_loaded(app)  # the plug-in imports, and the import is reported

    flask.on_module_loaded = on_module_loaded
    flask.on_start = lambda self: registry.on_module_loaded(module("flask.cli"))
    registry.pending_plugins = [flask]
    registry.on_module_loaded(app)
    assert len(registry.active_plugins) == 1
    assert Recorder.calls.count(("Flask", "on_module_loaded", "flask.app")) == 1


def test_clear_leaves_the_plug_ins_pending_state_alone(registry):
    flask, pandas = recorders("Flask", "Pandas")
    registry.pending_plugins = [flask, pandas]
    registry.on_module_loaded(module("flask"))
    registry.clear()
    Recorder.calls.clear()
    registry.on_module_loaded(module("flask.app"))
    registry.after_reload_actions("app.py", [])
    assert Recorder.calls == [] and registry.active_plugins == []
    assert registry.pending_plugins == [pandas]


def test_value_comparers_carry_their_plug_in_s_name(registry):
    assert registry.all_value_comparers() == []
    registry.on_module_loaded(module("pandas"))
    kinds = registry.all_value_comparers()
    assert [kind.__name__ for kind in kinds] == ["DataFrameComparer", "SeriesComparer"]
    assert [kind.namespace for kind in kinds] == ["Pandas", "Pandas"]


class Guarded(Plugin):
    log = []

    def reload_guard(self, a, b):
        plugin = self

        class Guard:
            def __enter__(self):
                Guarded.log.append(("enter", plugin.name, a, b))
                if plugin.name == "Broken":
                    raise RuntimeError("cannot enter")
                return a + plugin.name, b

            def __exit__(self, *exc):
                Guarded.log.append(("exit", plugin.name, exc[0]))
                return False

        return Guard()


def guarded(registry, *names):
    Guarded.log = []
    registry.pending_plugins = [type(name, (Guarded,), {"name": name}) for name in names]
    for name in names:
        registry.on_module_loaded(module(name.lower()))


def test_the_reload_guard_without_plug_ins_gives_back_its_pair(registry):
    with registry.reload_guard("a", "b") as pair:
        assert pair == ("a", "b")


def test_the_reload_guards_are_entered_in_order_and_left_in_reverse(registry):
    guarded(registry, "One", "Two")
    with registry.reload_guard("a", "b") as pair:
        assert pair == ("aTwo", "b")
    assert Guarded.log == [("enter", "One", "a", "b"), ("enter", "Two", "a", "b"),
                           ("exit", "Two", None), ("exit", "One", None)]


def test_every_entered_reload_guard_is_left_when_the_block_raises(registry):
    guarded(registry, "One", "Two")
    with pytest.raises(KeyError):
        with registry.reload_guard("a", "b"):
            raise KeyError("in the block")
    assert Guarded.log[2:] == [("exit", "Two", KeyError), ("exit", "One", KeyError)]


def test_a_guard_that_cannot_be_entered_leaves_the_ones_before_it(registry):
    guarded(registry, "One", "Broken", "Three")
    with pytest.raises(RuntimeError, match="cannot enter"):
        with registry.reload_guard("a", "b"):
            pytest.fail("the block ran")
    assert Guarded.log == [("enter", "One", "a", "b"), ("enter", "Broken", "a", "b"),
                           ("exit", "One", RuntimeError)]


# ---- PageReloadMixin

class Web(PageReloadMixin):
    name = "Web"
    installed = 0

    def install_injection(self):
        super().install_injection()
        self.installed += 1


def test_the_refresher_listens_next_to_the_web_server(registry, log_records):
    web = Web(registry)
    del log_records[:]
    port = free_web_port()
    refresher = web.create_page_refresher(port)
    assert refresher.port == port + 4512 and refresher.host == "127.0.0.1"
    assert web.page_refresher is None  # the framework plug-in stores it
    assert messages(log_records) == [
        f"(Web) Starting reload websocket server on port {port + 4512}",
        "(Web) Injecting page vessik"]
    assert web.installed == 1


def test_a_taken_port_moves_the_refresher_one_port_up(registry, log_records):
    web = Web(registry)
    port = free_web_port()
    holder = socket.socket()
    holder.bind(("127.0.0.1", port + 4512))
    holder.listen()
    try:
        refresher = web.create_page_refresher(port)
    finally:
        holder.close()
    assert f"(Web) Couldn't create page vessik on {port + 4512} port" in messages(log_records)
    assert refresher.port == port + 4513 and f":{port + 4513}\"" in refresher.script
    assert web.port_offset == 4513 and Web.port_offset == PageReloadMixin.port_offset == 4512
    assert Web(registry).port_offset == 4512


def test_a_web_port_near_the_top_still_gets_a_refresher_in_range(registry):
    refresher = Web(registry).create_page_refresher(65000)
    assert 0 < refresher.port <= 65535


def test_the_pages_reload_after_a_module_reload(registry):
    web = Web(registry)
    web.after_reload_actions("app.py", [])  # no refresher yet: nothing happens
    reloads = []
    web.page_refresher = types.SimpleNamespace(reload=lambda: reloads.append(1))
    web.after_reload_actions("app.py", [])
    web.after_reload_actions("app.py", ["Update Function: app.view"])
    assert reloads == [1, 1]


def test_no_page_reload_after_a_reload_that_moved_a_frame():
    result = run_python("""
        import types
        from tovarin.vessik.integrations import page_reload
        from tovarin.vessik.integrations.page_reload import PageReloadMixin

        class UpdateFrameStep:
            pass

        page_reload.register_frame_step_class(UpdateFrameStep)

        class Web(PageReloadMixin):
            name = "Web"

        web = Web(types.SimpleNamespace(core=None))
        reloads = []
        web.page_refresher = types.SimpleNamespace(reload=lambda: reloads.append(1))
        web.after_reload_actions("app.py", ["update", UpdateFrameStep()])
        web.after_reload_actions("app.py", ["update"])
        print(reloads)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["[1]"]
