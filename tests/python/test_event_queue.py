"""The event queue: a burst of notifications becomes one verdict per path (created, deleted or
modified, with its flag), on one worker thread at a time, and a failing hook never stalls it."""

import os
import pathlib
import threading
import time

import pytest
from watchdog.events import (FileCreatedEvent, FileDeletedEvent, FileModifiedEvent,
                             FileMovedEvent)

from tovarin.vessik.core.event_queue import EventQueue, WatchEvent, describe_event
from tovarin.vessik.source_model import SourceRegistry

DEADLINE = 30


class Verdicts:
    """The queue's hook: records (event class, path, flag); `behaviour` may raise or block."""

    def __init__(self):
        self.calls = []
        self.changed = threading.Condition()
        self.behaviour = None

    def __call__(self, event, flag):
        with self.changed:
            self.calls.append((type(event).__name__, event.src_path, flag))
            self.changed.notify_all()
        if self.behaviour:
            self.behaviour(event)

    def wait(self, count):
        with self.changed:
            assert self.changed.wait_for(lambda: len(self.calls) >= count, DEADLINE), self.calls


@pytest.fixture
def root(tmp_path):
    return tmp_path


@pytest.fixture
def registry(root):
    return SourceRegistry(root)


@pytest.fixture
def verdicts():
    return Verdicts()


@pytest.fixture
def queue(registry, verdicts):
    queue = EventQueue(hooks=EventQueue.Hooks(on_event=verdicts), source_registry=registry)
    yield queue
    queue.close()


@pytest.fixture
def pages(root):
    """Two watched files that are not modules, each with a text of its own."""
    first, second = root / "a.html", root / "b.html"
    first.write_text("a")
    second.write_text("b")
    return first, second


def parsed(registry, path, text="X = 1\n"):
    """A module file whose text the registry has parsed."""
    path.write_text(text)
    registry.add_file(path=str(path), full_name=path.stem).preprocess()
    return path


def later_mtime(path):
    stat = os.stat(path)
    os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns + 10_000_000))


def judge(queue, events):
    """The verdicts of one batch of the events (oldest first), as the worker makes them."""
    queue.events.extend(reversed(events))
    queue.process_events()


def case_module_modified_twice(root, registry):
    mod = parsed(registry, root / "mod.py")
    mod.write_text("X = 2\n")
    later_mtime(mod)
    return [FileModifiedEvent(str(mod))] * 2, [("FileModifiedEvent", str(mod), True)]


def case_module_touched_with_the_same_bytes(root, registry):
    mod = parsed(registry, root / "mod.py")
    later_mtime(mod)
    return [FileModifiedEvent(str(mod))], []


def case_module_notified_but_unchanged(root, registry):
    mod = parsed(registry, root / "mod.py")
    return [FileModifiedEvent(str(mod))], []


def case_new_file_created_then_modified(root, registry):
    new = root / "new.py"
    new.write_text("X = 1\n")
    return ([FileCreatedEvent(str(new)), FileModifiedEvent(str(new))],
            [("FileCreatedEvent", str(new), True)])


def case_created_then_deleted(root, registry):
    gone = root / "gone.py"
    return ([FileCreatedEvent(str(gone)), FileDeletedEvent(str(gone))],
            [("FileDeletedEvent", str(gone), False)])


def case_module_deleted_and_created_again(root, registry):
    mod = parsed(registry, root / "mod.py")
    mod.write_text("X = 2\n")
    later_mtime(mod)
    return ([FileDeletedEvent(str(mod)), FileCreatedEvent(str(mod)), FileModifiedEvent(str(mod))],
            [("FileModifiedEvent", str(mod), True)])


def case_template_moved_away_and_written_again(root, registry):
    page = root / "page.html"
    page.write_text("<p>new</p>")
    return ([FileMovedEvent(str(page), str(page) + "~"), FileCreatedEvent(str(page)),
             FileModifiedEvent(str(page))],
            [("FileModifiedEvent", str(page), False)])


def case_module_modified_then_deleted(root, registry):
    mod = parsed(registry, root / "mod.py")
    mod.unlink()
    return ([FileModifiedEvent(str(mod)), FileDeletedEvent(str(mod))],
            [("FileDeletedEvent", str(mod), True)])


def case_module_moved_away(root, registry):
    mod = parsed(registry, root / "mod.py")
    mod.rename(root / "other.py")
    # A rename names where the file went.
    return ([FileMovedEvent(str(mod), str(root / "other.py"))],
            [("FileMovedEvent", str(mod), True)])


def case_moved_and_back_again(root, registry):
    mod = parsed(registry, root / "mod.py")
    return [FileMovedEvent(str(mod), str(root / "other.py"))], []


@pytest.mark.parametrize("name", ["x.PY", "x.pyc", ".py"])
def test_a_created_file_is_a_python_file_only_by_its_exact_extension(queue, verdicts, root, name):
    path = root / name
    path.write_text("")
    judge(queue, [FileCreatedEvent(str(path))])
    assert verdicts.calls == [("FileCreatedEvent", str(path), False)]


@pytest.mark.parametrize("case", [
    case_module_modified_twice, case_module_touched_with_the_same_bytes,
    case_module_notified_but_unchanged, case_new_file_created_then_modified,
    case_created_then_deleted, case_module_deleted_and_created_again,
    case_template_moved_away_and_written_again, case_module_modified_then_deleted,
    case_module_moved_away, case_moved_and_back_again,
], ids=lambda case: case.__name__[5:])
def test_one_verdict_per_burst(queue, verdicts, root, registry, case):
    events, expected = case(root, registry)
    judge(queue, events)
    assert verdicts.calls == expected
    assert queue.events == [] and queue.worker is None


@pytest.mark.parametrize("texts, expected", [
    (["", "  \n"], [False, False]),
    (["<p>a</p>", "\n<p>a</p>  \n", "<p>a</p>\r\n"], [True, False, False]),
    (["<p>a</p>\n", "<p>b</p>\n", "<p>a</p>\n"], [True, True, True]),
], ids=["empty at first", "white space and line ends", "real changes"])
def test_other_files_are_judged_by_their_text(queue, verdicts, root, texts, expected):
    page = root / "page.html"
    for text in texts:
        page.write_bytes(text.encode())
        before = len(verdicts.calls)
        judge(queue, [FileModifiedEvent(str(page))])
        assert (len(verdicts.calls) > before) is expected.pop(0)
    assert all(call == ("FileModifiedEvent", str(page), False) for call in verdicts.calls)


def test_two_files_give_two_verdicts_newest_first(queue, verdicts, pages):
    first, second = pages
    judge(queue, [FileModifiedEvent(str(first)), FileModifiedEvent(str(second)),
                  FileModifiedEvent(str(first))])
    assert [path for _, path, _ in verdicts.calls] == [str(first), str(second)]


def test_a_burst_of_notifications_is_one_batch_of_the_worker(queue, verdicts, root):
    page = root / "page.html"
    page.write_text("new")
    for _ in range(5):
        queue.enqueue(FileModifiedEvent(str(page)))
    worker = queue.worker
    assert worker.daemon
    queue.join_worker()
    assert verdicts.calls == [("FileModifiedEvent", str(page), False)]
    assert queue.worker is None


def test_a_failing_hook_drops_its_verdict_and_the_queue_goes_on(queue, verdicts, pages):
    first, second = pages

    def fail_on_a(event):
        if event.src_path == str(first):
            raise RuntimeError("hook failed")

    verdicts.behaviour = fail_on_a
    judge(queue, [FileModifiedEvent(str(second)), FileModifiedEvent(str(first))])
    assert [path for _, path, _ in verdicts.calls] == [str(first), str(second)]
    second.write_text("c")
    queue.enqueue(FileModifiedEvent(str(second)))
    verdicts.wait(3)


def test_a_notification_during_a_batch_waits_for_it_then_starts_a_new_batch(
        queue, verdicts, root):
    page = root / "page.html"
    page.write_text("one")
    release = threading.Event()
    verdicts.behaviour = lambda event: release.wait(DEADLINE)
    queue.enqueue(FileModifiedEvent(str(page)))
    verdicts.wait(1)
    page.write_text("two")
    waiting = threading.Thread(target=queue.enqueue, args=(FileModifiedEvent(str(page)),))
    waiting.start()
    waiting.join(0.2)
    assert waiting.is_alive(), "enqueue must wait while a batch is handled"
    release.set()
    waiting.join(DEADLINE)
    verdicts.wait(2)
    assert len(verdicts.calls) == 2


def test_a_notification_from_the_worker_itself_joins_the_next_batch(queue, verdicts, pages):
    first, second = pages

    def report_another(event):
        if event.src_path == str(first):
            queue.enqueue(FileModifiedEvent(str(second)))

    verdicts.behaviour = report_another
    queue.enqueue(FileModifiedEvent(str(first)))
    verdicts.wait(2)
    assert [path for _, path, _ in verdicts.calls] == [str(first), str(second)]


def test_closing_the_queue_ends_its_waits(queue, verdicts, root):
    page = root / "page.html"
    page.write_text("one")
    queue.enqueue(FileModifiedEvent(str(page)))
    worker = queue.worker
    queue.close()
    worker.join(DEADLINE)
    assert not worker.is_alive()
    queue.enqueue(FileModifiedEvent(str(page)))
    assert verdicts.calls == [] and queue.events == [FileModifiedEvent(str(page))]


def test_join_worker_needs_a_worker(queue):
    with pytest.raises(AssertionError) as raised:
        queue.join_worker()
    assert str(raised.value) == ""


def test_describe_event_and_watch_event(root):
    event = FileDeletedEvent(str(root / "x.py"))
    assert list(describe_event(event)) == ["event_type", "src_path"]
    assert describe_event(event)["event_type"] == "deleted"
    before = time.time()
    stamped = WatchEvent(event)
    assert stamped.event is event and before <= stamped.time <= time.time()


def test_python_files_saved_within_the_grace_period_are_one_batch(registry, root, monkeypatch):
    monkeypatch.setattr(EventQueue, "merge_period", 0.01)
    monkeypatch.setattr(EventQueue, "grace_period", 2.0)
    batches = []
    done = threading.Event()

    def on_batch(verdicts):
        batches.append([(type(event).__name__, pathlib.Path(event.src_path).name, flag)
                        for event, flag in verdicts])
        done.set()

    queue = EventQueue(hooks=EventQueue.Hooks(on_event=None, on_batch=on_batch),
                       source_registry=registry)
    try:
        for name in ("a.py", "b.py"):
            (root / name).write_text("X = 1\n")
        queue.enqueue(FileModifiedEvent(str(root / "a.py")))
        # Well past the merge period, within the grace period.
        time.sleep(0.2)
        queue.enqueue(FileModifiedEvent(str(root / "b.py")))
        assert done.wait(DEADLINE)
        assert batches == [[("FileModifiedEvent", "b.py", False),
                            ("FileModifiedEvent", "a.py", False)]]
    finally:
        queue.close()
