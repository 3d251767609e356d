"""The user's view of a reload with the engine's own kinds: a program imports app (and b imports
from it), app.py is edited and the patcher reloads it through the module update; the executed
actions read as the user sees them, and the running program shows the new code. Each case runs
in a fresh interpreter under the stand-in core of engine_stand_in.py."""

import json
import pathlib
import textwrap

import pytest

TESTS_DIR = str(pathlib.Path(__file__).parent)

PRELUDE = """
import sys
sys.path.insert(0, {tests_dir!r})
from engine_stand_in import *
core, messages = start({root!r}, kinds=(), frames={frames!r})
"""

CODE = """
import app, b
before = {{name: getattr(app, name) for name in dir(app)}}
exec({setup!r})
core.edit("app.py", {new!r})
executed = core.reload("app.py")
from tovarin.vessik.frames import FrameRestarter
injected = FrameRestarter.is_injected_code(core.record("app.py").code)
report([executed, [bool(eval(check)) for check in {checks!r}], injected])
"""


def run_case(run_python, tmp_path, old, new, users, setup, checks, frames=False):
    root = tmp_path / "project"
    root.mkdir()
    (root / "app.py").write_text(textwrap.dedent(old))
    (root / "b.py").write_text(textwrap.dedent(users))
    code = PRELUDE.format(tests_dir=TESTS_DIR, root=str(root), frames=frames) + CODE.format(
        setup=setup, new=textwrap.dedent(new), checks=checks)
    result = run_python(code, cwd=str(tmp_path), env={"HOME": str(tmp_path)})
    assert result.returncode == 0, result.stdout + result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


GREETER = """
class Base:
    def hello(self):
        return "base"

class Greeter(Base):
    def hello(self):
        return "hi"
"""

CASES = {
    "function body edited": (
        "def compute():\n    return 1\n", "def compute():\n    return 2\n",
        "from app import compute\n", "",
        ["Update Function: app.compute"],
        ["app.compute() == 2", "b.compute() == 2", "b.compute is before['compute']"]),
    "method added": (
        GREETER, GREETER + "\n    def shout(self):\n        return super().hello().upper()\n",
        "import app\n", "g = app.Greeter()",
        ["Add Method: app.Greeter.shout"],
        ["g.shout() == 'BASE'"]),
    "default changed": (
        "def f(x=1):\n    return x\n", "def f(x=2):\n    return x\n", "import app\n", "",
        ["Update Function: app.f"], ["app.f() == 2"]),
    "variable changed": (
        "TIMEOUT = 5\n", "TIMEOUT = 10\n", "from app import TIMEOUT\n", "",
        # b runs again and takes the new value of the name it imports.
        ["Update Variable: app.TIMEOUT", "Update Module: b", "Update Foreigner: b.TIMEOUT"],
        ["app.TIMEOUT == 10", "b.TIMEOUT == 10"]),
    "property setter added": (
        "class C:\n    @property\n    def x(self):\n        return 1\n",
        "class C:\n    @property\n    def x(self):\n        return 1\n"
        "    @x.setter\n    def x(self, value):\n        self.v = value\n",
        "import app\n", "obj = app.C()",
        ["Update Property: app.C.x"],
        ["setattr(obj, 'x', 1) or obj.v == 1"]),
    "enumeration value changed": (
        "import enum\nclass Color(enum.Enum):\n    A = 1\n    B = 2\n",
        "import enum\nclass Color(enum.Enum):\n    A = 1\n    B = 3\n",
        "from app import Color\n", "held = app.Color.B",
        ["Update EnumAttr: app.Color.B"],
        ["app.Color(3) is app.Color.B is held", "b.Color is app.Color"]),
    "data class field added": (
        "from dataclasses import dataclass\n@dataclass\nclass Point:\n    x: int\n    y: int\n",
        "from dataclasses import dataclass\n@dataclass\nclass Point:\n    x: int\n    y: int\n"
        "    z: int = 0\n",
        "import app\n", "",
        ["Update DataClass: app.Point", "Add Variable: app.Point.z"],
        ["app.Point(1, 2) == app.Point(1, 2, 0)", "'z=3' in repr(app.Point(1, 2, 3))"]),
}


@pytest.mark.parametrize("frames", [False, True], ids=["plain", "frame reloading"])
@pytest.mark.parametrize("case", list(CASES))
def test_what_the_user_sees(run_python, tmp_path, case, frames):
    """The same with frame reloading on: the module runs with its frame-reload headers."""
    old, new, users, setup, actions, checks = CASES[case]
    executed, results, injected = run_case(run_python, tmp_path, old, new, users, setup, checks,
                                           frames)
    # The module update comes first: it holds the actions of the module's new text.
    assert executed[0] == "Update Module: app"
    assert executed[1:] == actions
    assert all(results), dict(zip(checks, results))
    assert injected == frames
