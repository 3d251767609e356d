"""The on-disk cache: records, their fingerprints, the store and what it survives."""

import dataclasses
import hashlib
import hmac
import importlib.util
import json
import marshal
import os
import pickle
import shutil
import stat
import sys
import tempfile
import textwrap
import threading
import time
import types
from pathlib import Path

import pytest

from tovarin.__version__ import version
from tovarin.vessik.environ import env
from tovarin.vessik.support.disk_cache import CacheEntry, DiskCache


@dataclasses.dataclass
class Symbols(CacheEntry):
    names: list = dataclasses.field(default_factory=list)


class SymbolCache(DiskCache[Symbols]):
    pass


CURRENT_INFO = {
    "version": version,
    "cache_tag": sys.implementation.cache_tag,
    "magic_number": importlib.util.MAGIC_NUMBER.hex(),
}


@pytest.fixture(autouse=True)
def own_home(home):
    """Every test here has a home directory of its own."""
    return home


@pytest.fixture
def project(tmp_path):
    path = tmp_path / "project"
    path.mkdir()
    return path


@pytest.fixture
def source(project):
    path = project / "app.py"
    path.write_text("def main():\n    return 1\n")
    return path


def record_file(cache, path):
    return cache.directory / (CacheEntry.hash_of_path(path) + ".pkl")


def age(path, seconds=3600):
    """Moves the file's modification time into the past, well before any fingerprint."""
    stamp = time.time_ns() - seconds * 1_000_000_000
    os.utime(path, ns=(stamp, stamp))


def test_a_new_store_is_a_private_directory_holding_only_its_info_file(project, home):
    cache = SymbolCache(project, "sources")
    assert cache.directory == project / ".tovarin" / "sources"
    assert cache.info_path == cache.directory / "info.json"
    assert os.listdir(cache.directory) == ["info.json"]
    assert cache.info_path.read_bytes() == json.dumps(CURRENT_INFO).encode()
    assert cache.info == CURRENT_INFO
    for directory in (cache.directory, cache.directory.parent):
        assert stat.S_IMODE(directory.stat().st_mode) == 0o700
    key = home / ".tovarin" / "cache_key"
    assert stat.S_IMODE(key.stat().st_mode) == 0o600 and key.stat().st_size == 32


def test_a_stored_record_loads_in_a_later_store_with_its_fingerprint(project, source):
    cache = SymbolCache(project, "sources")
    record = Symbols(source, names=["main"])
    assert record.from_cache is False
    cache.store(record)
    assert sorted(os.listdir(cache.directory)) == sorted(
        ["info.json", record.path_hash + ".pkl"]
    ), "no temporary file is left behind"

    loaded = SymbolCache(project, "sources").load(source)
    assert loaded.from_cache is True
    assert vars(loaded) == {**vars(record), "from_cache": True}
    assert cache.load(project / "other.py") is None


@pytest.mark.parametrize("test_kind, recorded", [(None, []), ("integr", ["app.py"])])
def test_a_load_from_the_cache_is_recorded_for_the_test_hooks_in_the_engines_own_test_runs_only(
        run_python, project, source, home, test_kind, recorded):
    result = run_python(f"""
        import dataclasses, json, pathlib
        from tovarin.vessik.diagnostics import test_switches
        from tovarin.vessik.diagnostics.test_hooks import test_hooks
        from tovarin.vessik.support.disk_cache import CacheEntry, DiskCache
        @dataclasses.dataclass
        class Symbols(CacheEntry):
            names: list = dataclasses.field(default_factory=list)
        class SymbolCache(DiskCache[Symbols]):
            pass
        test_switches._set(test_kind={test_kind!r})
        source = pathlib.Path({str(source)!r})
        cache = SymbolCache(pathlib.Path({str(project)!r}), "sources")
        cache.store(Symbols(source, names=["main"]))
        assert cache.load(source).names == ["main"]
        print(json.dumps([pathlib.Path(path).name for path in test_hooks.records["sources"]]))
        """, env={"HOME": str(home)})
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == recorded


def test_a_record_carries_the_hmac_sha256_of_its_store_and_payload_under_the_users_key(
        project, source, home):
    cache = SymbolCache(project, "sources")
    cache.store(Symbols(source, names=["main"] * 3000))  # a payload larger than a hash block
    data = record_file(cache, source).read_bytes()
    key = (home / ".tovarin" / "cache_key").read_bytes()
    expected = hmac.new(key, b"tovarin cache record\0sources\0" + data[32:], "sha256").digest()
    assert data[:32] == expected


# A record as the engine wrote it before its store became a C++ class: the pickle (protocol 5)
# of a CachedBytecode for "app.py", holding the code of OLD_SOURCE, taken long after the file's
# modification time OLD_MTIME_NS.
OLD_RECORD = bytes.fromhex(
    "80059599010000000000008c24746f766172696e2e76657373696b2e6672616d65732e6672616d655f6d657461646174"
    "61948c0e43616368656442797465636f64659493942981947d94288c0470617468948c07706174686c6962948c09506f"
    "736978506174689493948c066170702e707994859452948c056d74696d65944741d7d784000000008c086d74696d655f"
    "6e73948a080000a0d8855734168c0473697a65944b068c047261637994898c09706174685f68617368948c2033663431"
    "65353436383933646336346237316161616361643132636164383135948c0c636f6e74656e745f68617368948c203637"
    "666562643838646639363130373031616365386365303932663065623662948c046461746194436be300000000000000"
    "00000000000100000000000000f30a000000970064005a00640153002902e9010000004e2901da0158a900f300000000"
    "da066170702e7079fa083c6d6f64756c653e720700000001000000730e000000f003010101d804058001800180017205"
    "000000948c0c6d616769635f6e756d626572948c0b61373064306430612d68339475622e"
)
OLD_SOURCE = b"X = 1\n"
OLD_MTIME_NS = 1_600_000_000_000_000_000


@pytest.mark.parametrize("changed, loads", [(False, True), (True, False)])
def test_a_record_written_by_an_earlier_engine_still_loads_while_its_file_is_unchanged(
        tmp_path, home, monkeypatch, changed, loads):
    from tovarin.vessik.frames.frame_metadata import BytecodeCache, CachedBytecode

    monkeypatch.chdir(tmp_path)
    source = Path("app.py")
    source.write_bytes(b"X = 22\n" if changed else OLD_SOURCE)
    os.utime(source, ns=(OLD_MTIME_NS, OLD_MTIME_NS))
    cache = BytecodeCache(tmp_path, name="bytecode")
    key = (home / ".tovarin" / "cache_key").read_bytes()
    tag = hmac.new(key, b"tovarin cache record\0bytecode\0" + OLD_RECORD, "sha256").digest()
    record_file(cache, source).write_bytes(tag + OLD_RECORD)

    loaded = cache.load(source)
    if not loads:
        assert loaded is None
        return
    assert type(loaded) is CachedBytecode and loaded.from_cache is True
    assert (loaded.path, loaded.mtime_ns, loaded.size, loaded.racy) == (source, OLD_MTIME_NS, 6, False)
    assert loaded.content_hash == hashlib.md5(OLD_SOURCE).hexdigest()
    namespace = {}
    exec(loaded.load(), namespace)
    assert namespace["X"] == 1


def test_storing_a_loaded_unchanged_record_writes_nothing(project, source):
    cache = SymbolCache(project, "sources")
    cache.store(Symbols(source))
    written = record_file(cache, source).stat()
    loaded = cache.load(source)
    cache.store(loaded)
    assert record_file(cache, source).stat().st_ino == written.st_ino


def test_a_loaded_record_whose_file_then_changed_is_written_again_and_misses(project, source):
    cache = SymbolCache(project, "sources")
    cache.store(Symbols(source, names=["main"]))
    loaded = cache.load(source)
    first = record_file(cache, source).stat()
    source.write_text("def main():\n    return 2 + 2\n")
    cache.store(loaded)
    assert record_file(cache, source).stat().st_ino != first.st_ino
    assert cache.load(source) is None


def rewrite_same_size(path):
    before = path.stat()
    text = path.read_text()
    path.write_text(text.replace("1", "7"))
    assert path.stat().st_size == before.st_size
    return before


@pytest.mark.parametrize(
    "settled, change, modified",
    [
        (False, "touch", False),
        (True, "touch", False),
        (True, "grow", True),
        (True, "same size", True),
        # Rewritten right after the fingerprint and stamped with the same time: the status
        # cannot tell, so the content is compared.
        (False, "same size and time", True),
        # A settled file's status is trusted without reading it.
        (True, "same size and time", False),
    ],
)
def test_modification_test(project, source, settled, change, modified):
    if settled:
        age(source)
    record = Symbols(source)
    fingerprint = (record.mtime, record.mtime_ns, record.size, record.content_hash)
    if change == "touch":
        age(source, 60)
    elif change == "grow":
        source.write_text(source.read_text() + "# more\n")
    elif change == "same size":
        rewrite_same_size(source)
    else:
        before = rewrite_same_size(source)
        os.utime(source, ns=(before.st_atime_ns, before.st_mtime_ns))
    assert record.is_modified is modified
    assert record.is_modified is modified
    assert (record.mtime, record.mtime_ns, record.size, record.content_hash) == fingerprint


def test_a_record_that_cannot_be_pickled_fails_without_turning_caching_off(project, source):
    cache = SymbolCache(project, "sources")
    with pytest.raises((pickle.PicklingError, AttributeError, TypeError)):
        cache.store(Symbols(source, names=[lambda: 1]))
    cache.store(Symbols(source, names=["fine"]))
    assert cache.load(source).names == ["fine"]


def test_a_record_whose_file_is_gone(project, source):
    cache = SymbolCache(project, "sources")
    record = Symbols(source)
    cache.store(record)
    source.unlink()
    with pytest.raises(FileNotFoundError):
        record.is_modified
    assert cache.load(source) is None
    with pytest.raises(FileNotFoundError):
        Symbols(source)


def test_with_caching_off_nothing_touches_the_disk(project, source, home, monkeypatch):
    monkeypatch.setattr(env, "caching", False)
    cache = SymbolCache(project, "sources")
    assert not (project / ".tovarin").exists() and not (home / ".tovarin").exists()
    record = Symbols(source)
    cache.store(record)
    assert not (project / ".tovarin").exists()
    assert cache.load(source) is None
    assert record.is_modified is False


def test_the_setting_is_read_at_every_call(project, source, monkeypatch):
    cache = SymbolCache(project, "sources")
    cache.store(Symbols(source, names=["kept"]))
    monkeypatch.setattr(env, "caching", False)
    assert cache.load(source) is None
    written = record_file(cache, source).stat()
    cache.store(Symbols(source, names=["ignored"]))
    assert record_file(cache, source).stat().st_ino == written.st_ino
    monkeypatch.setattr(env, "caching", True)
    assert cache.load(source).names == ["kept"]


def info_bytes(**changes):
    return json.dumps(dict(CURRENT_INFO, **changes)).encode()


@pytest.mark.parametrize(
    "info, kept",
    [
        (None, False),
        (b"{not json", False),
        (b'{"version": "\xff"}', False),
        (b"[1, 2]", False),
        (b'{"cache_tag": "cpython-311"}', False),
        (info_bytes(version="0.0.1"), False),
        (info_bytes(version="99.0"), False),
        (info_bytes(cache_tag="cpython-310"), False),
        (info_bytes(magic_number="6f0d0d0a"), False),
        (json.dumps({"version": version}).encode(), False),
        (info_bytes(), True),
        # Written otherwise than the engine writes it, with the same content.
        (json.dumps(CURRENT_INFO, separators=(",", ":")).encode(), True),
        (json.dumps(dict(reversed(CURRENT_INFO.items())), indent=1).encode(), True),
    ],
    ids=[
        "missing",
        "not-json",
        "not-utf8",
        "not-an-object",
        "no-version",
        "older-version",
        "newer-version",
        "other-cache-tag",
        "other-magic-number",
        "no-interpreter",
        "current",
        "current-compact",
        "current-reordered",
    ],
)
def test_a_store_is_reset_unless_its_info_file_is_current(project, source, info, kept):
    cache = SymbolCache(project, "sources")
    cache.store(Symbols(source))
    (cache.directory / "stray.txt").write_text("left by someone")
    if info is None:
        cache.info_path.unlink()
    else:
        cache.info_path.write_bytes(info)

    again = SymbolCache(project, "sources")
    assert record_file(again, source).exists() is kept
    assert (again.directory / "stray.txt").exists() is kept
    if not kept:
        assert os.listdir(again.directory) == ["info.json"]
        assert again.info_path.read_bytes() == info_bytes()
    assert again.info == CURRENT_INFO


class RunsCode:
    """Unpickling this runs code: it writes its marker file."""

    def __init__(self, marker):
        self.marker = str(marker)

    def __reduce__(self):
        return (exec, (f"open({self.marker!r}, 'w').write('ran')",))


def planted_pickle(case):
    return pickle.dumps(RunsCode(case.marker))


def planted_pickle_behind_a_forged_tag(case):
    return case.authentic[:32] + pickle.dumps(RunsCode(case.marker))


def planted_marshal(case):
    return marshal.dumps(compile(f"open({str(case.marker)!r}, 'w')", "planted", "exec"))


def truncated(case):
    return case.authentic[: len(case.authentic) // 2]


def from_another_store(case):
    other = SymbolCache(case.cache.root, "bytecode")
    other.store(Symbols(case.source))
    return record_file(other, case.source).read_bytes()


def for_another_path(case):
    other = case.source.with_name("other.py")
    other.write_text(case.source.read_text())
    case.cache.store(Symbols(other))
    return record_file(case.cache, other).read_bytes()


def written_with_another_users_key(case):
    elsewhere = case.cache.root.parent / "other-home"
    elsewhere.mkdir()
    case.monkeypatch.setenv("HOME", str(elsewhere))
    return case.authentic


@pytest.mark.parametrize(
    "plant",
    [
        planted_pickle,
        planted_pickle_behind_a_forged_tag,
        planted_marshal,
        truncated,
        from_another_store,
        for_another_path,
        written_with_another_users_key,
    ],
)
def test_a_record_this_user_did_not_write_for_this_path_is_a_miss(
    project, source, tmp_path, monkeypatch, plant
):
    cache = SymbolCache(project, "sources")
    cache.store(Symbols(source, names=["main"]))
    case = types.SimpleNamespace(
        cache=cache,
        source=source,
        marker=tmp_path / "ran",
        authentic=record_file(cache, source).read_bytes(),
        monkeypatch=monkeypatch,
    )
    record_file(cache, source).write_bytes(plant(case))

    assert cache.load(source) is None
    assert not case.marker.exists()
    # The next store replaces the planted file with a record that loads.
    cache.store(Symbols(source, names=["main"]))
    assert cache.load(source).names == ["main"]


def test_the_planted_pickle_would_run_code_if_it_were_unpickled(tmp_path):
    marker = tmp_path / "ran"
    pickle.loads(planted_pickle(types.SimpleNamespace(marker=marker)))
    assert marker.read_text() == "ran"


@pytest.mark.parametrize("kind", ["symlink", "fifo", "directory"])
def test_a_record_file_that_is_not_a_regular_file_is_a_miss(project, source, tmp_path, kind):
    cache = SymbolCache(project, "sources")
    cache.store(Symbols(source))
    target = record_file(cache, source)
    real = tmp_path / "real.pkl"
    shutil.move(target, real)
    if kind == "symlink":
        target.symlink_to(real)
    elif kind == "fifo":
        os.mkfifo(target)  # opening it for reading must not wait for a writer
    else:
        target.mkdir()
    assert cache.load(source) is None


def test_one_file_under_two_path_texts_has_two_records(project, source, monkeypatch):
    monkeypatch.chdir(project)
    cache = SymbolCache(project, "sources")
    relative = Path("app.py")
    cache.store(Symbols(relative, names=["relative"]))
    cache.store(Symbols(source, names=["absolute"]))
    assert record_file(cache, relative) != record_file(cache, source)
    assert cache.load(relative).names == ["relative"]
    assert cache.load(source).names == ["absolute"]


def test_two_stores_under_one_root_are_reset_separately(project, source):
    sources = SymbolCache(project, "sources")
    bytecode = SymbolCache(project, "bytecode")
    sources.store(Symbols(source, names=["s"]))
    bytecode.store(Symbols(source, names=["b"]))
    bytecode.info_path.write_bytes(info_bytes(version="0.0.1"))
    SymbolCache(project, "bytecode")
    assert sources.load(source).names == ["s"]
    assert bytecode.load(source) is None


def test_on_reset_runs_between_making_the_directory_and_writing_the_info_file(project):
    seen = []

    class Watched(SymbolCache):
        def on_reset(self):
            seen.append((self.directory.is_dir(), self.info_path.exists()))

    Watched(project, "sources")
    assert seen == [(True, False)]
    Watched(project, "sources")
    assert seen == [(True, False)], "a current store is not reset"


def test_a_store_subclass_hears_the_steps_the_store_calls_on_itself(project, source):
    calls = []

    class Counting(SymbolCache):
        def prepare(self):
            calls.append("prepare")
            super().prepare()

        def to_bytes(self, record):
            calls.append("to_bytes")
            return super().to_bytes(record)

        def from_bytes(self, data):
            calls.append("from_bytes")
            return super().from_bytes(data)

    cache = Counting(project, name="sources")
    cache.store(Symbols(source, names=["main"]))
    assert cache.load(source).names == ["main"]
    assert calls == ["prepare", "to_bytes", "from_bytes"]
    # Stores compare by root, name and directory within one class, as the data class did.
    assert cache == Counting(project, "sources") and cache != SymbolCache(project, "sources")
    assert repr(cache).startswith("test_a_store_subclass_hears_the_steps_the_store_calls_on_itself."
                                  "<locals>.Counting(root=")


@pytest.mark.parametrize(
    "name, error",
    [("", ValueError), (".", ValueError), ("..", ValueError), ("a/b", ValueError),
     ("a\0b", ValueError), (5, TypeError)],
)
def test_a_store_name_is_one_plain_directory_name(project, name, error):
    with pytest.raises(error):
        SymbolCache(project, name)
    assert not (project / ".tovarin").exists()


def test_digests_are_md5_of_utf8_text_or_of_the_bytes():
    assert CacheEntry.digest("é") == hashlib.md5("é".encode()).hexdigest()
    assert CacheEntry.digest(b"\x00\xff") == hashlib.md5(b"\x00\xff").hexdigest()
    assert CacheEntry.hash_of_path(Path("/src/a.py")) == hashlib.md5(b"/src/a.py").hexdigest()


def test_a_path_that_is_not_valid_utf8_can_be_cached(project):
    raw = os.fsencode(project) + b"/caf\xe9.py"
    Path(os.fsdecode(raw)).write_text("x = 1\n")
    path = Path(os.fsdecode(raw))
    assert CacheEntry.hash_of_path(path) == hashlib.md5(raw).hexdigest()
    cache = SymbolCache(project, "sources")
    cache.store(Symbols(path, names=["x"]))
    assert cache.load(path).names == ["x"]


def test_readers_never_meet_a_half_written_record(project, source):
    cache = SymbolCache(project, "sources")
    names = [f"name{i}" for i in range(20000)]  # a record of a few hundred kilobytes
    cache.store(Symbols(source, names=names))
    misses = []
    stop = threading.Event()

    def write():
        while not stop.is_set():
            cache.store(Symbols(source, names=names))

    writer = threading.Thread(target=write)
    writer.start()
    try:
        for _ in range(200):
            if cache.load(source) is None:
                misses.append(1)
    finally:
        stop.set()
        writer.join()
    assert misses == []


# ---- failures that switch caching off for the whole process, each in a fresh interpreter

SCRIPT = """\
import dataclasses, os, shutil, sys
from pathlib import Path
# The engine is loaded before the prelude may drop privileges: the checkout (and its .venv) can
# lie below a directory that only its owner may enter.
import tovarin.__version__
from tovarin.vessik.support.disk_cache import CacheEntry, DiskCache
{prelude}

@dataclasses.dataclass
class Rec(CacheEntry):
    note: str = ""

root, source, writable = Path({root!r}), Path({source!r}), Path({writable!r})
{make_cache}
cache.store(Rec(source, note="first"))
print("loaded", cache.load(source))
later = DiskCache(writable, "sources")
later.store(Rec(source))
print("later", later.directory.exists(), later.load(source))
print("survived")
"""

DROP_PRIVILEGES = """\
if os.geteuid() == 0:  # permission bits do not bind root: run as nobody
    os.setgroups([]); os.setgid(65534); os.setuid(65534)
"""


@pytest.fixture
def shared_dir():
    """A temporary directory that an unprivileged user can enter as well."""
    path = Path(tempfile.mkdtemp(prefix="tovarin-cache-"))
    path.chmod(0o755)
    yield path
    for directory, _, _ in os.walk(path):
        os.chmod(directory, 0o777)
    shutil.rmtree(path)


def scenario_read_only_project(base):
    (base / "project").chmod(0o555)
    return DROP_PRIVILEGES, "cache = DiskCache(root, 'sources')"


def scenario_project_path_is_a_file(base):
    (base / "project" / "blocker").write_text("")
    return "", "root = root / 'blocker'\ncache = DiskCache(root, 'sources')"


def scenario_store_vanished_before_a_write(base):
    return "", "cache = DiskCache(root, 'sources')\nshutil.rmtree(cache.directory)"


def scenario_no_home_for_the_key(base):
    home = base / "home"
    home.rmdir()
    home.write_text("a file where the home directory should be")
    return "", "cache = DiskCache(root, 'sources')"


def scenario_key_readable_by_others(base):
    key_dir = base / "home" / ".tovarin"
    key_dir.mkdir()
    (key_dir / "cache_key").write_bytes(b"k" * 32)
    (key_dir / "cache_key").chmod(0o644)
    return "", "cache = DiskCache(root, 'sources')"


def scenario_product_directory_is_a_link(base):
    victim = base / "victim"
    (victim / "sources").mkdir(parents=True)
    (victim / "sources" / "precious.txt").write_text("keep me")
    (base / "project" / ".tovarin").symlink_to(victim)
    return "", "cache = DiskCache(root, 'sources')"


def scenario_store_directory_is_a_link(base):
    victim = base / "victim"
    (victim / "sources").mkdir(parents=True)
    (victim / "sources" / "precious.txt").write_text("keep me")
    (base / "project" / ".tovarin").mkdir()
    (base / "project" / ".tovarin" / "sources").symlink_to(victim / "sources")
    return "", "cache = DiskCache(root, 'sources')"


@pytest.mark.parametrize(
    "scenario",
    [
        scenario_read_only_project,
        scenario_project_path_is_a_file,
        scenario_store_vanished_before_a_write,
        scenario_no_home_for_the_key,
        scenario_key_readable_by_others,
        scenario_product_directory_is_a_link,
        scenario_store_directory_is_a_link,
    ],
)
def test_a_store_that_cannot_be_used_turns_caching_off_and_the_program_goes_on(
    shared_dir, run_python, scenario
):
    project = shared_dir / "project"
    writable = shared_dir / "writable"
    home = shared_dir / "home"
    for directory in (project, writable, home):
        directory.mkdir()
        directory.chmod(0o777)
    source = project / "app.py"
    source.write_text("x = 1\n")
    source.chmod(0o644)
    prelude, make_cache = scenario(shared_dir)

    code = SCRIPT.format(
        prelude=prelude, make_cache=make_cache, root=str(project), source=str(source),
        writable=str(writable),
    )
    result = run_python(code, env={"HOME": str(home), "QM_CACHING": None})
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["loaded None", "later False None", "survived"]
    assert not (writable / ".tovarin").exists()
    victim = shared_dir / "victim" / "sources"
    if victim.exists():
        assert sorted(os.listdir(victim)) == ["precious.txt"]
    if scenario is scenario_read_only_project:
        assert not (project / ".tovarin").exists()
    if scenario is scenario_key_readable_by_others:
        assert (home / ".tovarin" / "cache_key").read_bytes() == b"k" * 32


def test_records_survive_a_restart_of_the_interpreter(shared_dir, run_python):
    script = textwrap.dedent(
        """\
        import dataclasses
        from pathlib import Path
        from tovarin.vessik.support.disk_cache import CacheEntry, DiskCache

        @dataclasses.dataclass
        class Rec(CacheEntry):
            note: str = ""

        source = Path({source!r})
        cache = DiskCache(source.parent, "bytecode")
        found = cache.load(source)
        print("found", None if found is None else (found.note, found.from_cache))
        if found is None:
            cache.store(Rec(source, note="compiled"))
        """
    )
    source = shared_dir / "mod.py"
    source.write_text("y = 2\n")
    env_vars = {"HOME": str(shared_dir), "QM_CACHING": None}
    outputs = [
        run_python(script.format(source=str(source)), env=env_vars) for _ in range(2)
    ]
    assert [r.returncode for r in outputs] == [0, 0], [r.stderr for r in outputs]
    assert [r.stdout.strip() for r in outputs] == ["found None", "found ('compiled', True)"]
