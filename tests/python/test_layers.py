"""The layers of the engine's sources: every `#include "vessik/..."` line of src/vessik reaches a
file of its own tier or of a lower one, never of a higher one."""

import pathlib
import re

import pytest

SOURCES = pathlib.Path(__file__).resolve().parents[2] / "src" / "vessik"

# Lowest first; a file belongs to the tier of the longest prefix of its path below src/vessik
# that a tier names, and the files directly in src/vessik that no tier names (the package
# initialiser and the module map) form the top. The configuration, the debugger bridge, frame
# reloading and the integrations reach the core through the core contract
# (support/core_accessor.h); the core, which builds them all, stands above them, and the command
# line, which starts the core, above it.
TIERS = [
    ("leaf", ["base/", "pyutil.h", "pyclass.h", "pyclass.cpp"]),
    ("settings", ["settings_library/", "engine_settings/"]),
    ("support", ["support/"]),
    ("diagnostics", ["diagnostics/"]),
    ("source model", ["source_model/"]),
    ("public views", ["public_views/"]),
    ("objects", ["objects/"]),
    ("modules", ["modules/"]),
    ("project configuration", ["config/"]),
    ("debugger bridge and frame reloading", ["debugger/", "frames/"]),
    ("integrations", ["integrations/"]),
    ("core", ["core/"]),
    ("command line", ["command_line/"]),
]
TOP = len(TIERS)

INCLUDE = re.compile(r'^\s*#\s*include\s+"vessik/([^"]+)"', re.MULTILINE)


def tier_of(relative):
    """The tier number of a path below src/vessik (a text with "/" separators)."""
    best, length = None, -1
    for number, (_, prefixes) in enumerate(TIERS):
        for prefix in prefixes:
            matches = relative.startswith(prefix) if prefix.endswith("/") else relative == prefix
            if matches and len(prefix) > length:
                best, length = number, len(prefix)
    if best is None and "/" not in relative:
        return TOP
    return best


def tier_name(number):
    return "top" if number == TOP else TIERS[number][0]


def sources():
    return sorted(path for path in SOURCES.rglob("*") if path.suffix in (".h", ".cpp"))


def upward_edges():
    """Every include that reaches a higher tier, as texts; and the files that no tier holds."""
    edges, unplaced = [], []
    for path in sources():
        relative = path.relative_to(SOURCES).as_posix()
        own = tier_of(relative)
        if own is None:
            unplaced.append(relative)
            continue
        for included in INCLUDE.findall(path.read_text(encoding="utf-8")):
            target = tier_of(included)
            if target is None:
                unplaced.append(included)
            elif target > own:
                edges.append(f"{relative} ({tier_name(own)}) includes {included} "
                             f"({tier_name(target)})")
    return edges, sorted(set(unplaced))


def test_no_include_reaches_a_higher_tier():
    assert sources(), f"no sources under {SOURCES}"
    edges, unplaced = upward_edges()
    assert unplaced == [], "files that no tier holds: add their folder to TIERS"
    assert edges == []


@pytest.mark.parametrize("relative, tier", [
    ("base/product.h", "leaf"),
    ("pyutil.h", "leaf"),
    ("support/waiting/wait_until.cpp", "support"),
    ("support/core_accessor.h", "support"),
    ("modules/import_hooks.cpp", "modules"),
    ("frames/mementos.h", "debugger bridge and frame reloading"),
    ("core/reload.cpp", "core"),
    ("command_line/launcher.cpp", "command line"),
    ("module_map.cpp", "top"),
    ("module.cpp", "top"),
])
def test_tiers_of_paths(relative, tier):
    assert tier_name(tier_of(relative)) == tier


def test_one_file_reads_the_interpreters_internal_frame_layout():
    # The frame helpers of the runtime utilities; everything else goes through them.
    internal = re.compile(r'^\s*#\s*include\s+<internal/', re.MULTILINE)
    readers = [path.relative_to(SOURCES).as_posix() for path in sources()
               if internal.search(path.read_text(encoding="utf-8"))]
    assert readers == ["support/interpreter_frames.cpp"]


# The interpreter's private calls and struct fields are named once, in the compatibility header;
# the internal frame layout and the collector's lists are read in the frame helpers.
COMPATIBILITY = ["base/interpreter.h", "support/interpreter_frames.cpp"]
# A reserved interpreter name: _Py_... or _Py followed by a capital (not "_Pydevd...").
PRIVATE_NAME = re.compile(r"\b_Py(?:_|[A-Z])\w*")
# Fields of the interpreter's structs that its documentation keeps for internal use.
PRIVATE_FIELD = re.compile(
    r"->\s*(thread_id|tracing_what|tracing|use_tracing|c_tracefunc|c_traceobj|c_profilefunc|"
    r"c_profileobj|cframe|recursion_remaining|recursion_limit|ma_version_tag|tp_version_tag|"
    r"func_version)\b")


def private_interpreter_uses():
    """Every private interpreter name or field outside the compatibility files, as texts."""
    uses = []
    for path in sources():
        relative = path.relative_to(SOURCES).as_posix()
        if relative in COMPATIBILITY:
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            for match in PRIVATE_NAME.finditer(line):
                uses.append(f"{relative}:{number}: {match.group(0)}")
            for match in PRIVATE_FIELD.finditer(line):
                uses.append(f"{relative}:{number}: ->{match.group(1)}")
    return uses


def test_private_interpreter_calls_and_fields_go_through_the_compatibility_header():
    assert all((SOURCES / relative).is_file() for relative in COMPATIBILITY)
    assert private_interpreter_uses() == [], "name the call or field in base/interpreter.h"


@pytest.mark.parametrize("text, found", [
    ("PyObject* f = _PyType_Lookup(type, name);", ["_PyType_Lookup"]),
    ("int unit = sizeof(_Py_CODEUNIT);", ["_Py_CODEUNIT"]),
    ("if (state->thread_id == wanted) return;", ["->thread_id"]),
    ("self -> tracing_what = PyTrace_LINE;", ["->tracing_what"]),
    ("auto tag = type->tp_version_tag;", ["->tp_version_tag"]),
    ('PyClass(m, "_PydevdLoader"); PyType_Lookup(); code->co_flags;', []),
])
def test_a_private_interpreter_use_is_reported(tmp_path, monkeypatch, text, found):
    (tmp_path / "objects").mkdir()
    (tmp_path / "objects" / "user.cpp").write_text(f"// a user\n{text}\n")
    (tmp_path / "base").mkdir()
    (tmp_path / "base" / "interpreter.h").write_text("_PyType_Lookup(t, n); s->thread_id;\n")
    monkeypatch.setitem(globals(), "SOURCES", tmp_path)
    assert private_interpreter_uses() == [f"objects/user.cpp:2: {name}" for name in found]


def test_an_upward_include_is_reported(tmp_path, monkeypatch):
    (tmp_path / "support").mkdir()
    (tmp_path / "objects").mkdir()
    (tmp_path / "support" / "low.cpp").write_text('#include "vessik/objects/high.h"\n')
    (tmp_path / "objects" / "high.h").write_text('#include "vessik/support/low.h"\n')
    (tmp_path / "stray").mkdir()
    (tmp_path / "stray" / "file.h").write_text("")
    monkeypatch.setitem(globals(), "SOURCES", tmp_path)
    edges, unplaced = upward_edges()
    assert edges == ["support/low.cpp (support) includes objects/high.h (objects)"]
    assert unplaced == ["stray/file.h"]


# The IDE's debugger backend, pydevd, is reached only through debugger/backend (its header, and
# its implementation with the patches it makes to pydevd's classes); lower layers ask it through
# support/backend_hooks. A source names pydevd when a text literal of it is one of pydevd's
# modules or one of the attributes the engine uses of it.
BACKEND_FILES = {"debugger/backend.h", "debugger/backend.cpp", "debugger/backend_patches.cpp"}
PYDEVD_MODULE = re.compile(r"(_pydevd?(_\w+)?|pydevd(_\w+)?)(\.\w+)*")
PYDEVD_ATTRIBUTES = {
    "PyDB", "PyDBFrame", "DONT_TRACE", "get_global_debugger", "GlobalDebuggerHolder",
    "global_dbg", "additional_info", "pydev_step_cmd", "pydev_step_stop",
    "set_trace_for_frame_and_parents", "do_wait_suspend", "PyDevdAPI", "pydev_log",
    "get_non_pydevd_threads", "NetCommandFactory", "process_net_command", "prepare_to_run",
    "_set_breakpoints_with_id", "_main_lock", "api_received_breakpoints", "_hit_count",
    "on_breakpoints_changed", "_iter_visible_frames_info", "PYDEVD_USE_CYTHON",
    "PYDEVD_DISABLE_FILE_VALIDATION", "python-line",
}
LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
LINE_COMMENT = re.compile(r"//[^\n]*")


def pydevd_names(text):
    """The literals of a C++ source that name pydevd's modules or attributes."""
    return [value for value in LITERAL.findall(LINE_COMMENT.sub("", text))
            if PYDEVD_MODULE.fullmatch(value) or value in PYDEVD_ATTRIBUTES]


def pydevd_users():
    users = {}
    for path in sources():
        relative = path.relative_to(SOURCES).as_posix()
        found = pydevd_names(path.read_text(encoding="utf-8"))
        if found and relative not in BACKEND_FILES:
            users[relative] = found
    return users


def test_only_the_debugger_backend_names_pydevd():
    assert pydevd_users() == {}


@pytest.mark.parametrize("line, names", [
    ('py::module_::import("pydevd");', ["pydevd"]),
    ('import("_pydevd_bundle.pydevd_dont_trace_files").attr("DONT_TRACE");',
     ["_pydevd_bundle.pydevd_dont_trace_files", "DONT_TRACE"]),
    ('name.starts_with("_pydev")', ["_pydev"]),
    ('attr_or_none(info, "pydev_step_cmd")', ["pydev_step_cmd"]),
    ('.attr("name", py::str("pydev_proxy"))', []),  # the engine's own command
    ('m.def("is_pydevd_wait_frame", f);  // pydevd.attr("PyDB")', []),
])
def test_pydevd_names_in_a_source(line, names):
    assert pydevd_names(line) == names


# Failures travel between the engine's C++ functions as Python errors (py::error_already_set,
# raised through raise_error): pybind11's C++ exception classes are never thrown or caught by the
# engine, and C++ exceptions become Python errors only where failures are reported or undone.
PYBIND_EXCEPTION = re.compile(
    r"\b(throw|catch\s*\(\s*(const\s+)?)\s*(py|pybind11)::(?!error_already_set\b)(\w+)")
TRANSLATING_FILES = {"pyutil.h", "diagnostics/errors.h", "core/reload_core.cpp"}


def second_error_currency():
    uses = []
    for path in sources():
        relative = path.relative_to(SOURCES).as_posix()
        text = LINE_COMMENT.sub("", path.read_text(encoding="utf-8"))
        for number, line in enumerate(text.splitlines(), 1):
            if relative != "pyutil.h":
                uses += [f"{relative}:{number}: {match.group(4)}"
                         for match in PYBIND_EXCEPTION.finditer(line)]
            if "as_python_error(" in line and relative not in TRANSLATING_FILES:
                uses.append(f"{relative}:{number}: as_python_error")
    return uses


def test_failures_cross_the_engines_cpp_calls_as_python_errors():
    assert second_error_currency() == [], "raise through raise_error; catch py::error_already_set"


@pytest.mark.parametrize("line, found", [
    ('throw py::value_error("no");', ["value_error"]),
    ("} catch (const pybind11::type_error&) {", ["type_error"]),
    ("return as_python_error([&] { step(); });", ["as_python_error"]),
    ("} catch (py::error_already_set& error) { throw py::error_already_set(); }", []),
    ('raise_error(PyExc_ValueError, "no");  // not throw py::value_error', []),
])
def test_a_second_error_currency_is_reported(tmp_path, monkeypatch, line, found):
    (tmp_path / "objects").mkdir()
    (tmp_path / "objects" / "user.cpp").write_text(f"// a user\n{line}\n")
    monkeypatch.setitem(globals(), "SOURCES", tmp_path)
    assert second_error_currency() == [f"objects/user.cpp:2: {name}" for name in found]


# Every module's State lives in the one engine state (base/engine_state.h), reached through
# base::engine_state<State>(): no source keeps a State object of its own at file level, as a
# static or on a leaked heap object. Thread-local state is per thread and stays out of it.
OWN_STATE = [
    re.compile(r"^(?:(?:static|extern|inline)\s+)*(?:[\w:]+::)?(?!Py)\w*State\s*[&*]?\s+"
               r"(?:[\w:]+::)?\w+\s*(?:;|=|\{)", re.MULTILINE),
    re.compile(r"^\s+static\s+(?:const\s+)?(?:[\w:]+::)?(?!Py)\w*State\b", re.MULTILINE),
    re.compile(r"\bnew\s+(?:[\w:]+::)?(?!Py)\w*State\b"),
]
ENGINE_STATE_FILES = {"base/engine_state.h", "base/engine_state.cpp"}


def own_states():
    found = []
    for path in sources():
        relative = path.relative_to(SOURCES).as_posix()
        if relative in ENGINE_STATE_FILES:
            continue
        text = LINE_COMMENT.sub("", path.read_text(encoding="utf-8"))
        for pattern in OWN_STATE:
            for match in pattern.finditer(text):
                number = text.count("\n", 0, match.start()) + 1
                found.append(f"{relative}:{number}: {match.group(0).strip()}")
    return sorted(found)


def test_every_module_state_lives_in_the_engine_state():
    assert own_states() == [], "use base::engine_state<State>() for a module's state"


@pytest.mark.parametrize("line, found", [
    ("State state;", "State state;"),
    ("detail::State detail::state;", "detail::State detail::state;"),
    ("extern State state;", "extern State state;"),
    ("detail::RuntimeUtilsState& state = detail::runtime_utils_state;",
     "detail::RuntimeUtilsState& state ="),
    ("State& state() {\n  static auto* shared = new State();", "new State"),
    ("TraceControlState& trace_control_state() {\n  static TraceControlState value;",
     "static TraceControlState"),
    ("State& state() { return base::engine_state<State>(); }", None),
    ("State& state();", None),
    ("thread_local QuietState quiet_state;", None),
    ("void add(py::handle fn, FunctionState state) {\n  FunctionState state;", None),
    ("PyThreadState* saved = nullptr;", None),
    ("// State state; in a comment", None),
])
def test_a_state_of_its_own_is_reported(tmp_path, monkeypatch, line, found):
    (tmp_path / "objects").mkdir()
    (tmp_path / "objects" / "user.cpp").write_text(f"// a user\n{line}\n")
    monkeypatch.setitem(globals(), "SOURCES", tmp_path)
    got = own_states()
    if found is None:
        assert got == []
    else:
        assert len(got) == 1 and got[0].startswith("objects/user.cpp:")
        assert got[0].endswith(found)
