"""Real packages under the engine: Debian's copies of well-known packages, imported tracked in a
temporary project and exercised, keep their behaviour and their runtime state (registries,
counters, caches, singletons) while every one of their modules is reloaded after a comment is
appended and after a string of a function body is changed (real_packages.py runs the trial).
One case per package, so that the cases run side by side."""

import pytest

from .real_packages import run_trial

PACKAGES = ["jinja2", "click", "bs4", "chardet", "attr", "dateutil", "werkzeug", "flask",
            "blinker", "six", "sqlalchemy"]


@pytest.mark.timeout(1500)
@pytest.mark.parametrize("package", PACKAGES)
def test_reloads_keep_the_behaviour_and_the_runtime_state_of_a_real_package(tmp_path, package):
    document = run_trial(tmp_path / "project", [package], edits=("comment", "string"),
                         timeout=1400)
    if document is None:
        pytest.skip(f"{package} is not installed")
    assert document["failed_imports"] == {}
    reloads = document["reloads"]
    reloaded = [r for r in reloads if r["outcome"] == "reloaded"]
    assert reloaded, "no module of the package was reloaded"
    changed = [{key: r.get(key) for key in ("module", "edit", "outcome", "error", "exercised",
                                             "state")}
               for r in reloads if r.get("exercised") or r.get("state")]
    assert changed == []
