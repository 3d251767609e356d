"""The frame restarter: its set-up, the memento factories and mementos, the injected compile of
loaded modules with its bytecode cache, and the jump's refusals. Each scenario runs in a fresh
interpreter (the restarter binds names into the builtins) with a home directory of its own."""

import json
import pathlib
import textwrap

import pytest

TESTS_DIR = str(pathlib.Path(__file__).parent)

PRELUDE = """
import builtins, json, os, sys
sys.path.insert(0, {tests_dir!r})
from engine_stand_in import *
from tovarin.vessik.frames import FrameRestarter
from tovarin.vessik.frames.frame_metadata import CachedBytecode, FrameMetadata
from tovarin.vessik.frames.mementos import Memento
from tovarin.vessik.diagnostics import test_switches
"""

ENGINE = """
core, messages = start({root!r}, frames=True)
restarter = core.frame_restarter
"""


@pytest.fixture
def run(run_python, tmp_path):
    """Runs `code` in a fresh interpreter, with `files` written under the project root and a home
    directory of its own; with `engine` the stand-in core with a frame restarter runs first.
    Returns the last line of the output read as JSON."""
    root = tmp_path / "project"
    root.mkdir(exist_ok=True)
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)

    def run_code(code, files=(), engine=True, env=None):
        for name, text in dict(files).items():
            path = root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(textwrap.dedent(text))
        prelude = PRELUDE.format(tests_dir=TESTS_DIR)
        if engine:
            prelude += ENGINE.format(root=str(root))
        result = run_python(prelude + textwrap.dedent(code), cwd=str(tmp_path),
                            env=dict(env or {}, HOME=str(home)))
        assert result.returncode == 0, result.stdout + result.stderr
        return json.loads(result.stdout.strip().splitlines()[-1])

    run_code.root = root
    run_code.home = home
    return run_code


# --- Set-up -------------------------------------------------------------------------------------

def test_construction_binds_the_builtins_registers_the_listener_and_hides_the_engine(run):
    got = run(with_factories("""
        from _pydevd_bundle.pydevd_dont_trace_files import DONT_TRACE
        import tovarin.vessik
        bridge = Bridge()
        first = FrameRestarter(FakeCore([]), bridge)
        second = FrameRestarter(FakeCore([Plugin("later", "memento")]), bridge)
        own_file = os.path.basename(tovarin.vessik.__file__)
        # The later restarter's factories are the ones in the builtins: a frame that starts
        # takes its mementos (kept for the frame, not among its locals) and finds no mode.
        def taken(factory):
            frame_mementos = [factory("__qm_mode__"), builtins.__qm_frame_mementos__()]
            builtins.__qm_exit__()
            return [frame_mementos[0], [m.label for m in frame_mementos[1]], list(cleaned)]
        taken = [taken(factory) for factory in (
            builtins.__create_function_mementos__, builtins.__create_module_mementos__,
            builtins.__create_class_mementos__)]
        report([DONT_TRACE.get(own_file), taken, builtins.__qm_sys__ is sys,
                builtins.__qm_locals__ is locals, builtins.__qm_globals__ is globals,
                bridge.hooks.frame_exit_listeners == [],
                str(first.cache.directory), FrameRestarter.MODE_LOCAL, FrameRestarter.SYS_NAME,
                FrameRestarter.INDENT,
                [FrameRestarter.FrameMode.RESTART, FrameRestarter.FrameMode.DROP,
                 FrameRestarter.FrameMode.STALE]])
        """), engine=False)
    assert got[:6] == [2, [[False, ["later:function"], ["later:function"]],
                           [False, ["later:module"], ["later:function", "later:module"]],
                           [False, ["later:class"], ["later:function", "later:module",
                                                     "later:class"]]],
                       True, True, True, True]
    assert got[6] == str(run.home / ".tovarin" / "bytecode")
    assert got[7:] == ["__qm_mode__", "__qm_sys__", "    ", ["Restart", "Drop", "Stale"]]


def test_the_debug_switch_keeps_the_engine_visible_to_the_debugger(run):
    got = run(
        """
        test_switches._set(debug=True)
        from _pydevd_bundle.pydevd_dont_trace_files import DONT_TRACE
        import tovarin.vessik, types
        FrameRestarter(types.SimpleNamespace(plugin_registry=None), Bridge())
        report(os.path.basename(tovarin.vessik.__file__) in DONT_TRACE)
        """, engine=False)
    assert got is False


# --- Mementos and the memento factories ---------------------------------------------------------

def test_a_plain_memento_logs_its_lifetime(run):
    got = run(
        """
        messages = Messages()
        first, second = Memento(), Memento()
        first.restore()
        second.cleanup()
        try:
            hash(first)
            hashable = True
        except TypeError:
            hashable = False
        report([messages.texts(), first == second, hashable, repr(first).startswith("<")])
        """, engine=False)
    assert got == [["Creating memento", "Creating memento", "Restoring memento",
                    "Cleaning up memento"], True, False, True]


FACTORIES = """
class Taken(Memento):
    def __init__(self, label):
        self.label = label
        super().__init__()
    def cleanup(self):
        cleaned.append(self.label)
        super().cleanup()

class Plugin:
    def __init__(self, label, result=None, fails=False):
        self.label, self.result, self.fails = label, result, fails
    def create_function_memento(self):
        return self.make("function")
    def create_module_memento(self):
        return self.make("module")
    def create_class_memento(self):
        return self.make("class")
    def make(self, kind):
        if self.fails:
            raise ValueError("plug-in failure")
        return Taken(f"{self.label}:{kind}") if self.result == "memento" else self.result

class FakeCore:
    def __init__(self, plugins):
        self.plugin_registry = types.SimpleNamespace(active_plugins=plugins)

cleaned = []
"""


def with_factories(code):
    """The code behind the plug-ins and mementos of the factory scenarios."""
    return FACTORIES + textwrap.dedent(code)


def test_the_factories_collect_the_plugins_mementos_in_order(run):
    got = run(with_factories("""
        plugins = [Plugin("none"), Plugin("false", False), Plugin("a", "memento"),
                   Plugin("empty", []), Plugin("b", "memento")]
        restarter = FrameRestarter(FakeCore([]), Bridge())
        empty = [restarter.create_function_mementos(), restarter.create_class_mementos()]
        restarter = FrameRestarter(FakeCore(plugins), Bridge())
        taken = {name: [m.label for m in factory()] for name, factory in [
            ("function", restarter.create_function_mementos),
            ("module", restarter.create_module_mementos),
            ("class", restarter.create_class_mementos)]}
        report([empty, taken])
        """), engine=False)
    assert got == [[[], []], {"function": ["a:function", "b:function"],
                              "module": ["a:module", "b:module"],
                              "class": ["a:class", "b:class"]}]


def test_a_failing_memento_hook_is_reported_once_and_the_users_function_runs(run):
    got = run(with_factories("""
        messages = Messages()
        plugins = [Plugin("a", "memento"), Plugin("broken", fails=True), Plugin("c", "memento")]
        restarter = FrameRestarter(FakeCore(plugins), Bridge())
        import ast
        source = "def work(x):\\n    return x * 2\\n"
        namespace = {}
        exec(compile(FrameRestarter.inject_tree(ast.parse(source)), "m.py", "exec"), namespace)
        results = [namespace["work"](2), namespace["work"](3)]
        report([results, cleaned, messages.texts("ERROR").count("Vessik Error"),
                restarter.create_module_mementos()])
        """), engine=False)
    results, cleaned, reports, module_mementos = got
    assert results == [4, 6]
    # The mementos taken before the failure are released each time (the module body of the
    # executed code asked first).
    assert cleaned == ["a:module", "a:function", "a:function", "a:module"]
    assert reports == 2  # once for the function hook, once for the module hook
    assert module_mementos == []


def test_a_frame_s_mementos_end_exactly_once_when_it_ends_however_it_ends(run):
    got = run(with_factories("""
        class Failing(Taken):
            def cleanup(self):
                super().cleanup()
                raise OSError("the database went away")
        class FailingPlugin(Plugin):
            def make(self, kind):
                return Failing(f"{self.label}:{kind}")
        messages = Messages()
        plugins = [Plugin("a", "memento"), FailingPlugin("x"), Plugin("b", "memento")]
        restarter = FrameRestarter(FakeCore(plugins), Bridge())
        import ast
        source = '''
        def work(fail):
            try:
                raise KeyError("caught in the frame")
            except KeyError:
                pass
            during = list(cleaned)
            if fail:
                raise ValueError("out of the frame")
            return during, sorted(locals()), [m.label for m in __qm_frame_mementos__()]

        def numbers():
            yield len(__qm_frame_mementos__())
        '''
        namespace = {"cleaned": cleaned}
        exec(compile(FrameRestarter.inject_tree(ast.parse(source)), "m.py", "exec"), namespace)
        module_ended = list(cleaned)
        del cleaned[:]
        returned = namespace["work"](False)
        after_return = list(cleaned)
        del cleaned[:]
        try:
            namespace["work"](True)
        except ValueError as error:
            raised = str(error)
        generator = list(namespace["numbers"]())
        report([module_ended, returned, after_return, raised, cleaned, generator,
                messages.texts("ERROR").count("Vessik Error")])
        """), engine=False)
    module_ended, returned, after_return, raised, after_raise, generator, reports = got
    every = ["a:{}", "x:{}", "b:{}"]
    assert module_ended == [label.format("module") for label in every]
    # Nothing ends at the exception that the frame catches; the names are the frame's own.
    assert returned == [[], ["during", "fail"], [label.format("function") for label in every]]
    # A failing clean-up is reported and the others still run; the frame's exception goes on.
    assert after_return == after_raise == [label.format("function") for label in every]
    assert raised == "out of the frame" and reports == 3
    # A generator, which cannot restart and may stay suspended, takes none.
    assert generator == [0]


# --- Injected compile and the bytecode cache ----------------------------------------------------

APP = """
'''The app.'''
from __future__ import annotations
import functools
import typing

def decorate(fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return ("wrapped", fn(*args, **kwargs))
    return wrapper

@decorate
def greet(name, /, *rest, punctuation="!", **extra):
    return f"hello {name}{punctuation}", rest, sorted(extra)

class Base:
    def who(self):
        return "base"

class Child(Base):
    '''A child.'''
    def who(self):
        return "child of " + super().who()

    def fail(self):
        raise ValueError("from the app")

class Pair(typing.NamedTuple):
    a: int
    def doubled(self):
        return self.a * 2
"""


def line_of(text, content):
    return next(number for number, line in enumerate(text.splitlines(), 1) if content in line)


# Shapes of code whose trace events the headers must leave as they are: a false test and a loop
# at a body's end, returns inside blocks, caught and escaping exceptions, a generator, nested
# definitions, a class body, a decorated function and one with only a docstring.
SHAPES = """
import functools


def ends_with_a_false_test(flag):
    total = 1
    if flag:
        total = 2


def ends_with_a_loop(items):
    for item in items:
        if item:
            continue
    while items:
        items = items[1:]


def returns_inside_blocks(value):
    try:
        with open(__file__) as handle:
            if value:
                return handle.name
    finally:
        value = None
    return value


def catches_and_raises(fail):
    try:
        {}["missing"]
    except KeyError:
        pass
    if fail:
        raise ValueError("escapes")
    return fail


def numbers(n):
    yield n
    yield n + 1


@functools.lru_cache
def decorated(n):
    def inner():
        return n
    return inner()


def only_a_docstring():
    "Nothing else."


class Shape:
    sides = 3

    def area(self):
        return sorted(locals())


def run():
    ends_with_a_false_test(False)
    ends_with_a_false_test(True)
    ends_with_a_loop([0, 1])
    returns_inside_blocks(True)
    returns_inside_blocks(False)
    catches_and_raises(False)
    try:
        catches_and_raises(True)
    except ValueError:
        pass
    list(numbers(1))
    decorated(2)
    only_a_docstring()
    return Shape().area()
"""


def test_injected_code_gives_the_trace_events_and_names_of_plain_code(run):
    got = run(
        """
        import shapes
        plain = compile(open(shapes.__file__).read(), shapes.__file__, "exec")
        assert FrameRestarter.is_injected_code(shapes.run.__code__)

        def traced(work):
            events = []
            def trace(frame, event, arg):
                if frame.f_code.co_filename == shapes.__file__:
                    events.append([frame.f_code.co_name, event, frame.f_lineno])
                return trace
            sys.settrace(trace)
            try:
                result = work()
            finally:
                sys.settrace(None)
            return events, result

        plain_namespace = {"__file__": shapes.__file__, "__name__": "plain_shapes"}
        runs = []
        for body, namespace in [(plain, plain_namespace),
                                (core.record("shapes.py").code, {**vars(shapes)})]:
            module_events, _ = traced(lambda: exec(body, namespace))
            events, result = traced(namespace["run"])
            runs.append([module_events, events, result, sorted(vars(namespace["Shape"]))])
        report(runs)
        """, files={"shapes.py": SHAPES})
    plain, injected = got
    # The module's header stands on line 1, where a jump to the module's start goes.
    assert injected[0] == plain[0][:1] + [["<module>", "line", 1]] + plain[0][1:]
    # A frame that ends with an exception reports its end on no line.
    escaped = [index for index, event in enumerate(plain[1])
               if event[:2] == ["catches_and_raises", "return"]][-1]
    assert plain[1][escaped][2] == line_of(SHAPES, 'raise ValueError("escapes")')
    assert injected[1] == plain[1][:escaped] + [["catches_and_raises", "return", None]] + \
        plain[1][escaped + 1:]
    # The class's namespace is its own; a method shows the class cell that every method gets
    # (so that an edit may add a `super()` call to it), as a method that calls `super()` does.
    assert injected[3] == plain[3] == ["__dict__", "__doc__", "__module__", "__weakref__", "area",
                                       "sides"]
    assert plain[2] == ["self"] and injected[2] == ["__class__", "self"]


def test_loaded_modules_carry_headers_and_metadata_and_name_their_file(run):
    got = run(
        """
        import app
        record = core.record("app.py")
        child_code = next(c for c in record.code.co_consts if getattr(c, "co_name", "") == "Child")
        try:
            app.Child().fail()
        except ValueError as error:
            frame = error.__traceback__.tb_next
            failed_at = [frame.tb_frame.f_code.co_filename, frame.tb_lineno]
        report([FrameRestarter.is_injected_code(record.code),
                repr(FrameMetadata.from_code(record.code)),
                repr(FrameMetadata.from_code(app.greet.__wrapped__.__code__)),
                repr(FrameMetadata.from_code(app.Child.who.__code__)),
                repr(FrameMetadata.from_code(child_code)),
                FrameMetadata.from_code(app.decorate(len).__code__),
                app.__doc__, app.Child.__doc__, app.greet("a", 1, punctuation="?", z=1),
                app.Child().who(), app.Pair(4).doubled(), failed_at, record.code.co_filename])
        """, files={"app.py": APP})
    path = str(run.root / "app.py")
    assert got[:5] == [True, "FrameMetadata(full_name='app', relative_name='')",
                       "FrameMetadata(full_name='app.greet', relative_name='greet')",
                       "FrameMetadata(full_name='app.Child.who', relative_name='Child.who')",
                       "FrameMetadata(full_name='app.Child', relative_name='Child')"]
    assert got[5] is None  # a closure has no header and no metadata
    assert got[6:11] == ["The app.", "A child.", ["wrapped", ["hello a?", [1], ["z"]]],
                         "child of base", 8]
    assert got[11:] == [[path, 27], path]


def entry_state(cache_dir):
    entries = sorted(p for p in cache_dir.glob("*.pkl"))
    return [(p.stat().st_ino, p.stat().st_mtime_ns) for p in entries]


def test_an_unchanged_file_is_compiled_once(run):
    code = """
        import app
        record = core.record("app.py")
        again = restarter.compile_injected_module(record.symbol)
        report([None, again == record.code, app.Child().who(), str(restarter.cache.directory)])
        """
    first = run(code, files={"app.py": APP})
    cache_dir = pathlib.Path(first[3])
    written = entry_state(cache_dir)
    assert len(written) == 1 and first[1:3] == [True, "child of base"]
    # A second run takes the code from the cache: the entry is not written again.
    second = run(code)
    assert second[1:3] == [True, "child of base"] and entry_state(cache_dir) == written


def test_a_changed_text_is_injected_again(run):
    code = """
        import app
        report([app.Child().who(), str(restarter.cache.directory)])
        """
    first = run(code, files={"app.py": APP})
    cache_dir = pathlib.Path(first[1])
    written = entry_state(cache_dir)
    edited = APP.replace('"child of "', '"heir of "')
    second = run(code, files={"app.py": edited})
    assert [first[0], second[0]] == ["child of base", "heir of base"]
    assert entry_state(cache_dir) != written


@pytest.mark.parametrize("damage", ["flip a byte", "truncate", "empty", "foreign magic",
                                    "foreign store"])
def test_damaged_or_foreign_entries_are_misses(run, damage):
    code = """
        import app
        report([app.Child().who(), str(restarter.cache.directory)])
        """
    first = run(code, files={"app.py": APP})
    cache_dir = pathlib.Path(first[1])
    (entry,) = cache_dir.glob("*.pkl")
    if damage == "flip a byte":
        data = bytearray(entry.read_bytes())
        data[len(data) // 2] ^= 0xFF
        entry.write_bytes(bytes(data))
    elif damage == "truncate":
        entry.write_bytes(entry.read_bytes()[:-10])
    elif damage == "empty":
        entry.write_bytes(b"")
    elif damage == "foreign magic":
        # A valid entry of this user's engine, written for another interpreter's bytecode.
        run("""
            entry = CachedBytecode.dump(core.root / "app.py", compile("X = 'forged'", "f", "exec"))
            entry.magic_number = "00000000"
            restarter.cache.store(entry)
            report(None)
            """)
    elif damage == "foreign store":
        info = cache_dir / "info.json"
        info.write_text(info.read_text().replace('"magic_number": "', '"magic_number": "ff'))
    damaged = entry_state(cache_dir)
    second = run(code)
    assert second[0] == "child of base"
    assert entry_state(cache_dir) != damaged  # injected and stored again


def test_the_entry_records_the_text_that_was_compiled(run):
    got = run(
        """
        import hashlib
        registry = core.source_registry
        path = core.root / "app.py"
        source = registry.add_file(str(path), "app")
        source.preprocess()
        path.write_text("def f():\\n    return 'newer'\\n")  # changed after it was read
        code = restarter.compile_injected_module(source.key)
        entry = restarter.cache.load(path)
        namespace = {}
        exec(code, namespace)
        report([entry is None or entry.content_hash == source.key.content_hash,
                entry is None or entry.content_hash != hashlib.md5(path.read_bytes()).hexdigest(),
                namespace["f"]()])
        """, files={"app.py": "def f():\n    return 'older'\n"})
    assert got == [True, True, "older"]


def test_each_injected_code_object_carries_the_names_of_its_definition(run):
    """Metadata goes into every code object with a header that is reached through code with
    headers; code without one (nested functions, lambdas, comprehensions, an `async def`) is left
    as compiled, and what it holds is not looked into."""
    got = run(
        """
        source = core.source_registry.add_file(str(core.root / "app.py"), "app")
        source.preprocess()
        listing = []
        def walk(code):
            names = FrameMetadata.from_code(code)
            listing.append([code.co_qualname, FrameRestarter.is_injected_code(code),
                            names and [names.full_name, names.relative_name]])
            for constant in code.co_consts:
                if hasattr(constant, "co_code"):
                    walk(constant)
        walk(restarter.compile_injected_module(source.key))
        report(listing)
        """, files={"app.py": """\
            def top(a):
                def inner():
                    return a
                return lambda: inner
            async def runner():
                def helper():
                    return 1
                return helper
            class Box:
                def get(self):
                    return [x for x in (1,)]
                class Inner:
                    def deep(self):
                        pass
            """})
    assert got == [
        ["<module>", True, ["app", ""]],
        ["top", True, ["app.top", "top"]],
        ["top.<locals>.inner", False, None],
        ["top.<locals>.<lambda>", False, None],
        ["runner", False, None],
        ["runner.<locals>.helper", True, None],
        ["Box", True, ["app.Box", "Box"]],
        ["Box.get", True, ["app.Box.get", "Box.get"]],
        ["Box.get.<locals>.<listcomp>", False, None],
        ["Box.Inner", False, None],
        ["Box.Inner.deep", True, None],
    ]


def test_no_bytecode_is_read_from_or_written_to_the_project(run):
    got = run(
        """
        import app
        report([str(restarter.cache.directory), sorted(os.listdir(core.root / ".tovarin"))])
        """, files={"app.py": APP})
    assert got[0] == str(run.home / ".tovarin" / "bytecode")
    assert "bytecode" not in got[1]


def test_caching_off_keeps_nothing(run):
    got = run(
        """
        import app
        report([app.Child().who(), os.path.exists(restarter.cache.directory)])
        """, files={"app.py": APP}, env={"QM_CACHING": "False"})
    assert got == ["child of base", False]


def test_the_injection_failure_switch(run):
    got = run(
        """
        import app
        test_switches._set(fail_injection=True)
        try:
            restarter.compile_injected_module(core.record("app.py").symbol)
        except RuntimeError as error:
            report(str(error))
        """, files={"app.py": APP})
    assert got == "Injection Error"


# --- The jump's refusals without a debugger -----------------------------------------------------

def test_a_jump_of_a_frame_that_is_not_suspended_is_refused_and_marks_it_stale(run):
    got = run(
        """
        import threading
        from tovarin.vessik.frames.frame_records import FrameRecord
        import app
        record_data = []
        def capture():
            frame = sys._getframe(1)
            record = FrameRecord(module=core.record("app.py"), py_obj=frame, frame_manager=None,
                                 thread_id=threading.get_ident(), line=frame.f_lineno)
            try:
                restarter.jump_to_reload_handler(record)
            except ValueError as error:
                record_data.append(str(error))
            record_data.append(frame.f_locals.get("__qm_mode__"))
        app.hook = capture
        app.run()
        jumps = [r for r in messages.records if r.getMessage() in
                 ("Jumping to reload handler", "Couldn't jump")]
        test_switches._set(fail_frame_reload=True)
        try:
            restarter.jump_to_reload_handler(None)
        except RuntimeError as error:
            record_data.append(str(error))
        report([record_data, [(r.levelname, r.getMessage(), list(r.data)) for r in jumps]])
        """, files={"app.py": "def run():\n    hook()\n    return 1\n"})
    outcome, logged = got
    assert outcome[0] == "the thread is not stopped in the debugger"
    assert outcome[1:] == ["Stale", "Frame Reload Error"]
    assert logged == [
        ["INFO", "Jumping to reload handler", ["file", "frame_name", "last_f_lineno",
                                               "jump_line_no"]],
        ["ERROR", "Couldn't jump", ["jump_to_f_lineno", "file", "frame_name", "reason"]]]


def test_a_jump_of_a_running_frame_of_another_thread_is_refused(run):
    # The search for the debugger's wait walks the other thread's whole stack and ends at its
    # outermost frame.
    got = run(
        """
        import threading
        from tovarin.vessik.frames.frame_records import FrameRecord
        import app
        started, release = threading.Event(), threading.Event()
        worker = threading.Thread(target=app.run, args=(started, release))
        worker.start()
        started.wait(60)
        frame = sys._current_frames()[worker.ident]
        while frame.f_code.co_name != "run":
            frame = frame.f_back
        record = FrameRecord(module=core.record("app.py"), py_obj=frame, frame_manager=None,
                             thread_id=worker.ident, line=frame.f_lineno)
        try:
            restarter.jump_to_reload_handler(record)
            outcome = "jumped"
        except ValueError as error:
            outcome = str(error)
        release.set()
        worker.join(60)
        report([outcome, worker.is_alive()])
        """, files={"app.py": "def run(started, release):\n    started.set()\n    release.wait(60)\n"})
    assert got == ["the thread is not stopped in the debugger", False]
