"""The matching helpers that the function and member kinds share: decorator wrappers, the
user's function behind them, cached functions and test doubles."""

import functools
import textwrap

import pytest

from tovarin.vessik.objects import kind_support as ks


@pytest.fixture
def module(tmp_path):
    """A user module and a decorator module, loaded from two files."""
    decorators = tmp_path / "decorators.py"
    decorators.write_text(textwrap.dedent("""\
        import functools

        def wrapped(fn):
            @functools.wraps(fn)
            def wrapper(*args):
                return fn(*args)
            return wrapper

        def bare(fn):
            def inner(*args):
                return fn(*args)
            return inner

        class Holder:
            def __init__(self, fn):
                self.func = fn

            def __call__(self, *args):
                return self.func(*args)
    """))
    user = tmp_path / "user.py"
    user.write_text(textwrap.dedent("""\
        import functools
        import decorators

        def plain():
            return 0

        @decorators.wrapped
        def wrapped():
            return 1

        @decorators.bare
        def bare():
            return 2

        @decorators.bare
        @decorators.wrapped
        def twice():
            return 3

        @decorators.Holder
        def held():
            return 4

        @functools.lru_cache
        def cached(n):
            return n

        class C:
            @classmethod
            @decorators.wrapped
            def make(cls):
                return cls

            @staticmethod
            def util():
                return 5

        def too_deep():
            return 6

        for _ in range(5):
            too_deep = decorators.bare(too_deep)
    """))
    import importlib.util
    import sys
    sys.path.insert(0, str(tmp_path))
    try:
        spec = importlib.util.spec_from_file_location("user", user)
        loaded = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(loaded)
    finally:
        sys.path.remove(str(tmp_path))
        sys.modules.pop("decorators", None)
    return loaded


@pytest.mark.parametrize("name, wrapper, reaches", [
    ("plain", False, "plain"),
    ("wrapped", True, "wrapped"),          # functools.wraps: followed along __wrapped__
    ("bare", True, "bare"),                # no wraps: found in the wrapper's closure cell
    ("twice", True, "twice"),              # two wrappers deep
    ("cached", True, "cached"),            # an lru wrapper's __wrapped__
    ("too_deep", True, None),              # more than four steps away
])
def test_wrappers_and_the_function_behind_them(module, name, wrapper, reaches):
    obj = getattr(module, name)
    if type(obj) is type(test_wrappers_and_the_function_behind_them):
        assert ks.is_wrapper(obj, name, module.__file__) is wrapper
    found = ks.unwrap(obj, name, module.__file__)
    if reaches is None:
        assert found is None
    else:
        assert found.__code__.co_name == reaches
        assert found.__code__.co_filename == module.__file__
        assert not hasattr(found, "__wrapped__")


def test_unwrap_through_descriptors_and_callable_objects(module):
    make = module.C.__dict__["make"]
    assert ks.unwrap(make, "make", module.__file__).__code__.co_name == "make"
    util = module.C.__dict__["util"]
    assert ks.unwrap(util, "util", module.__file__) is util.__func__
    assert ks.unwrap(module.held, "held", module.__file__).__code__.co_name == "held"


def test_a_function_from_another_file_is_a_wrapper(module):
    assert ks.is_wrapper(module.plain, "plain", "/elsewhere/other.py")
    # Named otherwise than its key: a wrapper too.
    assert ks.is_wrapper(module.plain, "alias", module.__file__)
    assert ks.unwrap(module.plain, "plain", "/elsewhere/other.py") is None


def test_cached_functions_and_test_doubles():
    from unittest import mock

    @functools.lru_cache(maxsize=4)
    def cached(n):
        return n

    def plain():
        return 1

    assert ks.is_lru(cached) and not ks.is_lru(plain)
    assert ks.is_lru(functools.cache(plain))
    assert ks.is_mock(mock.MagicMock()) and ks.is_mock(mock.NonCallableMock())
    assert ks.is_mock(mock.create_autospec(plain))
    assert not ks.is_mock(plain) and not ks.is_mock(cached)


def test_probes_never_run_the_objects_own_attribute_hooks():
    class Loud:
        def __getattr__(self, name):
            raise AssertionError("looked up " + name)

    obj = Loud()
    assert not ks.is_lru(obj) and not ks.is_mock(obj)
    assert ks.unwrap(obj, "x") is None
