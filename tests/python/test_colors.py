"""Terminal colours: a text framed in a 24-bit foreground colour and a full reset."""

import pytest

from tovarin.vessik.support.colors import colorize
from tovarin.vessik.support.enums import OsKind

ESC = "\x1b"


@pytest.mark.parametrize("text, rgb, expected", [
    ("abc", (255, 114, 0), f"{ESC}[38;2;255;114;0mabc{ESC}[0m"),
    ("", (0, 0, 0), f"{ESC}[38;2;0;0;0m{ESC}[0m"),
    ("abc", [0, 225, 225], f"{ESC}[38;2;0;225;225mabc{ESC}[0m"),
    ("abc", (1, 2, 3, 4), f"{ESC}[38;2;1;2;3mabc{ESC}[0m"),
    ("one\ntwo", (255, 0, 0), f"{ESC}[38;2;255;0;0mone\ntwo{ESC}[0m"),
    # Anything goes in its standard text form, unchecked.
    (42, (300, -1, "x"), f"{ESC}[38;2;300;-1;xm42{ESC}[0m"),
    (OsKind.LINUX, (1, 2, 3), f"{ESC}[38;2;1;2;3mLinux{ESC}[0m"),
    # A file name that did not decode (a lone surrogate) and a NUL pass unchanged.
    ("/tmp/\udcff.py", (255, 0, 0), f"{ESC}[38;2;255;0;0m/tmp/\udcff.py{ESC}[0m"),
    ("a\0b", (1, 2, 3), f"{ESC}[38;2;1;2;3ma\0b{ESC}[0m"),
])
def test_colorize(text, rgb, expected):
    assert colorize(text, rgb) == expected
    assert colorize(text=text, rgb=rgb) == expected


class Recorded:
    def __init__(self, log):
        self.log = log

    def __format__(self, spec):
        self.log.append("text")
        return "text"


@pytest.mark.parametrize("rgb, error", [((1, 2), IndexError), (5, TypeError), (None, TypeError)])
def test_a_bad_colour_fails_before_the_text_is_formatted(rgb, error):
    log = []
    with pytest.raises(error):
        colorize(Recorded(log), rgb)
    assert log == []


def test_a_failing_text_form_propagates():
    class Unprintable:
        def __format__(self, spec):
            raise RuntimeError("no text form")

    with pytest.raises(RuntimeError, match="no text form"):
        colorize(Unprintable(), (1, 2, 3))
