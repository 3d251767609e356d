"""The environment of the programs that the tests start: without the engine's own variables, so
that a developer's settings do not change what the tests see."""

import os


def is_engine_variable(name):
    """Whether the engine reads this environment variable when it loads."""
    return name.startswith("QM_") or name == "TOVARIN_PATH"


def clean_environment(overrides=None):
    """A copy of this process's environment without the engine's variables, with `overrides`
    applied (a value of None removes the variable)."""
    environment = {name: value for name, value in os.environ.items()
                   if not is_engine_variable(name)}
    for name, value in (overrides or {}).items():
        if value is None:
            environment.pop(name, None)
        else:
            environment[name] = value
    return environment
