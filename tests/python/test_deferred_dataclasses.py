"""The engine's data classes are processed on their first use: whatever that use is, the class
comes out as the data class it would have been if processed when the engine loaded, and no second
class of that name is left behind."""

import json

import pytest

from conftest import run_python

# Describes a few engine data classes after `FIRST` (the first use of each) has run, in a fresh
# interpreter: fields, signature, doc, comparison and hashing, instances, class defaults, and the
# subclasses that their bases list.
DESCRIBE = """
import dataclasses, inspect, json
from tovarin.vessik.frames.frame_handlers import FrameReloadResult
from tovarin.vessik.command_line.run_targets import RunTarget, FileTarget
from tovarin.vessik.frames.mementos import Memento

{first}

def fields(cls):
    return [(f.name, None if f.default is dataclasses.MISSING else repr(f.default), f.init, f.repr,
             f.compare) for f in dataclasses.fields(cls)]

class Taken(Memento):
    def __init__(self, label):
        self.label = label
        super().__init__()

@dataclasses.dataclass
class Local(FileTarget):
    extra: int = 3

print(json.dumps({{
    "dataclasses": [dataclasses.is_dataclass(c) for c in (FrameReloadResult, FileTarget, Memento)],
    "fields": [fields(c) for c in (FrameReloadResult, RunTarget, FileTarget, Local)],
    "signatures": [str(inspect.signature(c)) for c in (FrameReloadResult, FileTarget, Local)],
    "docs": [c.__doc__ for c in (FrameReloadResult, FileTarget, Memento)],
    "hash": [c.__hash__ is None for c in (FrameReloadResult, FileTarget, Memento)],
    "instances": [FrameReloadResult(1) == FrameReloadResult(1), FrameReloadResult(1).ret,
                  FrameReloadResult(1) == FrameReloadResult(2), Taken("a").label,
                  Local(["x"], "f.py").extra, Local(["x"], "f.py").module],
    "defaults": [repr(FrameReloadResult.ret), FileTarget.module],
    "match": [getattr(c, "__match_args__", None) for c in (FrameReloadResult, FileTarget)],
    # A first use's own subclass (Early) aside.
    "subclasses": [sorted(s.__qualname__ for s in c.__subclasses__() if s.__name__ != "Early")
                   for c in (RunTarget, FileTarget, Memento)],
}}))
"""

FIRST_USES = {
    "nothing before the description": "",
    "an instance": "FrameReloadResult(); FileTarget(['a'], 'a.py')",
    "super() from a subclass": (
        "class Early(Memento):\n"
        "    def __init__(self):\n"
        "        super().__init__()\n"
        "Early()"),
    "a class default": "FrameReloadResult.error; FileTarget.module",
    "the fields": "dataclasses.fields(FileTarget); dataclasses.fields(FrameReloadResult)",
    "the signature": "inspect.signature(FileTarget); inspect.signature(FrameReloadResult)",
    "the doc": "FileTarget.__doc__; FrameReloadResult.__doc__; Memento.__doc__",
    "a data-class subclass": (
        "@dataclasses.dataclass\n"
        "class Early(FileTarget):\n"
        "    more: int = 1\n"
        "Early(['a'], 'a.py')"),
}


def describe(first):
    result = run_python(DESCRIBE.format(first=first))
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@pytest.fixture(scope="module")
def processed_at_once():
    # Every class processed by its first lookup of its fields, before anything else.
    return describe("for c in (FrameReloadResult, RunTarget, FileTarget, Memento):\n"
                    "    c.__dataclass_fields__")


@pytest.mark.parametrize("first", list(FIRST_USES), ids=list(FIRST_USES))
def test_a_data_class_is_the_same_whatever_its_first_use(processed_at_once, first):
    assert describe(FIRST_USES[first]) == processed_at_once


def test_the_description_is_that_of_the_data_classes(processed_at_once):
    got = processed_at_once
    assert got["dataclasses"] == [True, True, True]
    assert got["instances"] == [True, 1, False, "a", 3, "__main__"]
    assert got["defaults"] == ["None", "__main__"]
    assert got["signatures"][2].endswith("module: str = '__main__', extra: int = 3) -> None")
    assert got["subclasses"][:2] == [["FileTarget", "ModuleTarget"], ["Local", "ScriptTarget"]]
    assert "Taken" in got["subclasses"][2]


def test_threads_that_first_use_a_class_together_all_get_the_data_class():
    code = """
    import threading, json
    from tovarin.vessik.frames.frame_handlers import FrameReloadResult
    from tovarin.vessik.command_line.run_targets import FileTarget
    start, results = threading.Barrier(8), []

    def use():
        start.wait()
        results.append((FrameReloadResult(ret=2).ret, FileTarget(["a"], "a.py").module))

    threads = [threading.Thread(target=use) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(json.dumps(results))
    """
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == [[2, "__main__"]] * 8


def test_a_data_class_with_a_property_waits_for_its_first_use_and_its_property_keeps_its_name():
    result = run_python("""
        import dataclasses
        from tovarin.vessik.support.disk_cache import CacheEntry
        from tovarin.vessik.integrations.sqlalchemy_plugin import SqlalchemyPlugin
        classes = [(CacheEntry, "is_modified"), (SqlalchemyPlugin, "engines")]
        print([type(vars(cls)["__init__"]).__name__ for cls, _ in classes])
        for cls, name in classes:
            print([field.name for field in dataclasses.fields(cls)][:2])
            try:
                setattr(object.__new__(cls), name, 1)
            except AttributeError as error:
                print(error)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "['_DataclassTrigger', '_DataclassTrigger']",
        "['path', 'from_cache']",
        "property 'is_modified' of 'CacheEntry' object has no setter",
        "['registry', 'logger']",
        "property 'engines' of 'SqlalchemyPlugin' object has no setter",
    ]
