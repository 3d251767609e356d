"""End-to-end scenarios: programs run under the engine in subprocesses."""
