"""The standard-error filter and the quiet runners, in fresh interpreters (they swap sys.stderr)."""

import pytest

# Functions compiled as files of the product package (engine code) and as user code.
FIXTURE = """
import os, sys, threading, types
import tovarin
from tovarin.vessik.support import runtime_utils as ru

PACKAGE = os.path.dirname(tovarin.__file__)

def module_at(filename, source):
    module = types.ModuleType("m")
    exec(compile(source, filename, "exec"), module.__dict__)
    return module

CALLER = "def call(fn):\\n    return fn()\\n"
engine = module_at(os.path.join(PACKAGE, "engine_part.py"), CALLER)
patched = module_at(os.path.join(PACKAGE, "plugin_part.py"), CALLER)
ru.patch(types.SimpleNamespace(), "replacement", patched.call)
relative = module_at("tovarin/engine_part.py", CALLER)
outside = module_at("/srv/app/caller.py", CALLER)

def user_write(text):
    return lambda: sys.stderr.write(text)
"""


@pytest.mark.parametrize(
    "call, passes",
    [
        ("user_write('TEXT')()", True),
        ("outside.call(user_write('TEXT'))", True),
        ("engine.call(user_write('TEXT'))", False),
        ("outside.call(lambda: engine.call(user_write('TEXT')))", False),
        # A patched namespace is not the engine's; an engine frame further out still is.
        ("patched.call(user_write('TEXT'))", True),
        ("engine.call(lambda: patched.call(user_write('TEXT')))", False),
        # Only absolute paths below the package directory count.
        ("relative.call(user_write('TEXT'))", True),
    ],
)
def test_write_drops_text_from_the_engines_frames(run_python, call, passes):
    result = run_python(
        FIXTURE
        + f"""
with ru.stderr_filtered():
    written = {call}
print(written)
"""
    )
    assert result.stdout.strip() == ("4" if passes else "0"), result.stderr
    assert result.stderr == ("TEXT" if passes else "")


def test_quiet_runners_drop_the_engines_text_and_restore_everything(run_python):
    result = run_python(
        FIXTURE
        + """
namespace = {"sys": sys, "threading": threading}
tracer = lambda frame, event, arg: None
sys.settrace(tracer)
before = sys.stderr
ru.run(
    "sys.stderr.write('from new code')\\n"
    "seen = sys.gettrace()\\n"
    "t = threading.Thread(target=lambda: sys.stderr.write('other thread|'))\\n"
    "t.start(); t.join()\\n",
    namespace, None)
print(namespace["seen"], sys.gettrace() is tracer, sys.stderr is before)

code = ru.compile_filtered("x = 1 is 1", "<new>", "exec")
print(type(code).__name__, sys.stderr is before)
try:
    ru.run("raise KeyError('in new code')", {}, None)
except KeyError as error:
    print("raised", error, sys.gettrace() is tracer, sys.stderr is before)
try:
    ru.compile_filtered("def (:", "<new>", "exec")
except SyntaxError:
    print("syntax error", sys.stderr is before)
sys.settrace(None)
compile("y = 1 is 1", "<plain>", "exec")
"""
    )
    assert result.stdout.splitlines() == [
        "None True True",
        "code True",
        "raised 'in new code' True True",
        "syntax error True",
    ], result.stderr
    # The other thread's text passes; the compile warning is dropped under compile_filtered only.
    assert result.stderr.startswith("other thread|")
    assert "from new code" not in result.stderr
    assert result.stderr.count("SyntaxWarning") == 1 and "<plain>" in result.stderr


def test_brackets_restore_the_stream_they_found(run_python):
    result = run_python(
        FIXTURE
        + """
import io
sys.stderr = mine = io.StringIO()
try:
    with ru.stderr_filtered():
        print(type(sys.stderr).__name__)
        with ru.real_stderr():
            print(sys.stderr is sys.__stderr__)
        print(type(sys.stderr).__name__)
        raise LookupError
except LookupError:
    pass
print(sys.stderr is mine)
"""
    )
    assert result.stdout.splitlines() == ["StderrFilter", "True", "StderrFilter", "True"]


def test_filter_answers_as_a_text_stream_and_delegates_to_the_real_one(run_python):
    result = run_python(
        """
        import io, sys, typing
        from tovarin.vessik.support import runtime_utils as ru

        class Real(io.StringIO):
            flushes = 0
            encoding = "utf-8"
            line_buffering = 1
            buffer = "the buffer"
            def fileno(self):
                return 2
            def flush(self):
                Real.flushes += 1

        sys.__stderr__ = real = Real()
        f = ru.StderrFilter()
        answers = [
            isinstance(f, typing.TextIO), f.name, f.mode, f.closed, f.errors, f.fileno(),
            f.isatty(), f.writable(), f.encoding, f.line_buffering, f.buffer, f.read(),
            f.readline(), f.seek(0), f.tell(), f.close(),
        ]
        f.write("one ")
        f.writelines(["two ", "three"])
        f.flush()
        print(answers)
        print(repr(real.getvalue()), Real.flushes)
        """
    )
    assert result.stdout.splitlines() == [
        "[True, 'std', '', False, None, 2, False, True, 'utf-8', True, 'the buffer', None, "
        "None, None, None, None]",
        "'one two three' 1",
    ], result.stderr
