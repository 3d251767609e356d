"""The logging facade: record format, levels, handlers, data and tracebacks, child loggers."""

import io
import logging
import re
import signal
import sys
import time

import pytest

from tovarin.vessik.diagnostics import log as log_module
from tovarin.vessik.diagnostics.log import ChildLogger, LogFacade, LogFormatter, ToolLogger, logger
from tovarin.vessik.support.display_names import display_names
from tovarin.vessik.support.enums import LogLevel

# Standard error is no terminal here: notices are plain lines.
LINE = "{}\n"
STAMP = re.compile(r"^\[(\w+)\]:\((\d+\.\d{4})\)(.*)$")


@pytest.fixture
def written():
    """The text that the facade's records would write, through a handler of the facade's own
    format attached to its tool logger for the test."""
    stream = io.StringIO()
    handler = logging.StreamHandler(stream)
    handler.setFormatter(LogFormatter())
    logger.tool_logger.addHandler(handler)
    yield stream.getvalue
    logger.tool_logger.removeHandler(handler)


@pytest.fixture
def records(log_records):
    return log_records


def record(level, message="hello", **attributes):
    made = logging.LogRecord("tovarin", level, __file__, 1, message, (), None)
    made.__dict__.update(attributes)
    return made


# --- the line format ----------------------------------------------------------------------------


@pytest.mark.parametrize("level, name", [
    (LogLevel.DEBUG, "DEBUG"), (LogLevel.INFO, "INFO"), (LogLevel.MSG, "MSG"),
    (LogLevel.WARNING, "WARNING"), (LogLevel.ERROR, "ERROR"), (LogLevel.CRITICAL, "CRITICAL"),
])
def test_first_line_is_level_elapsed_time_and_message(level, name):
    line = LogFormatter().format(record(level, "text after the stamp"))
    match = STAMP.match(line)
    assert match, line
    assert match.group(1) == name
    assert match.group(3) == "text after the stamp"


@pytest.mark.parametrize("offset", [0.5, 12345.6789])
def test_elapsed_time_has_four_decimals_and_every_integer_digit(offset):
    formatter = LogFormatter()
    formatter.start_time = time.time() - offset
    elapsed = STAMP.match(formatter.format(record(LogLevel.INFO))).group(2)
    assert float(elapsed) >= offset
    assert elapsed.split(".")[0] == str(int(offset))


def test_start_time_is_taken_once_for_every_formatter():
    first, second = LogFormatter(), LogFormatter()
    assert first.start_time == second.start_time == LogFormatter.start_time <= time.time()
    assert "start_time" not in vars(first)


@pytest.mark.parametrize("data, rendered", [
    ({}, "{}"),
    ({"b": 2, "a": 1, "c": "%s"}, "{'a': 1, 'b': 2, 'c': '%s'}"),
    ({"long": "x" * 70, "other": 1}, "{'long': '" + "x" * 70 + "',\n 'other': 1}"),
])
def test_data_is_pretty_printed_below_the_first_line(data, rendered):
    text = LogFormatter().format(record(LogLevel.INFO, data=data))
    assert text.split("\n", 1)[1] == rendered


def test_a_record_without_data_is_its_first_line_only():
    assert "\n" not in LogFormatter().format(record(LogLevel.INFO))


def test_facade_record_ends_with_its_data_and_keeps_percent_signs(written):
    logger.info("100% done %s %d")
    logger.warning("with data", {"key": [1, 2]})
    lines = written().splitlines()
    assert STAMP.match(lines[0]).group(3) == "100% done %s %d"
    assert lines[1] == "{}"
    assert STAMP.match(lines[2]).group(1, 3) == ("WARNING", "with data")
    assert lines[3] == "{'key': [1, 2]}"
    assert written().endswith("\n")


# --- the facade ---------------------------------------------------------------------------------


def test_facade_shape_with_the_switches_off():
    assert isinstance(logger, LogFacade)
    assert type(logger).__mro__ == (LogFacade, object)
    assert list(vars(logger)) == ["stream_handler", "level", "tool_logger"]
    assert logger.level == LogLevel.INFO
    assert isinstance(logger.tool_logger, ToolLogger)
    assert isinstance(logger.tool_logger, logging.Logger)
    assert logger.tool_logger.name == "tovarin"
    assert logger.tool_logger.level == LogLevel.INFO
    assert logger.tool_logger.propagate is False
    assert logger.tool_logger.handlers[:1] == [logger.stream_handler]
    assert type(logger.stream_handler) is logging.StreamHandler
    assert isinstance(logger.stream_handler.formatter, LogFormatter)
    assert logger.stream_handler.level == LogLevel.CRITICAL + 10


def test_the_package_registry_holds_another_logger_named_tovarin():
    registered = logging.getLogger("tovarin")
    assert registered is not logger.tool_logger
    assert logger.stream_handler not in registered.handlers


def test_msg_is_the_name_of_level_25_for_every_logger():
    assert logging.getLevelName(25) == "MSG"
    stream = io.StringIO()
    user_logger = logging.getLogger("a.user.logger")
    handler = logging.StreamHandler(stream)
    handler.setFormatter(logging.Formatter("%(levelname)s %(message)s"))
    user_logger.addHandler(handler)
    user_logger.setLevel(logging.DEBUG)
    try:
        user_logger.log(25, "from the program")
    finally:
        user_logger.removeHandler(handler)
    assert stream.getvalue() == "MSG from the program\n"


@pytest.mark.parametrize("operation, level", [
    ("info", LogLevel.INFO), ("warning", LogLevel.WARNING), ("error", LogLevel.ERROR),
    ("critical", LogLevel.CRITICAL),
])
def test_level_operations_make_records_with_a_data_map(records, operation, level):
    getattr(logger, operation)("message")
    assert [(r.levelno, r.getMessage(), r.data) for r in records] == [(level, "message", {})]


def test_debug_is_dropped_before_anything_happens(records):
    logger.debug("below the level", data=["not", "a", "map"])
    logger.log(LogLevel.DEBUG, 12345)  # not even a text: never looked at
    assert records == []


def test_a_level_set_on_the_facade_is_what_it_and_its_children_go_by(records, monkeypatch):
    monkeypatch.setattr(logger, "level", LogLevel.ERROR)
    logger.warning("below the new level")
    logger.child("watcher").warning("below it too")
    logger.error("at the new level")
    logger.child("watcher").error("from the child")
    assert [r.getMessage() for r in records] == ["at the new level", "(watcher) from the child"]


def test_a_message_that_is_not_text_fails_once_the_level_passes():
    with pytest.raises(AttributeError):
        logger.info(12345)


def test_record_origin_is_the_code_that_called_the_facade(records):
    def caller_of_the_facade():
        logger.info("where am I")

    caller_of_the_facade()
    assert records[0].funcName == "caller_of_the_facade"
    assert records[0].pathname == __file__


def test_record_message_loses_non_ascii_and_msg_prints_it_whole(records, capsys):
    logger.msg("café au lait")
    # On standard error: standard output is the program's.
    assert capsys.readouterr() == ("", "café au lait\n")
    assert [(r.levelname, r.getMessage()) for r in records] == [("MSG", "caf au lait")]


def test_msg_on_stderr_reaches_the_real_standard_error(records, capfd):
    logger.msg("look here", {"n": 1}, print_stderr=True)
    captured = capfd.readouterr()
    assert captured.err == LINE.format("look here")
    assert captured.out == ""
    assert records[0].data == {"n": 1}


def raise_and_log(data):
    try:
        raise ValueError('a "quoted" failure')
    except ValueError:
        logger.error("failed", data, with_traceback=True)


def test_traceback_entry_has_single_quotes_and_short_paths(records):
    raise_and_log(None)
    text = records[0].data["traceback"]
    assert text.startswith("Traceback (most recent call last):\n")
    assert text.endswith("ValueError: a 'quoted' failure\n")
    assert '"' not in text
    assert f"  File '{display_names.shorten_path(__file__)}', line" in text


def test_traceback_goes_into_a_callers_non_empty_map_but_not_an_empty_one(records):
    given, empty = {"key": 1}, {}
    raise_and_log(given)
    raise_and_log(empty)
    assert records[0].data is given and set(given) == {"key", "traceback"}
    assert empty == {} and set(records[1].data) == {"traceback"}


def test_traceback_outside_exception_handling_names_no_exception(records):
    logger.warning("no exception", with_traceback=True)
    assert records[0].data == {"traceback": "NoneType: None\n"}


# --- child loggers ------------------------------------------------------------------------------


def test_child_prefixes_its_messages(records):
    watcher = logger.child("watcher")
    assert watcher == ChildLogger("watcher", logger)
    assert repr(watcher).startswith("ChildLogger(name='watcher', parent=")
    watcher.info("Starting")
    watcher.debug("dropped")
    try:
        raise KeyError("k")
    except KeyError:
        watcher.warning("Careful", {"n": 1}, with_traceback=True)
    assert [(r.levelname, r.getMessage()) for r in records] == [
        ("INFO", "(watcher) Starting"), ("WARNING", "(watcher) Careful")]
    assert set(records[1].data) == {"n", "traceback"}
    assert not hasattr(watcher, "msg") and not hasattr(watcher, "critical")


def test_child_turns_name_and_message_into_text():
    assert ChildLogger(7, logger).prefixed(3.5) == "(7) 3.5"


def test_child_parent_is_a_facade():
    with pytest.raises(TypeError, match="parent must be a LogFacade, not object"):
        ChildLogger("watcher", object())
    watcher = logger.child("watcher")
    with pytest.raises(TypeError, match="parent must be a LogFacade, not str"):
        watcher.parent = "logger"
    assert watcher.parent is logger


# --- switches, handlers and signals (fresh interpreters) ----------------------------------------

EVERY_LEVEL = """
from tovarin.vessik.diagnostics import test_switches
from tovarin.vessik.diagnostics.log import logger
test_switches._set({switches})
logger.debug("d")
logger.info("i")
logger.msg("m")
logger.warning("w")
logger.error("e")
logger.critical("c")
"""


@pytest.mark.parametrize("switches, shown", [
    ("", []),
    ("log_to_console=True", ["INFO", "MSG", "WARNING", "ERROR", "CRITICAL"]),
    ("log_to_console=True, debug_log=True", ["DEBUG", "INFO", "MSG", "WARNING", "ERROR",
                                             "CRITICAL"]),
    ("debug_log=True", []),
])
def test_console_shows_exactly_the_records_at_or_above_the_level(run_python, switches, shown):
    result = run_python(EVERY_LEVEL.format(switches=switches))
    assert result.returncode == 0, result.stderr
    # msg's own line goes to standard error, before its record.
    assert result.stdout == ""
    lines = result.stderr.splitlines()
    assert lines.pop(lines.index("m")) == "m"
    assert [STAMP.match(line).group(1) for line in lines if STAMP.match(line)] == shown
    assert len(lines) == 2 * len(shown)


def test_log_file_gets_every_record_appended(run_python, tmp_path):
    path = tmp_path / "engine.log"
    path.write_text("kept\n")
    result = run_python(EVERY_LEVEL.format(switches=f"log_file={str(path)!r}"))
    assert result.returncode == 0, result.stderr
    assert (result.stdout, result.stderr) == ("", "m\n")
    lines = path.read_text().splitlines()
    assert lines[0] == "kept"
    assert [STAMP.match(line).group(1, 3) for line in lines[1::2]] == [
        ("INFO", "i"), ("MSG", "m"), ("WARNING", "w"), ("ERROR", "e"), ("CRITICAL", "c")]
    assert lines[2::2] == ["{}"] * 5


@pytest.mark.parametrize("name", ["SIGTERM", "SIGHUP", "SIGQUIT"])
@pytest.mark.parametrize("found", ["SIG_DFL", "SIG_IGN"])  # a started program can inherit either
def test_termination_signal_flushes_before_lower_handlers_then_takes_its_earlier_course(
        run_python, name, found):
    result = run_python(f"""
        import os, signal
        from tovarin.vessik.diagnostics.log import logger
        from tovarin.vessik.support import runtime_utils

        class Stream:
            def write(self, text):
                os.write(2, text.encode())
            def flush(self):
                os.write(2, b"<flushed>\\n")

        signal.signal(signal.{name}, signal.{found})
        logger.stream_handler.setStream(Stream())
        runtime_utils.SignalHandlers.install()
        runtime_utils.SignalHandlers.register(runtime_utils.SignalHandler(
            callback=lambda signum, frame: os.write(2, b"<lower handler>\\n"),
            signals=[signal.{name}], order=0))
        os.write(2, b"<sending>\\n")
        os.kill(os.getpid(), signal.{name})
        print("still running")
    """)
    if found == "SIG_DFL":
        assert (result.returncode, result.stdout) == (-int(getattr(signal, name)), "")
    else:  # an ignored signal stays ignored: the process lives on
        assert (result.returncode, result.stdout) == (0, "still running\n")
    assert result.stderr.split("<sending>\n", 1)[1].startswith("<flushed>\n<lower handler>\n")


def test_the_facade_is_made_once_per_process():
    assert log_module.logger is logger
    import tovarin.vessik.diagnostics.log as again
    assert again.logger is logger
    assert sys.modules["tovarin.vessik.diagnostics.log"] is log_module
