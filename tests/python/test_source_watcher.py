"""The source watcher: which paths it tracks (the patterns anchored at the root, matched as
wcmatch's globmatch matches them), which directories it watches, which notifications it hands to the queue, and where it
routes each verdict."""

import os
import pathlib
import random
import time
import types

import pytest
from watchdog.events import (DirModifiedEvent, FileClosedEvent, FileCreatedEvent,
                             FileDeletedEvent, FileModifiedEvent, FileMovedEvent)

from tovarin.vessik.config import BaseConfig
from tovarin.vessik.core.event_queue import EventQueue
from tovarin.vessik.core.source_watcher import DEFAULT_IGNORED, SourceWatcher
from tovarin.vessik.source_model import SourceRegistry
from vessik_testing import escape_glob, match_glob, translate_glob

HOOK_NAMES = ["on_module_file_modified", "on_other_file_modified", "on_file_created",
              "on_file_deleted", "on_many_files_modified", "on_file_moved", "on_file_event",
              "on_module_files_modified"]


class Calls:
    """Hooks that record (hook name, argument) pairs."""

    def __init__(self):
        self.calls = []

    def hooks(self):
        def recorder(name):
            return lambda *args: self.calls.append((name, *args))
        return SourceWatcher.Hooks(*(recorder(name) for name in HOOK_NAMES))


def make_watcher(root, watched=("**/*.py",), ignored=()):
    config = BaseConfig()
    config.watched_paths = list(watched)
    config.ignored_paths = list(ignored)
    core = types.SimpleNamespace(root=pathlib.Path(root), config=config,
                                 source_registry=SourceRegistry(root))
    calls = Calls()
    watcher = SourceWatcher(core=core, hooks=calls.hooks())
    return watcher, calls


@pytest.fixture
def root(tmp_path, monkeypatch):
    project = tmp_path / "p"
    project.mkdir()
    monkeypatch.chdir(project)
    return project


@pytest.fixture
def held_queue(monkeypatch):
    """Notifications stay in the queue's list: its worker waits long enough for the test."""
    monkeypatch.setattr(EventQueue, "merge_period", 600.0)


@pytest.fixture
def watcher(root):
    watcher, calls = make_watcher(root)
    yield watcher
    watcher.stop()


TRACKING = [
    ("pkg/mod.py", True),
    ("x.py", True),
    ("pkg/.hidden.py", False),
    (".tox/x.py", False),
    (".tox/lib/x.py", True),
    ("pkg/.cache/x.py", True),
    ("venv/x.py", False),
    ("venv/lib/x.py", True),
    ("sub/tovarin_config.py", False),
    ("tovarin_config.py", False),
    ("x.py~", False),
    ("pkg/__pycache__/mod.pyc", False),
    ("README.md", False),
    ("MOD.PY", False),
]


@pytest.mark.parametrize("relative, tracked", TRACKING)
def test_which_paths_are_tracked(watcher, root, relative, tracked):
    assert watcher.should_track(root / relative) is tracked


def test_a_path_outside_the_root_is_tracked_only_by_a_pattern_of_its_own(root):
    outside = root.parent / "lib"
    (outside / "sub").mkdir(parents=True)
    watcher, _ = make_watcher(root)
    assert not watcher.should_track(outside / "sub/x.py")
    watcher, _ = make_watcher(root, watched=["**/*.py", "../lib/**/*.py"])
    assert watcher.should_track(outside / "sub/x.py")
    assert not watcher.should_track(outside / "sub/x.txt")


def test_added_patterns_count_from_the_next_test_and_ignored_ones_always_win(watcher, root):
    page = root / "templates/page.html"
    assert not watcher.should_track(page)
    watcher.add_watched("**/*.html")
    assert watcher.should_track(page)
    watcher.add_ignored("templates/*")
    watcher.add_watched("templates/*.html")
    assert not watcher.should_track(page)
    assert watcher.watched_globs == ["**/*.py", "**/*.html", "templates/*.html"]
    assert watcher.ignored_globs == ["templates/*"]


def test_the_configurations_ignored_paths_are_ignored(root):
    watcher, _ = make_watcher(root, ignored=["generated/**"])
    assert not watcher.should_track(root / "generated/deep/x.py")
    assert watcher.should_track(root / "kept/x.py")


@pytest.mark.parametrize("watched, relative, tracked", [
    ("templates/*/*.html", "templates/parts/a.html", True),
    ("templates/*/*.html", "templates/a.html", False),
    ("data/[ab]?.txt", "data/b1.txt", True),
    ("data/[ab]?.txt", "data/c1.txt", False),
    ("data/[!ab]*.txt", "data/c1.txt", True),
    ("data/[!ab]*.txt", "data/a1.txt", False),
    ("conf/**", "conf/deep/er/x.cfg", True),
    ("conf/**/*.cfg", "conf/x.cfg", True),
    ("conf/*.cfg", "conf/deep/x.cfg", False),
])
def test_patterns_match_as_wcmatch_globmatch_matches_them(root, watched, relative, tracked):
    from wcmatch import glob
    watcher, _ = make_watcher(root, watched=[watched])
    assert watcher.should_track(root / relative) is tracked
    assert glob.globmatch(relative, [watched], flags=glob.GLOBSTAR | glob.DOTGLOB) is tracked


GLOB_PIECES = ["a", "b", ".", "..", "*", "**", "/", "//", "-", "~", " ", "é", "\\\\", "\\a",
               "\\.", "\\*", "\\-", "$", "#", "(", ")", "|", "!", "@", "+", "{", "}", "]",
               "^", "&", "?", "[a]", "\\/", "\\"]


def sample_globs(count=4000, seed=7):
    """Globs built from the pieces that each take a path of their own in wcmatch's parser."""
    rng = random.Random(seed)
    for _ in range(count):
        glob = "".join(rng.choice(GLOB_PIECES) for _ in range(rng.randint(0, 9)))
        yield "/" + glob if rng.random() < 0.5 else glob


@pytest.mark.parametrize("glob", [
    "start/tmp/p/**/*.py", "start/tmp/p/**/.*", "start/tmp/p/.**/*", "start/tmp/p/**/venv/*",
    "start/tmp/p/**/*~", "start/tmp/p/**/__pycache__", "start/tmp/p/**/tovarin_config.py",
    "start/tmp/my\\-project\\ (2\\)/**/*.py", "**", "**/a", "a/**", "a/**/", "a**b", "**x/y",
    "//r///**//**/b", "**//**//b", "a\\.b", "\\", "", "/", "***", "a/***/b",
])
def test_the_watchers_translation_of_a_glob_is_wcmatchs(glob):
    from wcmatch import glob as wcglob
    assert [translate_glob(glob)] == wcglob.translate(glob, flags=wcglob.GLOBSTAR | wcglob.DOTGLOB)[0]


def test_the_watchers_translation_agrees_with_wcmatch_or_leaves_the_glob_to_it():
    from wcmatch import glob as wcglob
    flags = wcglob.GLOBSTAR | wcglob.DOTGLOB
    translated = 0
    for glob in sample_globs():
        own = translate_glob(glob)
        if own is not None:
            translated += 1
            assert [own] == wcglob.translate(glob, flags=flags)[0], glob
        assert escape_glob(glob) == wcglob.escape(glob), glob
    assert translated > 1000
    for glob in ["a?", "[ab]", "a/\\/b", "a\\", "**\\/b"]:
        assert translate_glob(glob) is None


# Path pieces that each take a path of their own in the expressions: separators, "." and ".."
# directories, names, a newline before the end, characters of several bytes.
PATH_PIECES = ["a", "b", "ab", ".", "..", ".a", "a.", "/", "//", "\n", "é", "€x", "-", "~", " ",
               "$", "*", "\\", "venv", "__pycache__", ".py", "start/"]


def sample_paths(glob, rng, count=24):
    """Random paths, and paths made from the glob itself so that many of them match."""
    for _ in range(count):
        yield "".join(rng.choice(PATH_PIECES) for _ in range(rng.randint(0, 7)))
    for _ in range(count):
        yield "".join(rng.choice(["", *PATH_PIECES]) if char == "*" else char
                      for char in glob if char != "\\")


def test_the_watchers_matcher_takes_the_paths_that_the_expression_takes():
    import re
    rng = random.Random(11)
    compared = matched = 0
    for glob in [*sample_globs(count=1500, seed=3), "**/.*", ".**/*", "**/venv/*", "**/*~",
                 "**", "**/", "/**", "a/**/b", "\\", ""]:
        text = translate_glob(glob)
        if text is None:
            assert match_glob(glob, "a") is None
            continue
        expression = re.compile(text)
        for path in sample_paths(glob, rng):
            expected = expression.fullmatch(path) is not None
            assert match_glob(glob, path) is expected, (glob, path, text)
            compared += 1
            matched += expected
    assert compared > 20000 and matched > 2000, (compared, matched)


def test_the_default_globs_are_matched_without_importing_wcmatch(root, run_python):
    result = run_python(f"""
        import pathlib, sys, types
        from tovarin.vessik.config import BaseConfig
        from tovarin.vessik.core.source_watcher import SourceWatcher
        from tovarin.vessik.source_model import SourceRegistry
        root = pathlib.Path({str(root)!r})
        config = BaseConfig()
        config.watched_paths = ["**/*.py"]
        core = types.SimpleNamespace(root=root, config=config, source_registry=SourceRegistry(root))
        watcher = SourceWatcher(core=core, hooks=SourceWatcher.Hooks(*[print] * 7))
        print(watcher.should_track(root / "a" / "m.py"), watcher.should_track(root / ".git" / "m.py"),
              watcher.should_track(root / "m.txt"), "wcmatch" in sys.modules)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "False", "False", "False"]


@pytest.mark.parametrize("name", ["a[1]", "b*c", "d?e"])
def test_a_root_with_glob_characters_in_its_name_is_still_tracked(tmp_path, monkeypatch, name):
    project = tmp_path / name
    project.mkdir()
    monkeypatch.chdir(project)
    watcher, _ = make_watcher(project)
    assert watcher.should_track(project / "mod.py")
    assert not watcher.should_track(tmp_path / "a1" / "mod.py")


def test_paths_through_a_linked_directory_are_tracked_in_their_resolved_form(root):
    real = root / "real"
    real.mkdir()
    os.symlink(real, root / "link")
    watcher, _ = make_watcher(root)
    assert watcher.should_track(root / "link/mod.py")
    assert watcher.should_track(real / "mod.py")


def test_normalised_patterns_are_anchored_at_the_root(watcher, root):
    from wcmatch import glob
    assert watcher.normalise_glob("**/*.py") == f"start{glob.escape(str(root))}/**/*.py"
    assert watcher.normalise_glob("/abs/__star__.py") == "start/abs/*.py"
    assert watcher.make_absolute(pathlib.Path("a/b")) == root / "a/b"
    assert watcher.make_absolute(pathlib.Path("/a/b")) == pathlib.Path("/a/b")
    assert DEFAULT_IGNORED == ["**/.*", ".**/*", "**/venv/*", "**/*~", "**/__pycache__",
                               "**/tovarin_config.py"]


def test_the_watched_directories_follow_the_fixed_parts_of_the_patterns(root):
    (root / "templates").mkdir()
    (root / "templates/index.html").write_text("")
    patterns = ["**/*.py", "src/**/*.py", "a/*/b/*.txt", "templates/index.html", "/opt/lib/**/*.py",
                "src/**/*.py"]
    watcher, _ = make_watcher(root, watched=patterns)
    assert watcher.watch_roots() == [root, root / "src", root / "a/b", root / "templates",
                                     pathlib.Path("/opt/lib"), root / "src"]


def test_the_watcher_hashes_by_its_root_and_equals_only_itself(root):
    first, _ = make_watcher(root)
    second, _ = make_watcher(root)
    assert hash(first) == hash(second) == hash(root)
    assert first == first and first != second


def test_stop_before_start_and_twice_does_nothing(root):
    watcher, _ = make_watcher(root)
    watcher.stop()
    watcher.stop("any", "arguments", ignored=True)


@pytest.mark.parametrize("event, queued", [
    (FileModifiedEvent("{root}/mod.py"), [FileModifiedEvent("{root}/mod.py")]),
    (FileClosedEvent("{root}/mod.py"), []),
    (FileModifiedEvent("{root}/notes.txt"), []),
    (DirModifiedEvent("{root}"), []),
    (FileMovedEvent("{root}/mod.py", "{root}/notes.txt"),
     [FileMovedEvent("{root}/mod.py", "{root}/notes.txt")]),
    (FileMovedEvent("{root}/mod.py.tmp", "{root}/mod.py"), [FileModifiedEvent("{root}/mod.py")]),
    (FileMovedEvent("{root}/a.py", "{root}/b.py"),
     [FileMovedEvent("{root}/a.py", "{root}/b.py"), FileModifiedEvent("{root}/b.py")]),
], ids=["modified", "closed", "untracked", "directory", "moved away", "renamed over",
        "moved between tracked files"])
def test_the_notifications_that_reach_the_queue(watcher, root, held_queue, event, queued):
    def at_root(notification):
        paths = [getattr(notification, name).format(root=root)
                 for name in ("src_path", "dest_path") if hasattr(notification, name)]
        return type(notification)(*paths)

    watcher.dispatch(at_root(event))
    assert list(reversed(watcher.event_queue.events)) == [at_root(e) for e in queued]


def test_a_failure_in_the_filter_drops_the_notification_and_does_not_propagate(
        watcher, held_queue, log_records):
    class Broken:
        event_type = "modified"

        @property
        def src_path(self):
            raise RuntimeError("unreadable path")

    watcher.dispatch(Broken())
    assert watcher.event_queue.events == []
    assert "File event dropped" in [record.getMessage() for record in log_records]


def verdict(kind, path):
    return {"modified": FileModifiedEvent, "deleted": FileDeletedEvent,
            "created": FileCreatedEvent}[kind](str(path))


@pytest.mark.parametrize("kind, name, is_module_file, routed", [
    ("modified", "mod.py", True, "on_module_file_modified"),
    ("modified", "unused.py", False, "on_module_file_modified"),
    ("modified", "page.html", False, "on_other_file_modified"),
    ("deleted", "mod.py", True, "on_file_deleted"),
    ("deleted", "page.html", False, None),
    ("created", "new.py", True, None),
])
def test_where_each_verdict_goes(root, kind, name, is_module_file, routed):
    watcher, calls = make_watcher(root)
    watcher.handle_event(verdict(kind, root / name), is_module_file)
    expected = [("on_file_event", root / name)]
    if routed:
        expected.append((routed, root / name))
    assert calls.calls == expected
    assert (watcher.last_event is not None) is is_module_file


@pytest.mark.parametrize("batch, routed", [
    ([("modified", "a.py", True), ("modified", "b.py", True)],
     [("on_module_files_modified", ["a.py", "b.py"])]),
    ([("modified", "a.py", True), ("modified", "page.html", False), ("deleted", "c.py", True),
      ("modified", "new.py", False)],
     [("on_other_file_modified", "page.html"), ("on_file_deleted", "c.py"),
      ("on_module_files_modified", ["a.py", "new.py"])]),
    ([("modified", "a.py", True), ("created", "new.py", True)],
     [("on_module_file_modified", "a.py")]),
], ids=["two modules", "modules after the other verdicts", "one module and a new file"])
def test_the_modified_module_files_of_a_batch_are_routed_together(root, batch, routed):
    watcher, calls = make_watcher(root)
    watcher.handle_batch([(verdict(kind, root / name), flag) for kind, name, flag in batch])
    routes = [call for call in calls.calls if call[0] != "on_file_event"]
    assert routes == [(name, [root / p for p in arg] if isinstance(arg, list) else root / arg)
                      for name, arg in routed]
    assert calls.calls.count(("on_many_files_modified", [root / "a.py", root / "b.py"])) == 0


def test_a_failure_in_a_hook_is_reported_and_keeps_the_last_verdict(root, capfd):
    watcher, calls = make_watcher(root)

    def failing(path):
        raise RuntimeError("core failed")

    watcher.hooks.on_module_file_modified = failing
    from tovarin.vessik.diagnostics.errors import GuardedFailure
    with pytest.raises(GuardedFailure):
        watcher.handle_event(verdict("modified", root / "mod.py"), True)
    assert watcher.last_event is None
