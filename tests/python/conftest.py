"""Helpers shared by the Python tests."""

import json
import os
import pathlib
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



def scenario_runner(tmp_path, prelude):
    """A runner of scenarios under the engine: `run(code, files)` writes `files` under a project
    root in `tmp_path`, runs `prelude` (formatted with `tests_dir` and `root`) and then `code` in
    a fresh interpreter, and answers the last line of its output read as JSON."""
    root = tmp_path / "project"
    root.mkdir()
    tests_dir = str(pathlib.Path(__file__).parent)

    def run(code, files):
        for name, text in files.items():
            path = root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(textwrap.dedent(text))
        code = prelude.format(tests_dir=tests_dir, root=str(root)) + textwrap.dedent(code)
        result = run_python(code, cwd=str(tmp_path))
        assert result.returncode == 0, result.stdout + result.stderr
        return json.loads(result.stdout.strip().splitlines()[-1])

    return run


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
