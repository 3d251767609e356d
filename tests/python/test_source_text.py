"""Source-text helpers: bracket depth, first indentation, string-aware indentation and the
flattening of multi-line strings."""

import pytest

from tovarin.vessik.support import source_text
from tovarin.vessik.support.source_text import (
    BracketCounter,
    StringState,
    first_indent,
    flatten_multiline_strings,
    indent_lines,
    indent_text,
)

Q = '"""'
S = "'''"


# --- BracketCounter ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "opener, closer, tokens, depth",
    [
        ("(", ")", ["(", "(", ")"], 1),
        ("(", ")", ["(", "(", ")", ")", ")", ")"], -2),
        ("(", ")", ["x", "[", "((", ""], 0),
        ("[", "]", ["[", "(", "]", "]"], -1),
        # Opener and closer alike: the opener wins, so it only counts up.
        ("|", "|", ["|", "|", "|"], 3),
    ],
)
def test_bracket_counter_depth(opener, closer, tokens, depth):
    counter = BracketCounter(opener, closer)
    assert counter.depth == 0 and counter.is_closed
    for token in tokens:
        counter.feed(token)
    assert counter.depth == depth
    # A negative depth is not closed either.
    assert counter.is_closed is (depth == 0)


def test_bracket_counter_equality_ignores_nothing_but_hash_ignores_depth():
    a = BracketCounter(opener="(", closer=")")
    b = BracketCounter("(", ")")
    assert a == b
    b.feed("(")
    assert a != b
    assert hash(a) == hash(b) == hash(("(", ")"))
    assert a != BracketCounter("[", "]")
    assert a != ("(", ")", 0)

    # A counter stays findable as a key while its depth changes.
    seen = {a: "parens"}
    a.feed("(")
    assert seen[a] == "parens"


def test_bracket_counter_fields_and_bad_tokens():
    counter = BracketCounter("(", ")")
    assert (counter.opener, counter.closer) == ("(", ")")
    assert repr(counter) == "BracketCounter(opener='(', closer=')', depth=0)"
    with pytest.raises(TypeError):
        BracketCounter(b"(", ")")
    with pytest.raises(TypeError):
        counter.feed(None)
    assert counter.depth == 0


# --- StringState ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "delimiter, lines, states",
    [
        # A string that opens in the middle of a line, runs on and closes.
        (Q, ["x = " + Q + "abc", "def", "ghi" + Q], [(True, False), (True, False), (False, False)]),
        # A docstring: opens at the start of its line.
        (Q, ["    " + Q + "Doc", "more", Q], [(False, True), (False, True), (False, False)]),
        # A complete one-line string opens nothing.
        (Q, ["x = " + Q + "one" + Q, "y"], [(False, False), (False, False)]),
        # The delimiter inside an ordinary one-line string opens nothing.
        (S, ['s = "' + S + '"', "t = 1"], [(False, False), (False, False)]),
        # Closing delimiter at the start of a line while an inline string is open closes it.
        (Q, ["f(" + Q, "text", "    " + Q + ")", "y = 1"],
         [(True, False), (True, False), (False, False), (False, False)]),
        # Closing and reopening on one line keeps the string open.
        (Q, ["x = " + Q + "a", "b" + Q + " + " + Q + "c", "d" + Q],
         [(True, False), (True, False), (False, False)]),
        # Quotes inside an open string do not hide its end.
        (Q, ["x = " + Q, "it's" + Q], [(True, False), (False, False)]),
        # The other delimiter is another state's business.
        (S, ["x = " + Q + "abc", "def" + Q], [(False, False), (False, False)]),
    ],
)
def test_string_state_follows_lines(delimiter, lines, states):
    state = StringState(delimiter)
    seen = []
    for line in lines:
        state.update(line)
        seen.append((state.inline_open, state.block_open))
    assert seen == states


def test_string_state_record():
    state = StringState(Q)
    assert (state.delimiter, state.inline_open, state.block_open) == (Q, False, False)
    other = StringState(Q)
    assert state == other
    other.update("x = " + Q)
    assert state != other
    assert StringState(Q) != StringState(S)
    with pytest.raises(TypeError):
        hash(state)
    with pytest.raises(ValueError, match="non-empty delimiter"):
        StringState("")


# --- first_indent -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, indent",
    [
        ("\n   \n\t  \n    x = 1\n  y\n", "    "),
        ("x = 1\n    y = 2\n", ""),
        ("\tx", "\t"),
        (" \t x\n", " \t "),
        ("", ""),
        ("  \n\t\n", ""),
        ("\r\n  \r\n   x\r\n", "   "),
        # A zero-width space is not white space.
        ("\u200bx", ""),
    ],
)
def test_first_indent(text, indent):
    assert first_indent(text) == indent


WHITE_SPACE = [chr(c) for c in range(0x3001) if chr(c).isspace()]
LINE_ENDS = [c for c in WHITE_SPACE if len(("a" + c + "b").splitlines()) == 2]


@pytest.mark.parametrize("space", [c for c in WHITE_SPACE if c not in LINE_ENDS], ids=ascii)
def test_first_indent_counts_every_white_space_of_the_text_type(space):
    assert first_indent(space + space + "x") == space + space
    assert first_indent(space + "\n" + " x") == " "


@pytest.mark.parametrize("line_end", LINE_ENDS, ids=ascii)
def test_first_indent_splits_at_every_line_end_of_the_text_type(line_end):
    assert first_indent("  " + line_end + "\tx") == "\t"


# --- indent_text / indent_lines ---------------------------------------------------------------


@pytest.mark.parametrize(
    "lines, prefixed",
    [
        # A string opened after "=" keeps its continuation lines as they are.
        (["x = " + Q + "\n", "inside\n", "end" + Q + "\n", "y = 2\n"], [True, False, False, True]),
        (["x = " + S + "\n", "inside\n", "end" + S + "\n", "y = 2\n"], [True, False, False, True]),
        # Docstrings are prefixed throughout.
        (["    " + Q + "Doc\n", "    more\n", "    " + Q + "\n", "y\n"], [True, True, True, True]),
        (["x = " + Q + "one" + Q + "\n", "y\n"], [True, True]),
        # The closing delimiter at the start of its line ends the string.
        (["f(" + Q + "\n", "text\n", Q + ")\n", "y = 1\n"], [True, False, False, True]),
        # One kind of delimiter inside the other kind of string.
        (["x = " + Q + "\n", S + "\n", Q + "\n", "y\n"], [True, False, False, True]),
    ],
)
def test_indent_lines_leaves_string_continuations_alone(lines, prefixed):
    original = list(lines)
    out = indent_lines(lines, "    ")
    assert lines == original
    assert out == [("    " + line if p else line) for line, p in zip(lines, prefixed)]
    assert indent_text("".join(lines), "    ") == "".join(out)


def test_indent_text_keeps_line_ends_and_empty_input():
    assert indent_text("a\r\nb\rc\n", "> ") == "> a\r\n> b\r> c\n"
    assert indent_text("", "> ") == "> "
    assert indent_text("a", "") == "a"
    assert indent_lines([], "> ") == ["> "]
    assert indent_lines(("a\n", "b\n"), "-") == ["-a\n", "-b\n"]


def test_indented_code_keeps_its_string_values():
    source = "x = " + Q + "one\n  two\n" + Q + "\ny = 1\n"
    namespace = {}
    exec("if True:\n" + indent_text(source, "    "), namespace)
    assert namespace["x"] == "one\n  two\n"
    assert namespace["y"] == 1


# --- flatten_multiline_strings ----------------------------------------------------------------


@pytest.mark.parametrize(
    "lines, expected",
    [
        pytest.param(
            ["x = " + Q + "abc\n", "def\n", "ghi" + Q + " + y\n"],
            ["x = (" + Q + "abc\\n" + Q + "\n", Q + "def\\n" + Q + "\n", Q + "ghi" + Q + ") + y\n"],
            id="runs-over-three-lines",
        ),
        pytest.param(
            ["x = f(" + S + "abc\n", S + ", 1)\n"],
            ["x = f((" + S + "abc\\n" + S + "\n", "), 1)\n"],
            id="closing-at-line-start",
        ),
        pytest.param(
            ["def f():\n", "    " + Q + "Doc\n", "    x = " + S + "a\n", "    " + Q + "\n", "\n"],
            ["def f():\n", "    " + Q + "Doc\n", "    x = " + S + "a\n", "    " + Q + "\n", "\n"],
            id="docstring-left-alone",
        ),
        pytest.param(
            ["msg = " + Q + "Hello\n", "it's me" + Q + "\n", "y = 1\n"],
            ["msg = (" + Q + "Hello\\n" + Q + "\n", Q + "it's me" + Q + ")\n", "y = 1\n"],
            id="apostrophe-in-closing-line",
        ),
        pytest.param(
            ["x = " + Q + "a\n", "b " + S + "\n", "c" + Q + "\n"],
            ["x = (" + Q + "a\\n" + Q + "\n", Q + "b " + S + "\\n" + Q + "\n", Q + "c" + Q + ")\n"],
            id="other-delimiter-inside",
        ),
        pytest.param(
            ['f(' + Q + 'a' + Q + ', ' + Q + 'b\n', 'c' + Q + ')\n'],
            ['f(' + Q + 'a' + Q + ', (' + Q + 'b\\n' + Q + '\n', Q + 'c' + Q + '))\n'],
            id="complete-string-in-front",
        ),
        pytest.param(
            ["text = dedent(" + Q + "\\\n", "    a\n", Q + ")\n"],
            ["text = dedent((" + Q + Q + "\n", Q + "    a\\n" + Q + "\n", "))\n"],
            id="backslash-joins-lines",
        ),
        pytest.param(
            ["x = r" + Q + "a\\d\n", "b\n", Q + "\n", "y = " + Q + "c\n", "d" + Q + "\n"],
            ["x = r" + Q + "a\\d\n", "b\n", Q + "\n", "y = (" + Q + "c\\n" + Q + "\n",
             Q + "d" + Q + ")\n"],
            id="prefixed-string-left-alone",
        ),
        pytest.param([], [], id="empty"),
        pytest.param(["\n", "x = 1\n"], ["\n", "x = 1\n"], id="no-strings"),
    ],
)
def test_flatten_multiline_strings(lines, expected):
    original = list(lines)
    assert flatten_multiline_strings(lines) is None
    assert lines == expected
    assert len(lines) == len(original)


@pytest.mark.parametrize(
    "source",
    [
        "x = " + Q + "abc\n  def\nghi" + Q + " + 'y'\n",
        "x = " + S + "one\n\n  three" + S + "\n",
        "x = max(" + Q + "a\n" + Q + ", 'b')\n",
        "x = [" + Q + "it's\n" + 'say "hi"\n' + "end's" + Q + "]\n",
        "x = (" + Q + "a" + Q + ", " + Q + "b\nc" + Q + ")\n",
        "x = " + Q + "\\\nno break here\\\n" + 'and "quoted"\\\n' + "end" + Q + "\n",
        "x = " + Q + "a\\\\\nb" + Q + "\n",
        "x = " + Q + "a\nb" + Q + " + " + Q + "c\nd" + Q + "\n",
        "x = b" + Q + "raw\nbytes" + Q + "\n",
        "def f():\n    " + Q + "Doc with " + S + " inside\n    " + S + " too\n    " + Q + "\n"
        "    return 1\nx = f.__doc__\n",
    ],
)
def test_flattened_source_keeps_its_values_and_lines(source):
    lines = source.splitlines(keepends=True)
    flatten_multiline_strings(lines)
    assert len(lines) == len(source.splitlines())
    before, after = {}, {}
    exec(compile(source, "<original>", "exec"), before)
    exec(compile("".join(lines), "<flat>", "exec"), after)
    assert after["x"] == before["x"]
    # Rewritten strings span one line each: indenting them no longer changes their value.
    if lines != source.splitlines(keepends=True):
        nested = {}
        exec(compile("if True:\n" + "".join("    " + line for line in lines), "<nested>", "exec"),
             nested)
        assert nested["x"] == before["x"]


def test_flatten_changes_nothing_when_an_element_is_not_text():
    lines = ["x = " + Q + "a\n", 5, "b" + Q + "\n"]
    with pytest.raises(TypeError):
        flatten_multiline_strings(lines)
    assert lines == ["x = " + Q + "a\n", 5, "b" + Q + "\n"]
    with pytest.raises(TypeError):
        flatten_multiline_strings(("x = " + Q + "a\n", "b" + Q + "\n"))


def test_texts_with_lone_surrogates_survive():
    text = "  \udcff = " + Q + "\ud800\n"
    assert first_indent(text) == "  "
    assert indent_text(text, "\udc80") == "\udc80" + text
    lines = [text, "b" + Q + "\n"]
    flatten_multiline_strings(lines)
    assert lines == ["  \udcff = (" + Q + "\ud800\\n" + Q + "\n", Q + "b" + Q + ")\n"]


def test_module_has_no_export_list():
    assert not hasattr(source_text, "__all__")
    namespace = {}
    exec("from tovarin.vessik.support.source_text import *", namespace)
    assert {"BracketCounter", "StringState", "first_indent", "indent_text", "indent_lines",
            "flatten_multiline_strings"} <= set(namespace)
