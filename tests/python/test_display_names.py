"""Display names: pseudonyms of identifiers, dotted names, shortened file names and paths."""

import os
import pathlib
import types

import pytest

from conftest import run_python
import tovarin
from tovarin.vessik.support import display_names as display_module
from tovarin.vessik.support.display_names import DisplayNames, display_names
from tovarin.vessik.support.word_lists import words

PACKAGE_DIR = os.path.dirname(tovarin.__file__)


@pytest.fixture
def names():
    """A registry of its own, so that numbering starts at word 0."""
    return DisplayNames()


def word(n):
    return words[n % len(words)] + (str(n // len(words)) if n // len(words) else "")


# --- pseudonyms -------------------------------------------------------------------------------


def test_identifiers_get_words_in_order_of_first_display(names):
    assert names.pseudonym("alpha") == words[0]
    assert names.pseudonym("beta") == words[1]
    assert names.pseudonym("alpha") == words[0]
    assert names.cache == {"alpha": words[0], "beta": words[1]}


def test_numbering_goes_on_past_the_end_of_the_word_list(names):
    got = [names.pseudonym(f"name{i}") for i in range(2 * len(words) + 1)]
    for n in (0, 1, len(words) - 1, len(words), 2 * len(words) - 1, 2 * len(words)):
        assert got[n] == word(n)
    assert got[len(words)] == words[0] + "1"
    assert got[2 * len(words) - 1] == words[-1] + "1"
    assert got[2 * len(words)] == words[0] + "2"
    assert len(set(got)) == len(got)
    assert len(names.cache) == len(got)


@pytest.mark.parametrize("name", ["__init__", "__main__", "__", "___", "*args", "**kwargs", "~",
                                  "~x", "*"])
def test_kept_names_take_no_number(names, name):
    assert names.pseudonym(name) == name
    assert names.cache == {}


@pytest.mark.parametrize("name", ["_x", "__x", "x__", "a*b", "a~", "", "ünïcode"])
def test_other_names_are_pseudonymised(names, name):
    assert names.pseudonym(name) == words[0]
    assert names.cache == {name: words[0]}


def test_keep_patterns_and_exports():
    assert DisplayNames.keep_patterns == ("\\*+", "~")
    assert display_module.__all__ == ["DisplayNames", "display_names"]
    assert isinstance(display_names, DisplayNames)
    from tovarin.vessik.support.display_names import display_names as again
    assert again is display_names


def test_clear_starts_the_numbering_again(names):
    names.pseudonym("a")
    names.pseudonym("b")
    names.clear()
    assert names.cache == {}
    assert names.pseudonym("b") == words[0]


def test_non_text_identifier_is_refused(names):
    with pytest.raises(TypeError, match="expected a text"):
        names.pseudonym(3)
    assert names.cache == {}


# --- dotted names -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "dotted, shown, entries",
    [
        ("a.b.a", "{0}.{1}.{0}", 2),
        ("pkg.mod.__init__", "{0}.{1}.__init__", 2),
        ("single", "{0}", 1),
        # Empty segments are identifiers like any other.
        (".a", "{0}.{1}", 2),
        ("a..b", "{0}.{1}.{2}", 3),
        ("", "{0}", 1),
    ],
)
def test_dotted_name(names, dotted, shown, entries):
    assert names.dotted_name(dotted) == shown.format(*words)
    assert len(names.cache) == entries


# --- file names -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "path, shown",
    [
        ("/work/app/main.py", "/{0}/{1}/{2}.py"),
        ("/work/__init__.py", "/{0}/__init__.py"),
        ("/", "/"),
        ("", "/"),
        ("main.py", "/"),
        ("app/main.py", "/{0}.py"),
        ("/a/archive.tar.gz", "/{0}/{1}.gz"),
        ("/a/.bashrc", "/{0}/{1}"),
        ("/a/name.", "/{0}/{1}"),
        ("//srv/x.py", "/{0}/{1}.py"),
        ("///srv/x.py", "/{0}/{1}.py"),
        ("./a/b.py", "/{0}.py"),
        ("/a//b/./c.py", "/{0}/{1}/{2}.py"),
        ("/a/../b.py", "/{0}/{1}/{2}.py"),
        (pathlib.PurePosixPath("/work/app/main.py"), "/{0}/{1}/{2}.py"),
    ],
)
def test_shorten_name(names, path, shown):
    assert names.shorten_name(path) == shown.format(*words)


def test_shorten_name_gives_stems_their_words(names):
    names.shorten_name("/home/archive.tar.gz")
    assert names.cache == {"home": words[0], "archive.tar": words[1]}


@pytest.mark.parametrize("path", [b"/a/b.py", 5, None])
def test_shorten_name_refuses_what_is_not_a_text_path(names, path):
    with pytest.raises(TypeError):
        names.shorten_name(path)


def test_undecodable_file_names_survive(names):
    assert names.shorten_name("/tmp/\udcff.py") == "/" + words[0] + "/" + words[1] + ".py"
    assert names.cache == {"tmp": words[0], "\udcff": words[1]}
    assert names.shorten_path("a\udcffb") == "a\udcffb"


# --- paths in texts ---------------------------------------------------------------------------


@pytest.fixture
def dirs(tmp_path, monkeypatch):
    """A home directory holding the working directory."""
    home = tmp_path / "home"
    cwd = home / "proj"
    cwd.mkdir(parents=True)
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(cwd)
    return types.SimpleNamespace(home=str(home), cwd=str(cwd))


@pytest.mark.parametrize(
    "text, shown",
    [
        ("{cwd}/a.py", "<cwd>/a.py"),
        ("{cwd}", "<cwd>"),
        ("{home}/other/b.py", "<home>/other/b.py"),
        ("File '{cwd}/a.py', line 3, in f\nFile '{cwd}/b.py'", "File '<cwd>/a.py', line 3, in f\n"
                                                          "File '<cwd>/b.py'"),
        ("cwd={cwd}: done", "cwd=<cwd>: done"),
        ('"{cwd}" and ({home})', '"<cwd>" and (<home>)'),
        # Only whole directories: no longer name, no directory above.
        ("{cwd}2/a.py", "<home>/proj2/a.py"),
        ("{cwd}.old/a.py", "<home>/proj.old/a.py"),
        ("/mnt{cwd}/a.py", "/mnt{cwd}/a.py"),
        ("{home}x/a.py", "{home}x/a.py"),
        ("no paths here", "no paths here"),
        ("", ""),
    ],
)
def test_shorten_path_working_and_home_directories(names, dirs, text, shown):
    assert names.shorten_path(text.format(**vars(dirs))) == shown.format(**vars(dirs))


def test_home_directory_inside_working_directory(names, tmp_path, monkeypatch):
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("HOME", str(home))
    assert names.shorten_path(f"{home}/x {tmp_path}/y") == "<cwd>/home/x <cwd>/y"


@pytest.mark.parametrize("root", ["/", "//"])
def test_root_is_never_replaced(names, tmp_path, monkeypatch, root):
    monkeypatch.chdir(root)
    monkeypatch.setenv("HOME", root)
    assert names.shorten_path("/usr/lib/x.py") == "/usr/lib/x.py"


def test_package_directory_comes_first(names, monkeypatch):
    site = os.path.dirname(PACKAGE_DIR)
    monkeypatch.chdir(site)
    text = f"{PACKAGE_DIR}/core.py {site}/tovarin_extra/x.py {site}/other.py"
    assert names.shorten_path(text) == ".../tovarin/core.py <cwd>/tovarin_extra/x.py <cwd>/other.py"


def test_shorten_path_without_a_working_directory(tmp_path):
    """A removed working directory leaves the rest of the shortening intact."""
    result = run_python(
        f"""
        import os, tempfile
        from tovarin.vessik.support.display_names import display_names
        gone = tempfile.mkdtemp(dir={str(tmp_path)!r})
        os.chdir(gone)
        os.rmdir(gone)
        print(display_names.shorten_path(gone + "/a.py " + {str(tmp_path)!r} + "/b.py"))
        """,
        env={"HOME": str(tmp_path)},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().endswith("/a.py <home>/b.py")
    assert result.stdout.startswith("<home>/")


def test_shared_registry_shortens_with_the_current_directories(dirs):
    assert display_names.shorten_path(f"{dirs.cwd}/a.py") == "<cwd>/a.py"


# --- node lists -------------------------------------------------------------------------------


class Node:
    def __init__(self, kind_name, line=None):
        self.kind_name = kind_name
        self.line = line

    def describe_display(self):
        return self.line


def test_format_pairs(names):
    pairs = {"mod.f": Node("Function"), "mod.C": Node("Class")}
    assert names.format_pairs(pairs) == [f"{words[0]}.{words[1]}: Function",
                                         f"{words[0]}.{words[2]}: Class"]
    assert names.format_pairs({}) == []


def test_format_pairs_lets_a_missing_kind_name_through(names):
    with pytest.raises(AttributeError):
        names.format_pairs({"f": object()})


def test_describe(names):
    assert names.describe([Node("X", "Update Function: a"), Node("Y", "Add Class: b")]) == [
        "Update Function: a", "Add Class: b"]
    assert names.describe([]) == []
    assert names.describe(iter([Node("X", "one")])) == ["one"]
