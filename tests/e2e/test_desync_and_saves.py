"""Changes that cannot be applied one file at a time (several files at once, a deleted module),
the ways editors save a file, which files are watched, and reloads under load."""

import os

import pytest

from .harness import looping_app, save_by_delete_and_create, save_by_rename, stop, write

TWO_MODULES = looping_app(imports="import a, b", shown="(a.f(), b.f())")


def module(value):
    return f"def f():\n    return {value!r}\n"


FULL_RELOAD_CONFIG = """
from tovarin.vessik.config import BaseConfig

class Config(BaseConfig):
    def before_full_reload(self, path):
        print(f"hook before_full_reload {sorted(p.name for p in path)}", flush=True)
"""


# A full reload ends the core's process with code 3; under the command line's supervisor a new
# child would take its place. QM_RUN=True runs the program in the one process, as that child.
IN_PROCESS_FULL_RELOAD = {"QM_FULLRELOADONDESYNC": "True", "QM_RUN": "True"}


def save_one_after_the_other(program, project):
    """Saves a, waits for its reload, then saves b."""
    write(project / "a.py", module(2))
    program.wait_for("value (2, 1)")
    write(project / "b.py", module(2))


@pytest.fixture
def two_modules(start, project):
    def run(env=None):
        program = start({"app.py": TWO_MODULES, "a.py": module(1), "b.py": module(1),
                         "tovarin_config.py": FULL_RELOAD_CONFIG}, env=env)
        program.wait_for("value (1, 1)")
        return program
    return run


def test_two_modules_saved_within_the_grace_period_end_in_a_full_reload(two_modules, project):
    program = two_modules({**IN_PROCESS_FULL_RELOAD, "QM_EVENTSGRACEPERIOD": "5"})
    save_one_after_the_other(program, project)
    assert program.finish() == 3
    program.wait_for("Multiple files edited at once")
    program.wait_for("hook before_full_reload ['a.py', 'b.py']")
    program.wait_for("On exit")
    program.wait_for("Exiting with code 3")


def test_two_modules_saved_within_the_grace_period_are_rolled_back_with_a_notice(
        two_modules, project):
    program = two_modules({"QM_EVENTSGRACEPERIOD": "5"})
    save_one_after_the_other(program, project)
    program.wait_for("Multiple files edited at once")
    program.wait_for("were rolled back")
    # b's reload follows the rollback, and brings the undone update of a back with it.
    program.wait_for("value (2, 2)")
    assert stop(program, project) == 0


def test_modules_saved_further_apart_than_the_grace_period_reload_one_by_one(
        two_modules, project):
    program = two_modules({"QM_EVENTSGRACEPERIOD": "0"})
    save_one_after_the_other(program, project)
    program.wait_for("value (2, 2)")
    assert program.count("Multiple files edited at once") == 0


@pytest.mark.parametrize("full_reload, status", [("True", 3), ("False", None)])
def test_a_deleted_module_file_is_a_desync(two_modules, project, full_reload, status):
    program = two_modules({**IN_PROCESS_FULL_RELOAD, "QM_FULLRELOADONDESYNC": full_reload})
    (project / "b.py").unlink()
    program.wait_for("File delete")
    if status is None:
        program.wait_for("were rolled back")
        assert stop(program, project) == 0
    else:
        assert program.finish() == status
        program.wait_for("hook before_full_reload ['b.py']")


def test_a_deleted_template_is_no_desync(start, project):
    config = """
        from tovarin.vessik.config import BaseConfig
        class Config(BaseConfig):
            watched_paths = ["templates/*.html"]
    """
    program = start({"app.py": TWO_MODULES, "a.py": module(1), "b.py": module(1),
                     "templates/page.html": "<p>hi</p>\n", "tovarin_config.py": config},
                    env={"QM_FULLRELOADONDESYNC": "True"})
    program.wait_for("value (1, 1)")
    (project / "templates/page.html").unlink()
    program.wait_for("Handling delete event for")
    write(project / "a.py", module(2))
    program.wait_for("value (2, 1)")
    assert program.count("rolled back") == program.count("Exiting with code 3") == 0
    assert stop(program, project) == 0


@pytest.mark.parametrize("save", [write, save_by_delete_and_create, save_by_rename],
                         ids=["in place", "delete and create", "rename over"])
def test_each_way_of_saving_reloads_exactly_once(start, project, save):
    program = start({"app.py": TWO_MODULES, "a.py": module(1), "b.py": module(1)},
                    env={"QM_EVENTSGRACEPERIOD": "0"})
    program.wait_for("value (1, 1)")
    save(project / "a.py", module(2))
    program.wait_for("value (2, 1)")
    # A second save shows that nothing of the first is still pending.
    write(project / "b.py", module(2))
    program.wait_for("value (2, 2)")
    program.wait_for("Hot reloaded file", count=2)
    assert program.count("Hot reloaded file") == 2
    assert program.count("File Deleted") == program.count("rolled back") == 0
    assert stop(program, project) == 0


WATCHED_FILES = {
    "pkg/mod.py": "tracked", "venv/lib/x.py": "tracked", "pkg/.cache/x.py": "tracked",
    ".hidden.py": "ignored", ".tox/x.py": "ignored", "venv/x.py": "ignored",
    "tovarin_config.py": "ignored",
}


def test_which_imported_files_the_engine_tracks(start, project):
    files = {name: "VALUE = 1\n" for name in WATCHED_FILES}
    files["tovarin_config.py"] = "from tovarin.vessik.config import BaseConfig\n" \
                                 "class Config(BaseConfig):\n    pass\n"
    app = """
        import importlib.util, pathlib
        from tovarin.vessik.support.core_accessor import core_access
        from tovarin.vessik.modules.import_hooks import TrackingSourceLoader
        registry = core_access.core.module_registry
        for name in %r:
            path = pathlib.Path(name).resolve()
            loader = TrackingSourceLoader("m_" + path.stem.strip("."), str(path))
            spec = importlib.util.spec_from_loader(loader.name, loader)
            loader.exec_module(importlib.util.module_from_spec(spec))
            state = "tracked" if registry.records_by_path.get(path) else "ignored"
            print(f"file {name} {state}")
    """ % (list(WATCHED_FILES),)
    program = start({**files, "app.py": app})
    assert program.finish() == 0
    for name, expected in WATCHED_FILES.items():
        program.wait_for(f"file {name} {expected}")
    assert program.count("Tracked: ") == 0


def test_a_module_imported_through_a_linked_directory_is_reloaded(start, project):
    write(project / "real/linked.py", module(1))
    os.symlink(project / "real", project / "link")
    app = looping_app(imports="""
        import sys
        sys.path.insert(0, "link")
        import linked
    """, shown="linked.f()")
    program = start({"app.py": app})
    program.wait_for("value 1")
    write(project / "link/linked.py", module(2))
    program.wait_for("value 2")
    assert stop(program, project) == 0


def test_eight_threads_calling_a_module_saved_fifteen_times(start, project):
    app = """
        import pathlib, sys, threading, time, mod
        calls = [0] * 8
        failures = []

        def work(number):
            while not pathlib.Path("stop").exists():
                try:
                    value = mod.f()
                    if value not in range(16):
                        failures.append(value)
                except Exception as error:
                    failures.append(repr(error))
                calls[number] += 1

        threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
        for thread in threads:
            thread.start()
        sys.stdout.write("ready\\n")
        for thread in threads:
            thread.join()
        sys.stdout.write(f"calls {min(calls) > 0} failures {failures[:5]}\\n")
    """
    program = start({"app.py": app, "mod.py": module(0)})
    program.wait_for("ready")
    for value in range(1, 16):
        write(project / "mod.py", module(value) + "# " + "x" * value + "\n")
        program.wait_for("Hot reloaded file", count=value)
    assert stop(program, project) == 0
    program.wait_for("calls True failures []")


@pytest.mark.parametrize("statement", ["raise KeyboardInterrupt", "raise SystemExit(4)"])
def test_new_code_that_raises_a_base_exception_is_undone_with_a_notice(start, project, statement):
    program = start({"app.py": looping_app(imports="import a", shown="a.f()"), "a.py": module(1)})
    program.wait_for("value 1")
    write(project / "a.py", module(2) + statement + "\n")
    program.wait_for("which does not end the program from a reload")
    # The reload's thread goes on: the next save reloads.
    write(project / "a.py", module(3))
    program.wait_for("value 3")
    assert program.count("value 2") == 0
    assert program.count("Exception in thread") == 0
    program.assert_in_order(["Traceback", statement.split("(")[0], "tovarin: the new code of",
                             "value 3"])
    assert stop(program, project) == 0


def test_a_script_outside_the_working_directory_is_named_as_not_watched(start, project, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    write(project / "app.py", "print('program ran')\n")
    program = start(target=str(project / "app.py"), cwd=elsewhere)
    assert program.finish() == 0
    program.assert_in_order([f"tovarin: {project / 'app.py'} is not watched: it lies outside the "
                             f"working directory {elsewhere}. Start tovarin in the project's "
                             f"directory, or add {project} to TOVARIN_PATH, to reload its "
                             "changes.", "program ran"])


def test_a_saved_file_that_became_a_link_out_of_the_project_is_named(start, project, tmp_path):
    program = start({"app.py": looping_app(imports="import a", shown="a.f()"), "a.py": module(1)})
    program.wait_for("value 1")
    outside = tmp_path / "outside.py"
    outside.write_text(module(2))
    os.symlink(outside, project / "a.py.link~")
    os.replace(project / "a.py.link~", project / "a.py")
    program.wait_for(f"tovarin: a.py is now a link to {outside}, which is not watched")
    # Once per link: a later event of the project shows no second line.
    write(project / "b.py", module(5))
    program.wait_for("Handling create event for")
    assert program.count("is now a link") == 1
    assert stop(program, project) == 0


def test_a_saved_file_with_a_nul_byte_is_named_and_not_reloaded(start, project):
    program = start({"app.py": looping_app(imports="import a", shown="a.f()"), "a.py": module(1)})
    program.wait_for("value 1")
    (project / "a.py").write_bytes(module(2).encode() + b"X = '\\0'\n\0\n")
    program.wait_for("tovarin: a.py holds a NUL byte (line 4), which Python cannot run")
    write(project / "a.py", module(3))
    program.wait_for("value 3")
    assert program.count("value 2") == 0
    assert stop(program, project) == 0
