"""Shared helpers of the Python tests."""

import os
import subprocess
import sys
import textwrap

import pytest


def _run_python(code, env=None, cwd=None, timeout=60):
    """Runs `code` in a fresh interpreter, with the given variables added to this environment,
    and returns the completed process (text output captured)."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=full_env,
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


@pytest.fixture
def run_python():
    return _run_python
