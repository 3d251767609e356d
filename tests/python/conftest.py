"""Shared helpers for the Python tests."""

import os
import subprocess
import sys
import textwrap

import pytest


def _run_python(code, env=None, cwd=None, timeout=60):
    """Runs `code` in a fresh interpreter and returns the completed process (text output).

    `env` entries are laid over a copy of this process's environment; an entry of None removes
    the variable.
    """
    full_env = dict(os.environ)
    for name, value in (env or {}).items():
        if value is None:
            full_env.pop(name, None)
        else:
            full_env[name] = value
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
