"""tovarin: a hot-reload engine for Python programs.

The engine itself is the extension module ``tovarin.vessik``; its modules are importable
sub-modules of it (``tovarin.vessik.environ``, ``tovarin.vessik.support.colors``, ...).
"""
