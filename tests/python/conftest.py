"""Shared helpers for the tests of the built engine."""

import os
import subprocess
import sys
import textwrap

import pytest


def run_python(code, env=None, timeout=60):
    """Runs the code in a fresh interpreter and returns the completed process (text output).

    `env` holds changes to this process's environment; a value of None removes the variable.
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
        capture_output=True,
        text=True,
        timeout=timeout,
    )


@pytest.fixture(name="run_python")
def run_python_fixture():
    return run_python
