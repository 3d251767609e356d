"""Fixtures of the end-to-end scenarios: a project directory and programs started in it."""

import pytest

from .harness import Program, write


@pytest.fixture
def project(tmp_path):
    """An empty project directory, the working directory of the programs."""
    root = tmp_path / "project"
    root.mkdir()
    return root


@pytest.fixture
def start(project):
    """start(files, target="app.py", args=(), env=None): writes the files into the project and
    starts the target under the engine; the program is killed at the end of the test if it still
    runs."""
    programs = []

    def run(files=None, target="app.py", args=(), env=None):
        for name, text in (files or {}).items():
            write(project / name, text)
        program = Program(project, target, args, env)
        programs.append(program)
        return program

    yield run
    for program in programs:
        program.kill()
