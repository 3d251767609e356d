"""Loaded at the start of every interpreter that the end-to-end tests run (the harness puts this
directory on PYTHONPATH): the engine's log reaches the console, standard error, with plain names,
so that the tests can follow what the engine does."""

from tovarin.vessik.diagnostics import test_switches

test_switches._set(log_to_console=True, plain_names=True)
