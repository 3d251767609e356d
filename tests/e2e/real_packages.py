"""Real packages under the engine: copies of installed packages in a project, imported through the
engine's import hooks, exercised, then each module reloaded after an edit.

`run_trial` copies the packages into a project directory and runs `real_trial_driver.py` there in
a fresh interpreter with a real core. The driver imports every copied package tracked, runs the
exercises of `real_exercises.py` (which live outside the project, so they are not tracked) and
takes the packages' runtime state, then for every module of the packages, one at a time, in
import order: writes each edit of its text, has the patcher reload it (rolling back a failed
reload the way the core does) and records the outcome, runs the exercises and takes the state
again, and last puts the original text back and reloads it. It prints one JSON document:

    {"imported": [names], "failed_imports": {name: error},
     "exercised": {package: result}, "state": {package: state},
     "reloads": [{"module": dotted name, "path": relative path, "edit": edit,
                  "outcome": outcome, "error": text or None,
                  "exercised": {package: result}, "state": {package: state}}]}

Outcomes: "reloaded" (the patcher applied the new text), "user error" (the new text failed: a
UserCodeFailure, rolled back), "refused" (an UnpatchableChangeError, rolled back), "guarded" (a
GuardedFailure: an engine failure shown with a notice, rolled back), "raw" (any other exception
out of the patcher: a fault of the engine) and "no edit" (the edit does not apply to this text).
"""

import json
import pathlib
import shutil
import subprocess
import sys

from .harness import user_environment

HERE = pathlib.Path(__file__).parent

# The packages of the trial: import name -> the names of its copies in the project (a package
# directory or a single module file). Each is taken from where the interpreter finds it.
PACKAGES = {
    "jinja2": ["jinja2"],
    "click": ["click"],
    "bs4": ["bs4"],
    "chardet": ["chardet"],
    "attr": ["attr", "attrs"],
    "dateutil": ["dateutil"],
    "werkzeug": ["werkzeug"],
    "flask": ["flask"],
    "blinker": ["blinker"],
    "six": ["six"],
    "sqlalchemy": ["sqlalchemy"],
    "pygments": ["pygments"],
    "html5lib": ["html5lib"],
    "yaml": ["yaml"],
}

EDITS = ("unchanged", "comment", "string")


def installed_location(name):
    """The directory or file that `import name` loads from, in a plain interpreter; None when
    the name does not import."""
    code = ("import importlib.util, sys\n"
            "spec = importlib.util.find_spec(sys.argv[1])\n"
            "print('' if spec is None or spec.origin is None else spec.origin)\n")
    result = subprocess.run([sys.executable, "-c", code, name], capture_output=True, text=True,
                            env=user_environment(), timeout=60)
    origin = result.stdout.strip()
    if result.returncode != 0 or not origin:
        return None
    origin = pathlib.Path(origin)
    return origin.parent if origin.name == "__init__.py" else origin


def copy_package(project, name):
    """Copies the installed `name` (package directory or module file) into the project; False
    when it is not installed."""
    location = installed_location(name)
    if location is None:
        return False
    target = project / location.name
    if location.is_dir():
        shutil.copytree(location, target, ignore=shutil.ignore_patterns("__pycache__", "*.pyc"))
    else:
        shutil.copy2(location, target)
    return True


def make_project(project, packages):
    """Copies the packages that are installed into the project; the names copied."""
    project.mkdir(parents=True, exist_ok=True)
    copied = []
    for package in packages:
        if all(copy_package(project, name) for name in PACKAGES[package]):
            copied.append(package)
    return copied


def run_trial(project, packages, edits=EDITS, env=None, timeout=900, modules=None, by_edit=False):
    """Copies the packages into `project`, runs the driver there and returns its JSON document,
    or None when none of the packages is installed. With `modules` (dotted names) only those
    modules are reloaded; with `by_edit` every module gets the first edit before any gets the
    next. The driver's standard error is kept in the document under "stderr"."""
    copied = make_project(project, packages)
    if not copied:
        return None
    options = {"modules": None if modules is None else list(modules), "by_edit": by_edit}
    document, stderr = run_driver(
        "real_trial_driver.py", [copied, list(edits), options], project, timeout,
        {"QM_PRINTLOGO": "False", **(env or {})})
    document["stderr"] = stderr
    return document


def plain_reloads(project, packages, timeout=900):
    """What plain Python makes of the packages already copied into `project`: the imports that
    fail and the modules whose importlib.reload succeeds (real_plain_driver.py)."""
    return run_driver("real_plain_driver.py", [list(packages)], project, timeout)[0]


def run_driver(script, arguments, project, timeout, env=None):
    """Runs the driver `script` of this directory in `project` with the arguments as JSON words;
    the JSON document on the last line of its output, and its standard error."""
    environment = user_environment({"PYTHONPATH": str(HERE), **(env or {})})
    result = subprocess.run(
        [sys.executable, str(HERE / script), *map(json.dumps, arguments)],
        cwd=project, env=environment, capture_output=True, text=True, timeout=timeout)
    lines = result.stdout.strip().splitlines()
    assert result.returncode == 0 and lines, result.stdout[-4000:] + result.stderr[-8000:]
    return json.loads(lines[-1]), result.stderr
