"""What plain Python makes of the real packages of a trial, run by real_packages.plain_reloads in
the project directory:

    python real_plain_driver.py '["jinja2", ...]'

Imports the packages, sets up and runs their exercises once (which import what they use), without
the engine, then reloads every module
of the project with importlib.reload, one after the other in import order, and prints one JSON
document: {"failed_imports": {name: error}, "reloadable": [dotted names whose reload succeeded]}.
"""

import importlib
import json
import os
import pathlib
import sys

sys.path.insert(0, os.getcwd())

import real_exercises  # noqa: E402  (outside the project)


def main():
    packages = json.loads(sys.argv[1])
    root = pathlib.Path.cwd().resolve()
    failed = {}
    for package in packages:
        try:
            real_exercises.imported(package)
            real_exercises.setup(package)
            real_exercises.exercise(package)
            real_exercises.state(package)
        except Exception as error:
            failed[package] = f"{type(error).__name__}: {error}"[:500]
    modules = []
    for name, module in list(sys.modules.items()):
        file = getattr(module, "__file__", None)
        if isinstance(file, str) and file.endswith(".py") and \
                pathlib.Path(file).resolve().is_relative_to(root):
            modules.append(name)
    reloadable = []
    for name in modules:
        try:
            importlib.reload(sys.modules[name])
        except Exception:  # the module cannot run twice: the engine owes it nothing more
            continue
        reloadable.append(name)
    print(json.dumps({"failed_imports": failed, "reloadable": reloadable}))


if __name__ == "__main__":
    main()
