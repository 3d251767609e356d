"""The shared enumerations and the product's name."""

import logging
from enum import Enum

import pytest

from tovarin.vessik.support.enums import PRODUCT_NAME, LogLevel, OsKind


def test_os_kinds_are_texts_in_declaration_order():
    assert OsKind.__bases__ == (str, Enum)
    assert [(member.name, member.value) for member in OsKind] == [
        ("WINDOWS", "Windows"), ("LINUX", "Linux"), ("MACOS", "MacOs"), ("BSD", "BSD"),
        ("UNKNOWN", "Unknown")]
    assert OsKind("Windows") is OsKind.WINDOWS
    assert OsKind.WINDOWS == "Windows" and hash(OsKind.WINDOWS) == hash("Windows")
    assert OsKind.LINUX.lower() == "linux"


def test_log_levels_are_the_logging_modules_numbers_with_msg_between_info_and_warning():
    assert LogLevel.__bases__ == (int, Enum)
    assert [(member.name, member.value) for member in LogLevel] == [
        ("DEBUG", logging.DEBUG), ("INFO", logging.INFO), ("MSG", 25),
        ("WARNING", logging.WARNING), ("ERROR", logging.ERROR), ("CRITICAL", logging.CRITICAL)]
    assert list(LogLevel) == sorted(LogLevel)
    assert LogLevel(25) is LogLevel.MSG
    assert LogLevel.INFO < LogLevel.MSG < LogLevel.WARNING


def test_log_levels_work_as_logging_levels():
    logger = logging.Logger("levels")  # not registered with the logging module
    logger.setLevel(LogLevel.MSG)
    assert not logger.isEnabledFor(LogLevel.INFO)
    assert logger.isEnabledFor(LogLevel.MSG) and logger.isEnabledFor(logging.WARNING)


@pytest.mark.parametrize("enumeration, value", [(OsKind, "windows"), (OsKind, "MacOS"),
                                                (OsKind, "macOS"), (LogLevel, 35)])
def test_unknown_values_are_refused(enumeration, value):
    with pytest.raises(ValueError):
        enumeration(value)


@pytest.mark.parametrize("member, format_spec, text", [
    (OsKind.LINUX, "", "Linux"),
    (OsKind.BSD, "<5", "BSD  "),
    (LogLevel.MSG, "", "25"),
    (LogLevel.DEBUG, ">4", "  10"),
    (LogLevel.CRITICAL, "x", "32"),
])
def test_members_format_as_their_values(member, format_spec, text):
    assert format(member, format_spec) == text
    assert f"{member:{format_spec}}" == text


def test_product_name():
    assert PRODUCT_NAME == "tovarin" == PRODUCT_NAME.lower()
