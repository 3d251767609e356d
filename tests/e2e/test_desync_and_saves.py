"""Changes that cannot be applied one file at a time (several files at once, a deleted module),
the ways editors save a file, which files are watched, and reloads under load."""

import os
import time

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


@pytest.fixture
def two_modules(start, project):
    def run(env=None):
        program = start({"app.py": TWO_MODULES, "a.py": module(1), "b.py": module(1),
                         "tovarin_config.py": FULL_RELOAD_CONFIG}, env=env)
        program.wait_for("value (1, 1)")
        return program
    return run


# A generous grace period: saves a tenth of a second apart are one reload on a loaded machine.
TOGETHER = {"QM_EVENTSGRACEPERIOD": "2"}

IMPORTING = "from b import g\n\ndef f():\n    return g()\n"
ADDED = module(1) + "\ndef g():\n    return 2\n"
BROKEN = "def f(:\n"


def save_together(project, saves):
    """Saves the files one after the other, a tenth of a second apart, as an editor's "save all"
    or a checkout does."""
    for number, (name, text) in enumerate(saves):
        if number:
            time.sleep(0.1)
        write(project / name, text)


@pytest.mark.parametrize("saves, shown, notice", [
    ([("a.py", module(2)), ("b.py", module(2))], "value (2, 2)", None),
    # a uses what b's save adds: b goes first, whatever the order of the saves.
    ([("a.py", IMPORTING), ("b.py", ADDED)], "value (2, 1)", None),
    ([("b.py", ADDED), ("a.py", IMPORTING)], "value (2, 1)", None),
    ([("a.py", module(2)), ("b.py", BROKEN)], None,
     "tovarin: a.py and b.py were saved together and their reload failed"),
    # A new file that the program never imported takes no part and undoes nothing.
    ([("a.py", module(2)), ("c.py", module(9))], "value (2, 1)", None),
], ids=["both good", "importer first", "imported first", "one fails", "a new file"])
def test_module_files_saved_together_are_one_reload(two_modules, project, saves, shown, notice):
    program = two_modules(TOGETHER)
    save_together(project, saves)
    if notice:
        program.wait_for(notice)
        # Undone together: the program goes on with the old code of both.
        program.wait_for("User Error")
        write(project / "b.py", module(3))
        program.wait_for("value (2, 3)")
        assert program.count("value (2, 1)") == 0
    else:
        program.wait_for(shown)
        assert program.count("saved together") == 0
    # One reload: no value of one file alone in between, nothing else undone.
    if shown == "value (2, 2)":
        assert program.count("value (2, 1)") == 0
    assert program.count("value (1, 2)") == 0
    assert program.count("not applied") == 0
    assert stop(program, project) == 0


def test_fifty_files_saved_together_reload_once_each(start, project):
    names = [f"m{number}" for number in range(50)]
    files = {f"{name}.py": module(1) for name in names}
    files["app.py"] = looping_app(imports="import " + ", ".join(names),
                                  shown=f"sum(m.f() for m in ({', '.join(names)},))")
    program = start(files, env=TOGETHER)
    program.wait_for("value 50")
    for name in names:
        write(project / f"{name}.py", module(2))
    program.wait_for("value 100")
    program.wait_for("Hot reloaded file", count=50)
    assert [line for line in program.lines if line.startswith("value ")] == ["value 50",
                                                                             "value 100"]
    assert program.count("Hot reloaded file") == 50 and program.count("tovarin:") == 0
    assert stop(program, project) == 0


def test_files_saved_together_and_undone_leave_nothing_of_the_failed_edit(two_modules, project):
    program = two_modules(TOGETHER)
    save_together(project, [("a.py", module(2) + "\ndef added():\n    return 5\n"),
                            ("b.py", module(2) + "raise ValueError('b broke')\n")])
    program.wait_for("were saved together and their reload failed (ValueError: b broke)")
    # a's original text is its live text again: saving it changes nothing, and no function of
    # the undone edit is left behind to be "deleted".
    write(project / "a.py", module(1))
    write(project / "b.py", module(3))
    program.wait_for("value (1, 3)")
    assert program.count("Function deleted") == program.count("value (2, 1)") == 0
    assert stop(program, project) == 0


def test_an_unpatchable_change_among_files_saved_together_ends_in_a_full_reload(two_modules,
                                                                                 project):
    program = two_modules({**IN_PROCESS_FULL_RELOAD, **TOGETHER})
    save_together(project, [("a.py", "def other():\n    return 1\n"), ("b.py", module(2))])
    assert program.finish() == 3
    program.assert_in_order(["hook before_full_reload ['a.py', 'b.py']",
                             "the program ends for a full reload. (Function deleted: a.f)",
                             "On exit", "Exiting with code 3"])


def test_an_unpatchable_change_says_how_to_get_a_full_reload(two_modules, project):
    program = two_modules()
    write(project / "a.py", "def other():\n    return 1\n")
    program.wait_for("set QM_FULLRELOADONDESYNC=True to have it started afresh on such a change. "
                     "(Function deleted: a.f) [a.py]")
    write(project / "b.py", module(2))
    program.wait_for("value (1, 2)")
    assert stop(program, project) == 0


@pytest.mark.parametrize("full_reload", ["True", "False"])
@pytest.mark.parametrize("change, line", [
    (lambda project: (project / "a.py").unlink(),
     "tovarin: a.py was deleted; the program keeps the code it last loaded from it."),
    (lambda project: os.rename(project / "a.py", project / "c.py"),
     "tovarin: a.py was renamed to c.py; the program keeps the code it last loaded from it, and "
     "the new name loads when the program imports it or starts again."),
], ids=["deleted", "renamed"])
def test_a_deleted_or_renamed_module_keeps_the_code_last_loaded(two_modules, project, change,
                                                                line, full_reload):
    program = two_modules({**IN_PROCESS_FULL_RELOAD, "QM_FULLRELOADONDESYNC": full_reload})
    write(project / "a.py", module(2))
    program.wait_for("value (2, 1)")
    write(project / "a.py", module(3))
    program.wait_for("value (3, 1)")
    change(project)
    program.wait_for(line)
    # Another file's save reloads as usual; nothing of a's saves is undone.
    write(project / "b.py", module(2))
    program.wait_for("value (3, 2)")
    assert program.count("value (2, 1)") == 1 and program.count("not applied") == 0
    assert stop(program, project) == 0


def test_deleting_an_unrelated_module_file_undoes_no_save(two_modules, project):
    program = two_modules(TOGETHER)
    write(project / "a.py", module(2))
    program.wait_for("value (2, 1)")
    (project / "b.py").unlink()
    program.wait_for("tovarin: b.py was deleted")
    (project / "stop").write_text("")
    assert program.finish() == 0
    assert program.lines[-1] != "value (1, 1)" and program.count("value (1, 1)") == 1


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
    program.wait_for("the save was rolled back and your program goes on")
    # The reload's thread goes on: the next save reloads.
    write(project / "a.py", module(3))
    program.wait_for("value 3")
    assert program.count("value 2") == 0
    assert program.count("Exception in thread") == 0
    program.assert_in_order(["Traceback", statement.split("(")[0], "tovarin: the new code of",
                             "value 3"])
    assert stop(program, project) == 0


def test_new_code_still_running_after_five_seconds_is_named_and_applied_when_it_ends(
        start, project):
    program = start({"app.py": looping_app(imports="import a", shown="a.f()"), "a.py": module(1)})
    program.wait_for("value 1")
    write(project / "a.py", module(2) + "import time\ntime.sleep(6)\n")
    program.wait_for("tovarin: the new code of a.py line 4 is still running after 5 s; later "
                     "saves are applied once it ends.")
    program.wait_for("value 2")
    assert program.count("value 1") >= 1 and program.count("rolled back") == 0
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
