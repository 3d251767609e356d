"""A reload models only the top-level statements whose text changed and takes the others from the
live version: the model it gets (key tree with every span, exports, imports, bindings) must be
the one that modelling the whole new text gives, and the reload must do what it does on the
whole-text path. Each edit runs twice in fresh interpreters under the stand-in core with the
engine's own kinds: once as it comes, once with a tracked module that the text reads (`later`)
imported just before the save (a key that the live model read changed: the reload then models the
whole text)."""

import textwrap

import pytest

SCENARIO = """
import importlib, pathlib, sys, types
path = core.root / "app.py"

def write(text):
    if isinstance(text, bytes):
        path.write_bytes(text)
    else:
        path.write_text(text)

def values(module):
    shown = {}
    for name, value in sorted(vars(module).items()):
        if name.startswith("__"):
            continue
        if isinstance(value, types.FunctionType):
            code = value.__code__
            result = value() if code.co_argcount == 0 else None
            shown[name] = ["function", code.co_firstlineno, repr(result)]
        elif isinstance(value, type):
            members = {}
            for key, member in sorted(vars(value).items()):
                function = getattr(member, "__func__", member)
                if isinstance(function, types.FunctionType):
                    members[key] = function.__code__.co_firstlineno
                elif not key.startswith("__"):
                    members[key] = repr(member) if isinstance(member, (int, str)) else (
                        type(member).__name__)
            shown[name] = ["class", members]
        elif not isinstance(value, types.ModuleType):
            shown[name] = repr(value)
    return shown

def save(text):
    live = core.record("app.py").symbol if "app" in sys.modules else None
    write(text)
    try:
        actions = core.reload("app.py")
    except BaseException as error:
        # The user's error (a syntax error with its line, a refused change) as the reload
        # shows it.
        actions = ["failed", type(error).__name__, str(error)]
    # A failed save leaves the live model: only a model this save made counts.
    key = core.record("app.py").symbol
    made = key is not live and key.built_on_live
    return [actions, values(sys.modules["app"]), made, key.model_summary(), text]

import app
# The first save after the import: its model is built on the import's.
first = save(SAVED)
if WHOLE:
    import later
# The edit, then a comment-only save on top of it (a model built on one built that way).
again = b"# again\\n" + EDITED if isinstance(EDITED, bytes) else "# again\\n" + EDITED
saves = [first, save(EDITED), save(again)]
# Each text modelled whole as an import would model it (once the saves are done: a model made
# meanwhile would change the registry).
from tovarin.vessik.source_model import SourceModule
for entry in saves:
    text = entry.pop()
    if entry[2]:
        write(text)
        whole = SourceModule(path=path, module_name="app")
        whole.preprocess()
        whole.process()
        assert not whole.key.built_on_live
        entry[3] = entry[3] == whole.key.model_summary()
report(saves)
"""

TEXT = """\
from __future__ import annotations
import os

LIMIT = 10
PATHS = os.path.join("a", "b")
SPARE = None if True else later.value

def deco(function):
    function.marked = True
    return function

def first():
    return LIMIT

@deco
def second():
    return first() + 1

class Shape:
    size = 1

    def area(self):
        return self.size * 2

    @property
    def double(self):
        return 2

if LIMIT > 5:
    BIG = True
else:
    BIG = False

def text():
    '''
x = 1
def fake():
    pass
'''
    return "text"
"""


def edited(*changes, text=TEXT):
    for before, after in changes:
        assert before in text, before
        text = text.replace(before, after, 1)
    return text


CASES = {
    # (edited text, whether its model is built on the live one, and whether that of a
    # comment-only save after it is: by default unless the edit failed)
    "function body": (edited(("return LIMIT", "return LIMIT + 1")), True),
    "value": (edited(("LIMIT = 10", "LIMIT = 20")), True),
    "comment only": (edited(("import os\n", "import os\n# a note\n")), True),
    "blank lines before everything": (edited(("LIMIT = 10", "\n\n\nLIMIT = 10")), True),
    "whitespace at line ends": (edited(("LIMIT = 10\n", "LIMIT = 10   \n")), True),
    "comment inside a body": (edited(("return self.size * 2", "return self.size * 2  # x")),
                              True),
    "moved functions": (edited(("def first():\n    return LIMIT\n\n", ""),
                               ("class Shape:", "def first():\n    return LIMIT\n\nclass Shape:")),
                        True),
    "changed decorator": (edited(("@deco\ndef second", "@deco\n@deco\ndef second")), True),
    "edit inside a class body": (edited(("    size = 1", "    size = 3")), True),
    "method edit": (edited(("return self.size * 2", "return self.size * 4")), True),
    "a statement becomes two": (edited(("LIMIT = 10\n", "LIMIT = 10\nOTHER = LIMIT + 1\n")),
                                True),
    "two become one": (edited(("LIMIT = 10\n", ""),
                              ("SPARE = None", "LIMIT, SPARE = 10, None\nDROP = None")), True),
    "removed value": (edited(("SPARE = None if True else later.value\n", "")), True),
    "new function": (edited(("class Shape:", "def third():\n    return 3\n\nclass Shape:")),
                     True),
    "removed function": (edited(("def first():\n    return LIMIT\n\n", ""),
                                ("return first() + 1", "return 1")), False),
    "a new name a kept statement reads": (edited(("LIMIT = 10", "LIMIT = 10\nlater = 1")), False),
    "changed import": (edited(("import os\n", "import os, sys\n")), False),
    "syntax error": (edited(("def first():", "def first(:")), False),
    # Not split at all: the comment-only save after it models the whole text too.
    "two statements on a line": (edited(("LIMIT = 10", "LIMIT = 10; OTHER = 2")), False, False),
    "edited top-level if": (edited(("BIG = True", "BIG = 1")), False),
    "text inside a string at column 0": (edited(("x = 1\n", "x = 2\n")), True),
    "unclosed bracket": (edited(("LIMIT = 10", "LIMIT = (10")), False),
    "encoding cookie": (
        b"# -*- coding: latin-1 -*-\nNAME = '\xe9t\xe9'\nSPARE = None if True else later.value\n"
        b"\ndef f():\n    return NAME * 2\n", True),
}
SAVED = {
    "encoding cookie": b"# -*- coding: latin-1 -*-\nNAME = '\xe9t\xe9'\n"
                       b"SPARE = None if True else later.value\n\ndef f():\n    return NAME\n",
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_model_built_on_the_live_one_is_the_whole_texts(engine_scenario, case):
    text, quick, *again = CASES[case]
    saved = SAVED.get(case, TEXT)
    first = saved.replace(b"return NAME", b"return 0") if isinstance(saved, bytes) else (
        saved.replace("LIMIT = 10", "LIMIT = 9"))
    files = {"app.py": first, "later.py": "value = 1\n"}
    runs = []
    for whole in (False, True):
        code = f"SAVED = {saved!r}\nEDITED = {text!r}\nWHOLE = {whole!r}\n" + SCENARIO
        runs.append(engine_scenario(textwrap.dedent(code), files))
    for index, (quick_run, whole_run) in enumerate(zip(*runs)):
        actions, values, built_on_live, same = quick_run
        whole_actions, whole_values, forced, _ = whole_run
        # The first save builds on the import's model; the comment-only save after the edit
        # builds on the edit's unless the edit failed.
        assert built_on_live is (True if index == 0 else quick if index == 1 else
                                 again[0] if again else actions[0] != "failed")
        if built_on_live:
            assert same is True
        # What the reload did and what the program holds after it are those of the whole-text
        # path.
        assert (actions, values) == (whole_actions, whole_values)
        if index == 1:
            assert forced is False


def test_the_new_texts_source_stands_for_the_file_until_a_rollback(engine_scenario):
    got = engine_scenario(
        """
        import app
        registry = core.source_registry
        record = core.record("app.py")
        path = core.root / "app.py"
        def held():
            return [record.source is registry.modules_by_path[path],
                    record.source.key.content_hash == record.symbol.content_hash]
        imported = record.source
        core.edit("app.py", "def f():\\n    return 2\\n")
        core.reload("app.py")
        after = held() + [record.source is not imported]
        core.patcher.rollback()
        report([after, held(), record.source is imported, app.f()])
        """,
        {"app.py": "def f():\n    return 1\n"},
    )
    assert got == [[True, True, True], [True, True], True, 1]


ROLLED_BACK = {
    "definitions": "import os\n\ndef f():\n    return 0\n\nclass C:\n    size = 1\n\n"
                   "    def get(self):\n        return self.size + f()\n\n"
                   "if __name__ == '__main__':\n    MAIN = 1\n",
    "with __all__": "__all__ = ['f', 'C']\n\ndef f():\n    return 0\n\nclass C:\n"
                    "    def get(self):\n        return f()\n",
}


@pytest.mark.parametrize("reloads", [1, 3])
@pytest.mark.parametrize("case", list(ROLLED_BACK))
def test_a_rollback_gives_back_the_version_before_with_its_whole_model(
        engine_scenario, case, reloads):
    # Once a reload has succeeded, the version before keeps only its text and what names it;
    # the rollback builds its model again, and it is the model it had.
    got = engine_scenario(
        f"""
        import app
        record = core.record("app.py")
        for n in range(1, {reloads} + 1):
            before, summary = record.symbol, record.symbol.model_summary()
            core.edit("app.py", TEXT.replace("return 0", f"return {{n}}"))
            core.reload("app.py")
        kept = [len(before.children), app.f()]
        core.patcher.rollback()
        back = [record.symbol is before, record.symbol.model_summary() == summary, app.f()]
        core.edit("app.py", TEXT.replace("return 0", "return 9"))
        core.reload("app.py")
        report([kept, back, app.f(), app.C().get()])
        """.replace("TEXT", repr(ROLLED_BACK[case])),
        {"app.py": ROLLED_BACK[case]},
    )
    assert got == [[0, reloads], [True, True, reloads - 1], 9, 9 if case == "with __all__" else 10]


SHARED = ("X = 1\n\ndef g():\n    return X\n\ndef f():\n    return 0\n\n"
          "def h():\n    return 2\n")


@pytest.mark.parametrize("edit, fails", [
    ("def f():\n    y = 1\n    return y\n", False),
    ("def f():\n    return 1 / 0\n\nY = f()\n", True),
])
def test_a_statement_at_its_lines_shares_the_live_keys_and_one_that_moved_gets_its_own(
        engine_scenario, edit, fails):
    # Each save builds on the live model: g keeps its lines, h moves. A failed reload gives the
    # keys it borrowed back to the live version.
    got = engine_scenario(
        f"""
        import app
        record = core.record("app.py")
        core.edit("app.py", TEXT.replace("return 0", "return 5"))
        core.reload("app.py")
        live = record.symbol
        g, h = live.lookup("g"), live.lookup("h")
        core.edit("app.py", TEXT.replace("def f():\\n    return 0\\n", EDIT))
        try:
            core.reload("app.py")
        except BaseException:
            core.patcher.rollback()
        now = record.symbol
        shown = [[key is (g, h)[i], key.parent is now, key.span.lines == now.span.lines,
                  key.span.first_line] for i, key in enumerate([now.lookup("g"), now.lookup("h")])]
        report([now is live, now.built_on_live, shown, app.g(), app.h()])
        """.replace("TEXT", repr(SHARED)).replace("EDIT", repr(edit)),
        {"app.py": SHARED},
    )
    rolled_back, built_on_live, (g, h), *values = got
    assert (rolled_back, built_on_live) == (fails, True)
    assert g == [True, True, True, 3]
    assert h == ([True, True, True, 9] if fails else [False, True, True, 10])
    assert values == [1, 2]


SAVES_ACROSS_FILES = """
import sys
from tovarin.vessik.source_model import SourceModule
import app, other, third

def save(name, text):
    core.edit(name, text)
    core.reload(name)
    return core.record(name).symbol.built_on_live

APP = "import other\\n\\nLIMIT = {}\\n\\ndef f():\\n    return LIMIT\\n"
made = [save("app.py", APP.format(2))]
for name, text in STEPS:
    made.append(save(name, text))
    made.append(save("app.py", APP.format(len(made) + 2)))
# The last model of app is the one its whole text gives now.
whole = SourceModule(path=core.root / "app.py", module_name="app")
whole.preprocess()
whole.process()
report([made, core.record("app.py").symbol.model_summary() == whole.key.model_summary(),
        sys.modules["app"].f()])
"""


@pytest.mark.parametrize("steps, made", [
    # A save of a file that app does not read leaves app's next save on the quick path.
    ([("third.py", "Y = 2\n")], [True, True, True]),
    # A save of a file that app imports changes what app's model read: app's next save models
    # its whole text, and the one after builds on that.
    ([("other.py", "X = 2\n"), ("third.py", "Y = 3\n")], [True, True, False, True, True]),
], ids=["file not read", "file read"])
def test_a_save_of_another_file_sends_only_its_readers_to_the_whole_text(engine_scenario, steps,
                                                                        made):
    files = {"app.py": "import other\n\nLIMIT = 1\n\ndef f():\n    return LIMIT\n",
             "other.py": "X = 1\n", "third.py": "Y = 1\n"}
    got = engine_scenario(f"STEPS = {steps!r}\n" + textwrap.dedent(SAVES_ACROSS_FILES), files)
    assert got == [made, True, len(made) + 1]


FIRST_SAVE_ON_A_WARM_CACHE = """
from tovarin.vessik.source_model import SourceModule
import app
if RUN == "warm":
    cached = core.record("app.py").symbol.from_cache
    made = []
    for limit in (2, 3):
        core.edit("app.py", APP.format(limit))
        core.reload("app.py")
        made.append(core.record("app.py").symbol.built_on_live)
    whole = SourceModule(path=core.root / "app.py", module_name="app")
    whole.preprocess()
    whole.process()
    report([cached, made,
            core.record("app.py").symbol.model_summary() == whole.key.model_summary(), app.f()])
else:
    report([core.record("app.py").symbol.from_cache])
"""


@pytest.mark.parametrize("imports, changed, made", [
    # Its model found none of the modules it looked up: the cached model is its text's still.
    ("import os\n", {}, [True, True]),
    # It read a tracked module's key, which holds the same model: likewise.
    ("import other\n", {}, [True, True]),
    # That module's text changed between the runs: the first save models the whole text.
    ("import other\n", {"other.py": "import os\nX = 1\n"}, [False, True]),
    # A package's key holds the modules linked into it so far: the same.
    ("import pkg\n", {}, [False, True]),
], ids=["no tracked module read", "a tracked module read", "a read module changed",
        "a package read"])
def test_the_first_save_after_an_import_from_the_cache(engine_scenario, imports, changed, made):
    app = imports + "\nLIMIT = {}\n\ndef f():\n    return LIMIT + 1\n"
    files = {"app.py": app.format(1), "other.py": "import os\n", "pkg/__init__.py": "",
             "pkg/part.py": "import pkg\n"}
    runs = []
    for run in ("cold", "warm"):
        code = f"RUN = {run!r}\nAPP = {app!r}\n" + textwrap.dedent(FIRST_SAVE_ON_A_WARM_CACHE)
        runs.append(engine_scenario(code, files if run == "cold" else changed))
    assert runs == [[False], [True, made, True, 4]]


SHARED_SCOPES = """
from tovarin.vessik.source_model import SourceModule
import app
record = core.record("app.py")
got = []
for text in STEPS:
    core.edit("app.py", text)
    core.reload("app.py")
    got.append([record.symbol.built_on_live, app.f(), app.Y, app.C.size])
# The last model is the one its whole text gives (modelled last: the whole text's key stands
# for the file in the registry from then on).
whole = SourceModule(path=core.root / "app.py", module_name="app")
whole.preprocess()
whole.process()
report([got, record.symbol.model_summary() == whole.key.model_summary()])
"""
SCOPED = "X = 1\n\ndef f():\n    return 0\n\nY = X + 1\n\nclass C:\n    size = X\n"


def test_versions_that_share_their_scopes_still_see_what_a_later_edit_changes(engine_scenario):
    # Body edits leave every binding as it was: the new versions share the scopes of the ones
    # before, which are hollowed meanwhile. A later edit of X must still reach Y and C.size,
    # which read it, and a new name must reach the scopes.
    steps = [SCOPED.replace("return 0", f"return {n}") for n in (1, 2, 3)]
    steps.append(steps[-1].replace("X = 1", "X = 5"))
    steps.append(steps[-1].replace("    return 3\n", "    return Z\n\nZ = 7\n"))
    got = engine_scenario(f"STEPS = {steps!r}\n" + textwrap.dedent(SHARED_SCOPES),
                          {"app.py": SCOPED})
    assert got == [[[True, 1, 2, 1], [True, 2, 2, 1], [True, 3, 2, 1], [True, 3, 6, 5],
                    [True, 7, 6, 5]], True]
