"""Helpers shared by the Python tests."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from environment import clean_environment, is_engine_variable

# The engine builds its settings from the environment when it is first imported: a developer's
# own QM_* variables must not change what the tests see, in this process or in the ones it starts.
for _name in [name for name in os.environ if is_engine_variable(name)]:
    del os.environ[_name]


def run_python(code, env=None, cwd=None, timeout=60):
    """Runs `code` in a fresh interpreter (this one's executable) and returns the completed
    process, with its output as text. `env` holds variables set on top of a clean environment."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=clean_environment(env), cwd=cwd, capture_output=True, text=True, timeout=timeout,
    )



TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

# The start of a program that runs under the stand-in core; `options` are more arguments of
# `start` ("kinds=()" for the engine's own kinds only).
STAND_IN_PRELUDE = """
import sys
sys.path.insert(0, {tests_dir!r})
from engine_stand_in import *
core, messages = start({root!r}, {options})
"""


def stand_in_scenario(tmp_path, options=""):
    """Runs `code` in a fresh interpreter under the stand-in core started with `options`, after
    writing `files` under the project root (`.root`; texts are dedented, bytes written as they
    are); returns the last line of the output read as JSON. `.process` runs it the same way (in
    `cwd`, the parent of the root by default) and returns the completed process."""
    root = tmp_path / "project"
    root.mkdir()

    def process(code, files=(), env=None, cwd=None):
        for name, text in dict(files).items():
            path = root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            if isinstance(text, bytes):
                path.write_bytes(text)
            else:
                path.write_text(textwrap.dedent(text))
        prelude = STAND_IN_PRELUDE.format(tests_dir=TESTS_DIR, root=str(root), options=options)
        result = run_python(prelude + textwrap.dedent(code), cwd=str(cwd or tmp_path), env=env)
        assert result.returncode == 0, result.stdout + result.stderr
        return result

    def run(code, files=(), env=None):
        return json.loads(process(code, files, env).stdout.strip().splitlines()[-1])

    run.root, run.process = root, process
    return run


@pytest.fixture
def engine_scenario(tmp_path):
    """`stand_in_scenario` with the engine's own kinds only."""
    return stand_in_scenario(tmp_path, "kinds=()")


@pytest.fixture(name="run_python")
def run_python_fixture():
    """`run_python` as a fixture."""
    return run_python


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A home directory of the test's own, which receives the per-user cache key and the
    per-user caches."""
    path = tmp_path / "home"
    path.mkdir()
    monkeypatch.setenv("HOME", str(path))
    return path


@pytest.fixture
def log_records():
    """The records that reach the logging facade's handlers during the test."""
    import logging

    from tovarin.vessik.diagnostics.log import logger

    got = []

    class Keep(logging.Handler):
        def emit(self, record):
            got.append(record)

    handler = Keep()
    logger.tool_logger.addHandler(handler)
    yield got
    logger.tool_logger.removeHandler(handler)
