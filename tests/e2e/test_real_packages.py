"""Real packages under the engine (the trial of real_packages.py, one package per case so that
pytest-xdist spreads them): Debian's copies imported tracked from a temporary project, exercised,
and every module reloaded. What plain Python makes of the same copies is the measure: a package
that imports without the engine imports under it, and a module whose importlib.reload succeeds
reloads under the engine, unchanged and after a comment is appended, with the package's behaviour
unchanged. No reload may end in a raw engine error, whatever plain Python makes of the module.
And while every module is reloaded after a comment is appended and after a string of a function
body is changed, the packages' behaviour and runtime state (registries, counters, caches,
singletons) stay as they were."""

import pytest

from .real_packages import PACKAGES, make_project, plain_reloads, run_trial

TRIED = ["flask", "werkzeug", "sqlalchemy", "pygments", "bs4", "jinja2", "click", "chardet",
         "attr", "html5lib", "yaml"]

# Where a reload after a comment still fails while plain Python's reload succeeds; the case
# fails once such a package reloads cleanly, so that this list is kept short. A reload runs only
# what the edit changed, so a comment runs nothing and no package is on it now.
CANNOT_RUN_TWICE = set()


def failures(document, reloadable, edit):
    """The reloads of `edit` that fail the measure: a raw error anywhere, and for a module that
    plain Python reloads, any outcome but a clean reload or a change of the exercises' results."""
    found = []
    for entry in document["reloads"]:
        if entry["edit"] != edit:
            continue
        if entry["outcome"] == "raw":
            found.append((entry["module"], "raw", entry["error"]))
        elif entry["module"] in reloadable and entry["outcome"] != "reloaded":
            found.append((entry["module"], entry["outcome"], (entry["error"] or "")[:300]))
        elif entry["module"] in reloadable and entry.get("exercised"):
            found.append((entry["module"], "behaviour changed", entry["exercised"]))
        elif entry.get("restore") and entry["restore"][0] == "raw":
            found.append((entry["module"], "raw restore", entry["restore"][1]))
    return found


@pytest.mark.timeout(900)
@pytest.mark.parametrize("package", TRIED)
def test_real_packages_reload_as_plain_python_reloads_them(tmp_path, package):
    # Plain Python gets a copy of its own (it writes bytecode next to the sources).
    if make_project(tmp_path / "plain", [package]) != [package]:
        pytest.skip(f"{package} is not installed ({' '.join(PACKAGES[package])})")
    plain = plain_reloads(tmp_path / "plain", [package])
    # Every module unchanged first, then every module after a comment.
    document = run_trial(tmp_path / "project", [package], edits=("unchanged", "comment"),
                         by_edit=True)
    # Everything that plain Python imports imports under the engine, and the program goes on.
    assert document["failed_imports"] == plain["failed_imports"]
    assert not any("critical internal error" in line for line in document["stderr"].splitlines())
    reloadable = set(plain["reloadable"])
    assert failures(document, reloadable, "unchanged") == []
    found = failures(document, reloadable, "comment")
    if package in CANNOT_RUN_TWICE:
        assert not [failure for failure in found if failure[1].startswith("raw")], found
        if found:
            pytest.xfail(f"{len(found)} reloads after a comment: {found[0]}")
        pytest.fail(f"{package} reloads cleanly after a comment now: take it off the list")
    assert found == []


KEPT = ["jinja2", "click", "bs4", "chardet", "attr", "dateutil", "werkzeug", "flask", "blinker",
        "six", "sqlalchemy"]


@pytest.mark.timeout(1500)
@pytest.mark.parametrize("package", KEPT)
def test_reloads_keep_the_behaviour_and_the_runtime_state_of_a_real_package(tmp_path, package):
    document = run_trial(tmp_path / "project", [package], edits=("comment", "string"),
                         timeout=1400)
    if document is None:
        pytest.skip(f"{package} is not installed")
    assert document["failed_imports"] == {}
    reloads = document["reloads"]
    assert [r for r in reloads if r["outcome"] == "reloaded"], "no module was reloaded"
    changed = [{key: r.get(key) for key in ("module", "edit", "outcome", "error", "exercised",
                                             "state")}
               for r in reloads if r.get("exercised") or r.get("state")]
    assert changed == []
