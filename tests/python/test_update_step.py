"""The frame update step: the mapping of a frame's line from the old text of its definition to
the new one, and what executing a step does with the frame record, the frame restarter and the
debugger bridge (both stand-ins here)."""

import sys
import textwrap
import threading

import pytest

from tovarin.vessik import source_model as sm
from tovarin.vessik.frames import UpdateFrameStep
from tovarin.vessik.frames.frame_records import FrameRecord

OLD = """\
def f(a):
    x = 1
    y = 2
    z = 3
    return x
"""

# new text -> the new line of each old line from 1 (the def) to 7 (past the end).
MAPPINGS = {
    "unchanged": (OLD, [5, 2, 3, 4, 5, 5, 5]),
    "moved down by two lines": ("import os\n\n" + OLD, [7, 4, 5, 6, 7, 7, 7]),
    "two lines inserted above y": (OLD.replace("    y = 2\n", "    w = 0\n    v = 0\n    y = 2\n"),
                                   [7, 2, 5, 6, 7, 7, 7]),
    "y replaced by three lines": (OLD.replace("    y = 2\n", "    qq\n    rr\n    ss\n"),
                                  [7, 2, 4, 6, 7, 7, 7]),
    "y deleted": (OLD.replace("    y = 2\n", ""), [4, 2, 3, 3, 4, 4, 4]),
}


@pytest.fixture
def symbols(tmp_path):
    """The symbol of f in a text, parsed by the source model (each text a file of its own)."""
    registry = sm.SourceRegistry(tmp_path / "home")
    made = []

    def symbol_of(text):
        path = tmp_path / f"m{len(made)}.py"
        path.write_text(textwrap.dedent(text))
        source = registry.add_file(path, path.stem)
        source.preprocess()
        made.append(source)
        return source.key.lookup("f")

    return symbol_of


@pytest.mark.parametrize("case", list(MAPPINGS))
def test_a_line_keeps_its_place_in_the_new_text(symbols, case):
    text, expected = MAPPINGS[case]
    old, new = symbols(OLD).span, symbols(text).span
    # A line of the body keeps its place in an unchanged stretch, shifts with the changes above
    # it, goes into the lines that replace it, stays where a deleted line stood; a line outside
    # the body maps to the end of the new body.
    assert [UpdateFrameStep.map_line(old, new, line) for line in range(1, 8)] == expected


class Recorder:
    """A frame restarter and debugger bridge that record what the step asks of them."""

    def __init__(self):
        self.calls = []

    def jump_to_reload_handler(self, record):
        self.calls.append(("jump", record))

    def run_and_break_in_line(self, line, thread_id, symbol):
        self.calls.append(("run to", line, thread_id == threading.get_ident(), symbol.name))


def step_for(old=None, new=None):
    record = FrameRecord(module=None, py_obj=sys._getframe(1), frame_manager=None,
                         thread_id=threading.get_ident(), line=3)
    record.old_symbol, record.new_symbol = old, new
    helper = Recorder()
    return UpdateFrameStep(obj=record, frame_manager=None, frame_restarter=helper,
                           debugger=helper), helper


@pytest.mark.parametrize("edited, line", [(None, 3), ("import os\n\n" + OLD, 5)],
                         ids=["unchanged: its own line", "edited: the mapped line"])
def test_executing_a_step_jumps_and_runs_to_the_line(symbols, edited, line):
    step, helper = step_for(symbols(OLD), edited and symbols(edited))
    executed = []
    step.execute(executed)
    assert executed == [step]
    assert helper.calls == [("jump", step.obj), ("run to", line, True, "f")]


def test_a_step_without_the_old_symbol_fails_before_it_moves_anything():
    step, helper = step_for()
    executed = []
    with pytest.raises(AssertionError):
        step.execute(executed)
    assert executed == [step] and helper.calls == []
    assert (step.name, UpdateFrameStep.order) == ("Update", 100)
