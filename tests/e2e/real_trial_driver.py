"""The real-package trial, run by real_packages.run_trial in the project directory:

    python real_trial_driver.py '["jinja2", ...]' '["unchanged", "comment", "string"]' [OPTIONS]

Builds a core, imports the packages tracked, runs their exercises and then reloads every tracked
module after each edit (see real_packages.py for the document it prints). OPTIONS, a JSON object:
"modules" (only these dotted names are reloaded) and "by_edit" (every module with the first edit,
then every module with the next one, instead of every edit of a module before the next module).
"""

import ast
import io
import json
import os
import pathlib
import sys
import tokenize
import traceback

sys.path.insert(0, os.getcwd())

from tovarin.vessik.core.reload_core import Core  # noqa: E402
from tovarin.vessik.diagnostics.errors import (  # noqa: E402
    GuardedFailure, UnpatchableChangeError, UserCodeFailure)
from tovarin.vessik.modules.import_hooks import install_import_hooks  # noqa: E402

import real_exercises  # noqa: E402  (outside the project: not tracked)

MARK = "(edited by the trial) "


class Target:
    def log_data(self):
        return {"file": "trial"}


def error_text(error):
    return f"{type(error).__name__}: {error}"[:500]


def run_all(packages, function):
    results = {}
    for package in packages:
        try:
            results[package] = function(package)
        except Exception as error:  # the trial reports it; the test decides
            results[package] = "error: " + error_text(error)
    return results


def string_edit(data):
    """The text with the first one-line plain string of a `raise` inside a function changed, or
    None when there is none."""
    try:
        encoding, _ = tokenize.detect_encoding(io.BytesIO(data).readline)
        text = data.decode(encoding)
        tree = ast.parse(text)
    except (SyntaxError, UnicodeDecodeError, LookupError):
        return None
    lines = text.splitlines(keepends=True)
    for function in ast.walk(tree):
        if not isinstance(function, (ast.FunctionDef, ast.AsyncFunctionDef)):
            continue
        for node in ast.walk(function):
            if not isinstance(node, ast.Raise) or node.exc is None:
                continue
            for constant in ast.walk(node.exc):
                if not (isinstance(constant, ast.Constant) and isinstance(constant.value, str)
                        and constant.lineno == constant.end_lineno):
                    continue
                line = lines[constant.lineno - 1]
                # Columns are UTF-8 byte offsets.
                raw = line.encode("utf-8")
                segment = raw[constant.col_offset:constant.end_col_offset].decode("utf-8")
                if segment[:1] not in "'\"" or segment[:3] in ('"""', "'''"):
                    continue
                start = len(raw[:constant.col_offset].decode("utf-8")) + 1
                lines[constant.lineno - 1] = line[:start] + MARK + line[start:]
                return "".join(lines).encode(encoding)
    return None


def edited(data, edit):
    if edit == "unchanged":
        return data
    if edit == "comment":
        return data + (b"" if data.endswith(b"\n") or not data else b"\n") + b"# edited by the trial\n"
    if edit == "string":
        return string_edit(data)
    raise ValueError(edit)


def reload(core, path):
    """The patcher's reload of the file, rolled back when it fails, as the core does: the
    outcome, the error's text and the number of actions."""
    try:
        executed = core.patcher.reload(path)
    except BaseException as error:  # noqa: B902  (classified below; nothing else is caught)
        if isinstance(error, UserCodeFailure):
            outcome = "user error"
        elif isinstance(error, UnpatchableChangeError):
            outcome = "refused"
        elif isinstance(error, GuardedFailure):
            outcome = "guarded"
        elif isinstance(error, Exception):
            outcome = "raw"
        else:
            raise
        text = error_text(error)
        if outcome == "raw":
            text += "\n" + "".join(traceback.format_exception(error))[-3000:]
        try:
            core.patcher.rollback()
        except Exception as rollback_error:
            text += "\nrollback failed: " + error_text(rollback_error)
        return outcome, text, None
    count = len(executed)
    core.patcher.clear()
    return "reloaded", None, count


def main():
    packages, edits = json.loads(sys.argv[1]), json.loads(sys.argv[2])
    options = json.loads(sys.argv[3]) if len(sys.argv) > 3 else {}
    only = set(options["modules"]) if options.get("modules") is not None else None
    root = pathlib.Path.cwd()
    core = Core(root=root, target=Target())
    install_import_hooks()

    imported, failed = [], {}
    for package in packages:
        try:
            real_exercises.imported(package)
            real_exercises.setup(package)
            imported.append(package)
        except Exception as error:
            failed[package] = error_text(error) + "\n" + traceback.format_exc()[-3000:]
    exercised = run_all(imported, real_exercises.exercise)
    state = run_all(imported, real_exercises.state)

    paths = []
    for path, records in list(core.module_registry.records_by_path.items()):
        path = pathlib.Path(path)
        if records and path.is_relative_to(root.resolve()):
            name = next(iter(records))
            if only is None or name in only:
                paths.append((path, name))

    originals = {path: path.read_bytes() for path, _ in paths}
    if options.get("by_edit"):
        steps = [(path, module, edit) for edit in edits for path, module in paths]
    else:
        steps = [(path, module, edit) for path, module in paths for edit in edits]
    reloads = []
    for path, module, edit in steps:
        original = originals[path]
        entry = {"module": str(module), "path": str(path.relative_to(root.resolve())),
                 "edit": edit}
        text = edited(original, edit)
        if text is None:
            entry.update(outcome="no edit", error=None)
            reloads.append(entry)
            continue
        path.write_bytes(text)
        outcome, error, count = reload(core, path)
        entry.update(outcome=outcome, error=error, actions=count)
        now_exercised = run_all(imported, real_exercises.exercise)
        now_state = run_all(imported, real_exercises.state)
        entry["exercised"] = {p: v for p, v in now_exercised.items() if v != exercised[p]}
        entry["state"] = {p: v for p, v in now_state.items() if v != state[p]}
        if text != original:
            path.write_bytes(original)
            restored, restore_error, _ = reload(core, path)
            if restored != "reloaded":
                entry["restore"] = [restored, restore_error]
        reloads.append(entry)

    print(json.dumps({"imported": imported, "failed_imports": failed, "exercised": exercised,
                      "state": state, "reloads": reloads}, default=repr))


if __name__ == "__main__":
    main()
