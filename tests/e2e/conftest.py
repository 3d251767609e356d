"""Fixtures of the end-to-end scenarios: a project directory and programs started in it."""

import pytest

from .debugged import DebuggedProgram
from .harness import Program, write


@pytest.fixture
def project(tmp_path):
    """An empty project directory, the working directory of the programs."""
    root = tmp_path / "project"
    root.mkdir()
    return root


def starting(project, program_class):
    """The body of a fixture that starts programs of `program_class` in the project and kills
    those that still run at the end of the test."""
    programs = []

    def run(files=None, target="app.py", args=(), env=None, cwd=None, **options):
        for name, text in (files or {}).items():
            write(project / name, text)
        program = program_class(cwd or project, target, args, env, **options)
        programs.append(program)
        return program

    yield run
    for program in programs:
        # Shown by pytest with a failing test's report only.
        print(f"--- {program.process.args} (exit status {program.process.poll()}):\n{program.output}")
        program.kill()


@pytest.fixture
def start(project):
    """start(files, target="app.py", args=(), env=None, cwd=None): writes the files into the
    project and starts the target under the engine, in the project or in `cwd`."""
    yield from starting(project, Program)


@pytest.fixture
def debug(project):
    """debug(files, target="app.py", args=(), env=None, mode="ID", breakpoints=(), module=False):
    writes the files into the project and starts the target under the IDE's debugger, as an IDE
    does: through pydev_proxy and a fake IDE in `mode` ("ID" or "LINE") that sets `breakpoints`
    before the program runs (see debugged.py)."""
    yield from starting(project, DebuggedProgram)
