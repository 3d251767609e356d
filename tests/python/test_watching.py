"""The watcher on a real watchdog observer: the save sequences of editors give one modification
each, and the recursive watch leaves out the directories that hold no project sources."""

import os
import shutil
import threading
import types

import pytest

from tovarin.vessik.config import BaseConfig
from tovarin.vessik.core.event_queue import EventQueue
from tovarin.vessik.core.observer import watched_dirs
from tovarin.vessik.core.source_watcher import SourceWatcher
from tovarin.vessik.source_model import SourceRegistry

DEADLINE = 30
HOOK_NAMES = ["on_module_file_modified", "on_other_file_modified", "on_file_created",
              "on_file_deleted", "on_many_files_modified", "on_file_moved", "on_file_event"]


class Calls:
    def __init__(self):
        self.calls = []
        self.changed = threading.Condition()

    def hooks(self):
        def recorder(name):
            def record(*args):
                with self.changed:
                    self.calls.append((name, *args))
                    self.changed.notify_all()
            return record
        return SourceWatcher.Hooks(*(recorder(name) for name in HOOK_NAMES))

    def named(self, name):
        with self.changed:
            return [call[1] for call in self.calls if call[0] == name]

    def wait(self, name, path, count=1):
        with self.changed:
            assert self.changed.wait_for(
                lambda: sum(call[:2] == (name, path) for call in self.calls) >= count,
                DEADLINE), self.calls


@pytest.fixture
def project(tmp_path, monkeypatch):
    root = tmp_path / "p"
    root.mkdir()
    monkeypatch.chdir(root)
    monkeypatch.setattr(EventQueue, "merge_period", 0.05)
    monkeypatch.setattr(SourceWatcher, "grace_period", 0.0)
    return root


@pytest.fixture
def watching(project):
    """start(): a started watcher of the project, with its recorded hook calls and registry."""
    started = []

    def start():
        config = BaseConfig()
        config.watched_paths = ["**/*.py"]
        config.ignored_paths = []
        registry = SourceRegistry(project)
        core = types.SimpleNamespace(root=project, config=config, source_registry=registry)
        calls = Calls()
        watcher = SourceWatcher(core=core, hooks=calls.hooks())
        watcher.start()
        started.append(watcher)
        return watcher, calls, registry

    yield start
    for watcher in started:
        watcher._shutdown()


def parsed(registry, path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    registry.add_file(path=str(path), full_name=path.stem).preprocess()


def in_place(path, text):
    path.write_text(text)


def delete_and_create(path, text):
    path.unlink()
    path.write_text(text)


def rename_over(path, text):
    temporary = path.with_name(path.name + ".tmp")
    temporary.write_text(text)
    os.replace(temporary, path)


def backup_then_write(path, text):
    """vim and emacs: the file becomes its backup, then the new text is written."""
    os.replace(path, path.with_name(path.name + "~"))
    path.write_text(text)


def safe_write(path, text):
    """Some IDEs: a temporary file, the original moved aside, the temporary moved in, the
    original deleted."""
    temporary = path.with_name(path.name + ".___tmp___")
    old = path.with_name(path.name + ".___old___")
    temporary.write_text(text)
    os.replace(path, old)
    os.replace(temporary, path)
    old.unlink()


@pytest.mark.parametrize("save", [in_place, delete_and_create, rename_over, backup_then_write,
                                  safe_write])
def test_each_editor_save_is_one_modification(project, watching, save):
    watcher, calls, registry = watching()
    mod = project / "pkg/mod.py"
    parsed(registry, mod, "X = 1\n")
    save(mod, "X = 2\n")
    calls.wait("on_module_file_modified", mod)
    # Parsed again, as a reload would; the next save is seen as well.
    registry.add_file(path=str(mod), full_name="mod").preprocess()
    save(mod, "X = 3\n")
    calls.wait("on_module_file_modified", mod, count=2)
    assert calls.named("on_module_file_modified") == [mod, mod]
    assert calls.named("on_file_deleted") == []


def test_the_recursive_watch_leaves_out_directories_without_project_sources(project):
    for directory in ["pkg/sub", ".git/objects", "node_modules/lib", "pkg/__pycache__",
                      "env/lib", "venv/lib", ".tox/py311/lib"]:
        (project / directory).mkdir(parents=True)
    (project / "env/pyvenv.cfg").write_text("home = /usr/bin\n")
    os.symlink(project / "pkg", project / "link")
    assert sorted(watched_dirs(project)) == sorted(
        str(project / d) for d in ["pkg", "pkg/sub", "venv", "venv/lib"])


def test_files_in_left_out_directories_send_no_notifications(project, watching):
    (project / "node_modules").mkdir()
    watcher, calls, registry = watching()
    (project / "node_modules/x.py").write_text("X = 1\n")
    (project / "pkg/__pycache__").mkdir(parents=True)
    (project / "pkg/__pycache__/y.py").write_text("Y = 1\n")
    marker = project / "pkg/marker.py"
    marker.write_text("")
    calls.wait("on_file_event", marker)
    seen = calls.named("on_file_event")
    assert project / "node_modules/x.py" not in seen
    assert project / "pkg/__pycache__/y.py" not in seen


def test_a_tree_that_appears_at_once_is_watched_and_keeps_the_watcher_alive(project, watching):
    source = project.parent / "outside"
    (source / "__pycache__").mkdir(parents=True)
    (source / "__pycache__/cached.py").write_text("")
    (source / "deep").mkdir()
    watcher, calls, registry = watching()
    shutil.copytree(source, project / "copied")
    later = project / "copied/deep/later.py"
    later.write_text("")
    calls.wait("on_file_event", later)
    assert project / "copied/__pycache__/cached.py" not in calls.named("on_file_event")


def test_stopping_from_the_worker_while_the_observer_waits_for_the_queue(project, watching):
    """A full reload ends the process from the worker, which holds the queue while the observer's
    thread may wait for it inside watchdog's own lock: the stop must not wait for either."""
    watcher, calls, registry = watching()
    mod = project / "mod.py"
    parsed(registry, mod, "X = 1\n")
    stopped = threading.Event()

    def stop_from_the_worker(path):
        (project / "other.py").write_text("")  # the observer's thread now waits for the queue
        threading.Event().wait(0.3)
        watcher.stop()
        stopped.set()

    watcher.hooks.on_module_file_modified = stop_from_the_worker
    mod.write_text("X = 2\n")
    assert stopped.wait(DEADLINE), "the watcher's stop waited for the thread it holds up"
    assert not watcher.observer.is_alive() or watcher.observer.stopped_event.is_set()


def watches_held(fd):
    """The inotify watches that the instance `fd` of this process holds."""
    with open(f"/proc/self/fdinfo/{fd}") as info:
        return sum(line.startswith("inotify wd:") for line in info)


class WithOnly:
    """A lock that serves `with` only, as watchdog uses it: the release cannot take it."""

    def __init__(self, lock):
        self.lock = lock

    def __enter__(self):
        return self.lock.__enter__()

    def __exit__(self, *exc_info):
        return self.lock.__exit__(*exc_info)


@pytest.mark.parametrize("lock, held", [
    ("watchdog's", 0),
    # The release fails: the stop goes on as it did before there was one.
    ("with only", 3),
])
def test_the_stop_releases_the_watches_before_it_closes_the_inotify_instance(
        project, watching, monkeypatch, lock, held):
    """An instance closed with its watches waits for the kernel to release them; the watcher's
    stop releases them first, and watchdog's threads still end as at any stop."""
    (project / "pkg" / "sub").mkdir(parents=True)
    from watchdog.observers.inotify_c import Inotify
    held_at_close = []
    close = Inotify.close

    def recording_close(self):
        held_at_close.append(watches_held(self.fd))
        close(self)

    monkeypatch.setattr(Inotify, "close", recording_close)
    watcher, calls, registry = watching()
    emitter, = watcher.observer.emitters
    buffer = emitter._inotify
    assert watches_held(buffer._inotify.fd) == 3
    if lock == "with only":
        buffer._inotify._lock = WithOnly(buffer._inotify._lock)
    watcher.stop()
    watcher.observer.join(DEADLINE)
    assert held_at_close == [held]
    assert not any(thread.is_alive() for thread in (watcher.observer, emitter, buffer))


def test_a_watched_directory_that_does_not_exist_does_not_stop_the_start(project):
    config = BaseConfig()
    config.watched_paths = ["**/*.py", "missing/**/*.html"]
    config.ignored_paths = []
    core = types.SimpleNamespace(root=project, config=config,
                                 source_registry=SourceRegistry(project))
    watcher = SourceWatcher(core=core, hooks=Calls().hooks())
    assert project / "missing" in watcher.watch_roots()
    watcher.start()
    try:
        assert watcher.observer.is_alive()
    finally:
        watcher._shutdown()


@pytest.mark.parametrize("before, after", [
    # Nothing imported it: the observer leaves it unimported, and the program's own import of it
    # loads the real module.
    ("", "import ctypes.util"),
    # Imported before the observer: the same module stays.
    ("import ctypes.util; first = ctypes.util", "assert ctypes.util is first"),
])
def test_the_observer_leaves_the_modules_that_watchdog_only_imports_to_the_program(
        run_python, before, after):
    result = run_python(f"""
        import sys
        {before}
        from tovarin.vessik.core.observer import make_observer
        make_observer()
        print("ctypes.util" in sys.modules, "subprocess" in sys.modules)
        {after}
        print(ctypes.util.find_library("c"), ctypes.util.__file__.endswith("ctypes/util.py"))
    """)
    assert result.returncode == 0, result.stderr
    imported = "True True" if before else "False False"
    assert result.stdout.splitlines() == [imported, "libc.so.6 True"]


def test_a_name_read_from_ctypes_util_while_watchdog_imports_loads_the_real_module(run_python):
    """A thread that imports ctypes.util while the observer's classes are built gets a stand-in
    whose first read loads the real module."""
    result = run_python("""
        import builtins, sys
        real_import = builtins.__import__
        seen = []
        def spying(name, *args, **kwargs):
            module = real_import(name, *args, **kwargs)
            if name == "ctypes.util" and not seen:
                seen.append(None)
                seen[0] = sys.modules["ctypes.util"].find_library("c")
            return module
        builtins.__import__ = spying
        from tovarin.vessik.core.observer import make_observer
        make_observer()
        builtins.__import__ = real_import
        import ctypes.util
        print(seen, ctypes.util.find_library("c"), type(sys.modules["ctypes.util"].__spec__).__name__)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["['libc.so.6']", "libc.so.6", "ModuleSpec"]
