"""Module records, the sandbox, the module update and the patcher, on real modules imported
through the import hooks under a stand-in core (engine_stand_in.py), each scenario in a fresh
interpreter."""

import pytest

from conftest import stand_in_scenario


@pytest.fixture
def run_engine(tmp_path):
    """Runs `code` in a fresh interpreter under the stand-in core with the tests' own kinds, with
    `files` written under the project root first; returns the last line of its output read as
    JSON."""
    return stand_in_scenario(tmp_path)


# --- The record of a loaded module ------------------------------------------------------------

def test_a_loaded_module_has_its_record(run_engine):
    got = run_engine(
        """
        import pkg.sub.mod
        from tovarin.vessik.modules.module_records import ModuleObject
        rec = core.record("pkg/sub/mod.py")
        view = rec.public_view()
        report([rec.name, rec.key, rec.full_name, rec.module_name, str(rec.path),
                rec.path.is_absolute(), rec.py_obj is pkg.sub.mod, rec.module is rec,
                rec.parent, hash(rec) == hash("pkg.sub.mod"),
                core.source_registry.lookup(rec.path) is rec.symbol,
                rec.symbol is rec.source.key, type(rec.code).__name__,
                [view.name, view.fullname, str(view.path), view.module, view.py_obj is pkg.sub.mod],
                sorted(map(str, core.module_registry.records_by_path)),
                isinstance(rec, ModuleObject), ModuleObject.matches("x", 1),
                ModuleObject.parent_kinds()])
        """,
        files={"pkg/__init__.py": "", "pkg/sub/__init__.py": "", "pkg/sub/mod.py": "X = 1\n"},
    )
    root = str(run_engine.root)
    assert got == ["mod", "mod", "pkg.sub.mod", "pkg.sub.mod", root + "/pkg/sub/mod.py", True,
                   True, True, None, True, True, True, "code",
                   ["mod", "pkg.sub.mod", root + "/pkg/sub/mod.py", None, True],
                   [root + "/pkg/__init__.py", root + "/pkg/sub/__init__.py",
                    root + "/pkg/sub/mod.py"],
                   True, False, []]


def test_the_member_filter(run_engine):
    got = run_engine(
        """
        import app
        rec = core.record("app.py")
        report({name: rec.ignores(name, value) for name, value in vars(app).items()})
        """,
        files={"app.py": """
            from builtins import open
            print = print
            __all__ = ["filter", "value"]
            _pydev_marker = 1
            value = 2
            def filter(items):
                return items
            if __name__ == "__main__":
                only_in_main = 3
            """},
    )
    assert {name: ignored for name, ignored in got.items() if not name.startswith("__")} == {
        # Builtins brought in under their own names are left out; the module's own
        # function named like a builtin is not.
        "open": True, "print": True, "filter": False, "_pydev_marker": True, "value": False,
    }
    assert got["__all__"] is False
    assert got["__doc__"] is got["__file__"] is got["__builtins__"] is True
    assert "only_in_main" not in got


def test_processing_builds_the_children_afresh_and_survives_a_failing_kind(run_engine):
    got = run_engine(
        """
        import app
        rec = core.record("app.py")
        rec.process()
        first = list(rec.children)
        rec.process()
        second = list(rec.children)

        class Exploding(Variable):
            @classmethod
            def matches(cls, key, py_obj, parent=None):
                if key == "b":
                    raise LookupError("kind failed")
                return False
        core.plugin_registry.kinds.append(Exploding)
        core.kind_registry.reload()
        messages.records.clear()
        rec.process()
        errors = [(r.getMessage(), "LookupError: kind failed" in r.data.get("traceback", ""))
                  for r in messages.records if r.levelname == "ERROR"]
        partial, lock_free = list(rec.children), rec.lock.acquire(False)
        rec.lock.release()
        # Tests that set the hook see the failure itself.
        from tovarin.vessik.diagnostics.test_hooks import test_hooks
        test_hooks.raise_processing_errors = True
        try:
            rec.process()
        except LookupError:
            raised = True
        report([first, second, partial, errors, lock_free, raised, rec.lock.acquire(False)])
        """,
        files={"app.py": "a = 1\ndef f():\n    pass\nb = 2\nc = 3\n"},
    )
    first, second, partial, errors, lock_free, raised, free_again = got
    assert first == second == ["a", "f", "b", "c"]
    assert partial == ["a", "f"]
    assert len(errors) == 1 and errors[0][1]
    assert errors[0][0].startswith('Error during processing module "')
    assert lock_free and raised and free_again


def test_a_module_body_that_returns_early_or_fails(run_engine):
    got = run_engine(
        """
        import builtins, sys
        from tovarin.vessik.diagnostics.errors import ReturnFromModule
        builtins.ReturnFromModule = ReturnFromModule
        import early
        def tracer(frame, event, arg):
            return None
        sys.settrace(tracer)
        try:
            import failing
        except KeyError as error:
            caught = repr(error)
        trace_after = sys.gettrace() is tracer
        sys.settrace(None)
        report([early.before, hasattr(early, "after"), caught, trace_after,
                "failing" in {r.full_name for e in core.module_registry.records_by_path.values()
                              for r in e.values()}])
        """,
        files={"early.py": "before = 1\nraise ReturnFromModule()\nafter = 2\n",
               "failing.py": "x = 1\nraise KeyError('body')\n"},
    )
    assert got == [1, False, "KeyError('body')", True, True]


def test_the_code_that_runs_is_the_text_that_was_parsed(run_engine):
    # A byte-compiled file that the interpreter would take as current (same size, same time)
    # for a source whose text has changed: the engine runs the text.
    got = run_engine(
        """
        import os, py_compile
        path = core.root / "same.py"
        stat = path.stat()
        py_compile.compile(str(path), cfile=str(core.root / "__pycache__" / "same.cpython-311.pyc"))
        path.write_text("VALUE = 'new'\\n")
        os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns))
        import same
        report([same.VALUE, core.record("same.py").code.co_filename == str(path)])
        """,
        files={"same.py": "VALUE = 'old'\n"},
    )
    assert got == ["new", True]


# --- Reloads through the patcher --------------------------------------------------------------

def test_a_reload_patches_values_and_a_rollback_puts_them_back(run_engine):
    got = run_engine(
        """
        import app
        rec = core.record("app.py")
        old_symbol, old_f = rec.symbol, app.f
        core.edit("app.py", "X = 2\\nY = 3\\ndef f():\\n    return 'new'\\n")
        executed = core.patcher.reload(rec.path)
        after = [app.X, app.Y, app.f(), rec.symbol is not old_symbol,
                 rec.symbol.lookup("Y") is not None, executed is core.patcher.executed]
        shown = [repr(action) for action in executed]
        core.patcher.rollback()
        undone = [app.X, hasattr(app, "Y"), app.f is old_f, rec.symbol is old_symbol,
                  list(executed), [r.full_name for r in core.patcher.pending_modules]]
        # A second rollback finds nothing left to undo.
        app.X = 5
        core.patcher.rollback()
        report([shown, after, undone, app.X, messages.texts().count("Creating Patcher")])
        """,
        files={"app.py": "X = 1\ndef f():\n    return 'old'\n"},
    )
    shown, after, undone, second, patcher_logs = got
    assert shown[0] == "Update Module: app"
    assert sorted(shown[1:]) == ["Add Variable: app.Y", "Update Function: app.f",
                                 "Update Variable: app.X"]
    assert after == [2, 3, "new", True, True, True]
    assert undone == [1, False, True, True, [], ["app"]]
    assert second == 5
    assert patcher_logs == 1


def test_a_finished_reload_keeps_no_syntax_tree_and_still_rolls_back(run_engine):
    # The reload's own rollback needs no syntax tree: neither the new text's (the trial's) nor
    # the live text's (parsed again for its bindings) stays while the reload can be undone.
    got = run_engine(
        """
        import ast, gc
        import app
        rec = core.record("app.py")
        def trees():
            gc.collect()
            return sum(1 for o in gc.get_objects()
                       if isinstance(o, ast.FunctionDef) and o.name.startswith("kept_"))
        text = "".join(f"def kept_{i}(x):\\n    return x + {i}\\n" for i in range(20))
        core.edit("app.py", text.replace("x + 0", "x * 7"))
        core.patcher.reload(rec.path)
        after_reload = [trees(), app.kept_0(2)]
        core.patcher.rollback()
        report([after_reload, trees(), app.kept_0(2)])
        """,
        files={"app.py": "".join(f"def kept_{i}(x):\n    return x + {i}\n" for i in range(20))},
    )
    assert got == [[0, 14], 0, 2]


def test_files_that_use_a_changed_name_are_updated_nested_and_once(run_engine):
    got = run_engine(
        """
        import user, other
        core.edit("base.py", "VALUE = 2\\nimport user\\n")
        executed = core.reload("base.py")
        report([executed, user.VALUE, other.VALUE])
        """,
        files={
            # base and user import each other; other uses base's name too.
            "base.py": "VALUE = 1\nimport user\n",
            "user.py": "from base import VALUE\nimport base\n",
            "other.py": "from base import VALUE\n",
        },
    )
    executed, user_value, other_value = got
    assert executed[:2] == ["Update Module: base", "Update Variable: base.VALUE"]
    nested = executed[2:]
    assert sorted(a for a in nested if a.startswith("Update Module")) == [
        "Update Module: other", "Update Module: user"]
    # Each nested update is followed by its own actions.
    for name in ("user", "other"):
        at = nested.index(f"Update Module: {name}")
        assert nested[at + 1] == f"Update Foreigner: {name}.VALUE"
    assert executed.count("Update Module: base") == 1
    assert (user_value, other_value) == (2, 2)


def test_one_file_under_two_names_gets_two_updates(run_engine):
    got = run_engine(
        """
        sys.path.insert(0, str(core.root / "pkg"))
        import pkg.shared, shared
        from tovarin.vessik.modules.module_records import ModuleUpdate
        updates = ModuleUpdate.create(path=core.root / "pkg" / "shared.py")
        core.edit("pkg/shared.py", "X = 2\\n")
        executed = core.reload("pkg/shared.py")
        report([[u.full_name for u in updates], [repr(u) for u in updates],
                ModuleUpdate.create(path=core.root / "none.py"), executed,
                pkg.shared.X, shared.X])
        """,
        files={"pkg/__init__.py": "", "pkg/shared.py": "X = 1\n"},
    )
    names, shown, none, executed, first, second = got
    assert names == ["pkg.shared", "shared"]
    assert shown == ["Update Module: pkg.shared", "Update Module: shared"]
    assert none == []
    assert executed == ["Update Module: pkg.shared", "Update Variable: pkg.shared.X",
                        "Update Module: shared", "Update Variable: shared.X"]
    assert (first, second) == (2, 2)


def test_the_other_files_of_a_rollback_are_updated_again_by_the_next_reload(run_engine):
    got = run_engine(
        """
        import a, user, other, c
        core.edit("a.py", "A = 2\\n")
        core.edit("user.py", "from a import A\\nU = A * 10\\n")
        try:
            core.reload("a.py")
        except BaseException as error:
            failed = type(error).__name__
        core.patcher.rollback()
        queued = [r.full_name for r in core.patcher.pending_modules]
        core.edit("user.py", "raise RuntimeError('user fails now')\\n")
        core.edit("c.py", "C = 2\\n")
        executed = core.reload("c.py")
        report([failed, queued, executed, a.A, user.U, core.patcher.pending_modules])
        """,
        files={"a.py": "A = 1\n", "user.py": "from a import A\nU = A\n",
               # Its text fails once a has the new value: the reload of a stops there.
               "other.py": "from a import A\nassert A == 1\n", "c.py": "C = 1\n"},
    )
    failed, queued, executed, a_value, user_value, left = got
    # a and other, whose updates failed, wait for their own next save; user, whose update the
    # rollback undid, is updated again on its own: its new text fails now, which undoes its
    # update and fails nothing else.
    assert failed == "UserCodeFailure"
    assert queued == ["user"]
    assert executed == ["Update Module: c", "Update Variable: c.C"]
    assert (a_value, user_value, left) == (1, 1, [])


def test_a_failing_undo_does_not_stop_the_rest_of_the_rollback(run_engine):
    got = run_engine(
        """
        import app
        class Stubborn(Variable):
            @classmethod
            def matches(cls, key, py_obj, parent=None):
                return key == "B"
            @classmethod
            def priority(cls):
                return RANK + 10
            class UpdateAction(ot.WrappedObject.UpdateAction):
                def rollback(self):
                    raise OSError("cannot undo")
        core.plugin_registry.kinds.append(Stubborn)
        core.kind_registry.reload()
        core.edit("app.py", "A = 2\\nB = 2\\nC = 2\\n")
        core.reload("app.py")
        try:
            core.patcher.rollback()
        except Exception as error:
            failure = [type(error).__name__, "cannot undo" in str(error)]
        report([app.A, app.B, app.C, failure, core.patcher.executed,
                [r.full_name for r in core.patcher.pending_modules]])
        """,
        files={"app.py": "A = 1\nB = 1\nC = 1\n"},
    )
    assert got == [1, 2, 1, ["EngineError", True], [], ["app"]]


# --- The sandbox ------------------------------------------------------------------------------

def test_new_code_that_fails_leaves_the_program_as_it_was(run_engine):
    got = run_engine(
        """
        import builtins, app
        from tovarin.vessik.diagnostics.errors import UserCodeFailure
        results = []
        for text in ["X = 2\\nimport builtins\\nbuiltins.leaked = 1\\nbuiltins.abs = None\\n"
                     "del builtins.input\\nraise ValueError('new code')\\n",
                     "X = 2\\ndef f():\\n    pass\\nreturn 5\\n",
                     "X = (\\n"]:
            core.edit("app.py", text)
            try:
                core.reload("app.py")
            except UserCodeFailure as failure:
                results.append(type(failure.exc).__name__)
            core.patcher.rollback()
        report([results, app.X, hasattr(builtins, "leaked") or abs(-1) != 1 or not callable(input),
                messages.texts().count("User Error"), sys.modules["app"] is app])
        """,
        files={"app.py": "X = 1\n"},
    )
    results, value, leaked, user_errors, same_module = got
    # An error of the new code, a text that parses but does not compile, one that does not parse.
    assert results == ["ValueError", "SyntaxError", "SyntaxError"]
    assert value == 1
    assert leaked is False
    assert user_errors == 3
    assert same_module


def test_the_sandbox_runs_a_main_module_without_its_main_block(run_engine):
    got = run_engine(
        """
        import builtins, importlib.util
        from tovarin.vessik.modules.import_hooks import TrackingSourceLoader
        from tovarin.vessik.modules.sandbox import SandboxModule
        seen = builtins.seen = []
        loader = TrackingSourceLoader("__main__", str(core.root / "main.py"))
        main = importlib.util.module_from_spec(importlib.util.spec_from_loader("__main__", loader))
        loader.exec_module(main)
        rec = core.record("main.py")
        core.edit("main.py", "import builtins\\nbuiltins.seen.append(('new', str(__name__), __name__ == '__main__'))\\n"
                             "builtins.added_by_new_code = 1\\n"
                             "if __name__ == '__main__':\\n    builtins.seen.append('main block')\\n")
        executed = core.reload("main.py")
        trial = SandboxModule(key=rec.name, path=rec.path, module_name=rec.full_name)
        trial.set_symbol(rec.symbol)
        report([seen, executed, hasattr(builtins, "added_by_new_code"),
                trial == rec, hash(trial) == hash("__main__"), trial.symbol is not rec.symbol,
                type(trial.py_obj.__name__).__name__, trial.py_obj is not main,
                messages.texts().count("Entering __main__"), messages.texts().count("Loading Sandbox")])
        """,
        files={"main.py": "import builtins\nbuiltins.seen.append(('old', str(__name__)))\n"
                          "if __name__ == '__main__':\n    builtins.seen.append('main block')\n"},
    )
    seen, executed, added, equal, hashed, own_symbol, name_type, fresh, entered, sandboxes = got
    assert seen == [["old", "__main__"], "main block", ["new", "__main__", False]]
    assert executed == ["Update Module: __main__"]
    assert added is False
    assert (equal, hashed, own_symbol, name_type, fresh) == (True, True, True, "ModuleName", True)
    assert entered == 1
    assert sandboxes == 1


@pytest.mark.parametrize("file_name, full_name, is_package", [
    ("pkg/__init__.py", "pkg", True),
    ("pkg/__main__.py", "pkg.__main__", False),
    ("pkg/tool.py", "pkg.tool", False),
])
def test_the_sandbox_makes_a_package_only_of_an_initialiser(run_engine, file_name, full_name,
                                                            is_package):
    got = run_engine(
        f"""
        import importlib
        importlib.import_module({full_name!r})
        rec = core.record({file_name!r})
        core.edit({file_name!r}, "from . import helper\\nVALUE = helper.VALUE\\n")
        executed = core.reload({file_name!r})
        from tovarin.vessik.modules.sandbox import SandboxModule
        trial = SandboxModule(key=rec.name, path=rec.path, module_name=rec.full_name)
        report([hasattr(trial.py_obj, "__path__"), trial.py_obj.__package__, executed[-1]])
        """,
        files={"pkg/__init__.py": "", "pkg/helper.py": "VALUE = 7\n", "pkg/__main__.py": "",
               "pkg/tool.py": ""},
    )
    assert got == [is_package, "pkg", f"Add Variable: {full_name}.VALUE"]


def test_an_empty_file_is_waited_for_and_then_taken_as_it_is(run_engine):
    got = run_engine(
        """
        import app
        from tovarin.vessik.modules.sandbox import SandboxModule
        core.edit("app.py", "")
        rec = core.record("app.py")
        trial = SandboxModule(key=rec.name, path=rec.path, module_name=rec.full_name)
        trial.run()
        report([list(trial.children), list(trial.symbol.children)])
        """,
        files={"app.py": "X = 1\n"},
    )
    assert got == [[], []]


def test_a_re_registered_module_is_the_one_updated(run_engine):
    got = run_engine(
        """
        import app
        from tovarin.vessik.modules.module_records import ModuleUpdate
        first = core.record("app.py")
        (update,) = ModuleUpdate.create(path=first.path)
        again = core.module_registry.create(py_obj=app, path=first.path)
        again.preprocess()
        update.prepare_rollback()
        report([update.obj is first, update.module is again, repr(update), update.order,
                ModuleUpdate.order, update.action_name])
        """,
        files={"app.py": "X = 1\n"},
    )
    assert got == [True, True, "Update Module: app", 50, 50, "UpdateModule"]


def test_the_path_check_of_the_runtime_utilities_sees_module_updates(run_engine):
    got = run_engine(
        """
        import a, b
        from tovarin.vessik.modules.module_records import ModuleUpdate
        from tovarin.vessik.support.runtime_utils import find_by_path, has_module_update
        updates = ModuleUpdate.create(path=core.record("a.py").path)
        report([has_module_update(core.record("a.py"), updates),
                has_module_update(core.record("b.py"), updates),
                find_by_path(core.record("a.py"), updates), has_module_update(core.record("a.py"), [])])
        """,
        files={"a.py": "", "b.py": ""},
    )
    assert got == [True, False, True, False]


def test_preprocessing_again_registers_a_new_version(run_engine):
    got = run_engine(
        """
        import app
        rec = core.record("app.py")
        first_source, first_symbol = rec.source, rec.symbol
        core.edit("app.py", "X = 1\\nY = 2\\n")
        rec.preprocess()
        report([rec.source is not first_source, rec.symbol is rec.source.key,
                core.source_registry.lookup(rec.path) is rec.symbol,
                rec.symbol.lookup("Y") is not None, first_symbol.lookup("Y") is None])
        """,
        files={"app.py": "X = 1\n"},
    )
    assert got == [True, True, True, True, True]


def test_a_module_that_does_not_parse_fails_its_import_as_without_the_engine(run_engine):
    # The importer's own handler sees the interpreter's SyntaxError; nothing is shown, and the
    # module is not loaded.
    got = run_engine(
        """
        outcomes = []
        for name in ("unparsable", "uncompilable"):
            try:
                __import__(name)
            except SyntaxError as error:
                outcomes.append([type(error).__name__, error.lineno, error.filename.endswith(name + ".py")])
        report([outcomes, messages.texts().count("User Error"),
                sorted(r.full_name for e in core.module_registry.records_by_path.values()
                       for r in e.values())])
        """,
        files={"unparsable.py": "def f(:\n", "uncompilable.py": "x = 1\nbreak\n"},
    )
    assert got == [[["SyntaxError", 1, True], ["SyntaxError", 2, True]], 0, []]


@pytest.mark.parametrize("through_link", [False, True])
def test_a_module_with_breakpoints_runs_under_the_saved_trace_function(run_engine, tmp_path,
                                                                        through_link):
    # The debugger names files by their real paths; a module may be imported through a link.
    root = run_engine.root
    (tmp_path / "link").symlink_to(root)
    traces, untraced, file = run_engine(
        f"""
        import builtins, pathlib, types
        from tovarin.vessik.support.runtime_utils import trace_control
        if {through_link}:
            sys.path.insert(0, {str(tmp_path / "link")!r})
        def tracer(frame, event, arg):
            return None
        trace_control.save_trace(tracer)
        core.debugger = types.SimpleNamespace(
            initial_breakpoint_files={{pathlib.Path({str(root / "stopped.py")!r})}})
        builtins.traces = {{}}
        import stopped, free
        report([builtins.traces, sys.gettrace() is None, stopped.__file__])
        """,
        files={f"{name}.py": f"import builtins, sys\nbuiltins.traces[{name!r}] = "
                             "sys.gettrace() is not None\n" for name in ("stopped", "free")},
    )
    assert (traces, untraced) == ({"stopped": True, "free": False}, True)
    assert ("link" in file) is through_link


def test_the_frame_restarter_compiles_the_module_when_there_is_one(run_engine):
    got = run_engine(
        """
        class Restarter:
            def __init__(self):
                self.asked = []
            def compile_injected_module(self, symbol):
                self.asked.append(str(symbol.path))
                text = symbol.span.source + "INJECTED = True\\n"
                return compile(text, str(symbol.path), "exec")
        core.frame_restarter = Restarter()
        import app
        report([app.INJECTED, app.X, core.frame_restarter.asked == [str(core.root / "app.py")]])
        """,
        files={"app.py": "X = 1\n"},
    )
    assert got == [True, 1, True]


def test_reload_lists_and_a_file_without_records(run_engine):
    got = run_engine(
        """
        import a, b
        core.edit("a.py", "A = 2\\n")
        first = core.patcher.reload(core.root / "a.py")
        kept = list(first)
        core.edit("b.py", "B = 2\\n")
        second = core.patcher.reload(core.root / "b.py")
        report([first is not second, list(first) == kept, len(second),
                core.patcher.reload(core.root / "nothing.py")])
        """,
        files={"a.py": "A = 1\n", "b.py": "B = 1\n"},
    )
    assert got == [True, True, 2, []]


def test_an_unpatchable_change_fails_the_reload_and_the_rollback_restores_the_program(run_engine):
    got = run_engine(
        """
        import app
        from tovarin.vessik.diagnostics.errors import UnpatchableChangeError
        class Guarded(Function):
            def delete_actions(self):
                raise UnpatchableChangeError({"reason": "Function deleted", "function": self.full_name})
        core.plugin_registry.kinds.append(Guarded)
        core.kind_registry.reload()
        rec = core.record("app.py")
        symbol, f = rec.symbol, app.f
        core.edit("app.py", "X = 2\\n")
        try:
            core.reload("app.py")
        except UnpatchableChangeError as error:
            reason = error.data
        core.patcher.rollback()
        report([reason, app.X, app.f is f, rec.symbol is symbol])
        """,
        files={"app.py": "X = 1\ndef f():\n    pass\n"},
    )
    assert got == [{"reason": "Function deleted", "function": "app.f"}, 1, True, True]


def test_a_subclass_of_the_record_can_extend_its_steps(run_engine):
    got = run_engine(
        """
        import types
        from tovarin.vessik.modules.module_records import ModuleObject
        calls = []
        class Traced(ModuleObject):
            def preprocess(self):
                calls.append("preprocess")
                super().preprocess()
            def get_code(self):
                calls.append("get_code")
                return super().get_code()
        module = types.ModuleType("extra")
        module.__file__ = str(core.root / "extra.py")
        record = Traced(py_obj=module, key="extra", path=core.root / "extra.py")
        record.preprocess()
        record.run()
        report([calls, module.VALUE])
        """,
        files={"extra.py": "VALUE = 4\n"},
    )
    assert got == [["preprocess", "get_code"], 4]


# --- Objects replaced in one reload ------------------------------------------------------------

def test_many_objects_replaced_in_one_reload_reach_every_holder_and_roll_back(run_engine):
    # Twenty tuples replaced at once: every kind of holder a replacement rewrites gets the new
    # one, the holders it leaves alone (lists, tuples, sets, closures, defaults) keep the old.
    got = run_engine(
        """
        import gc, threading, types, app, user
        count = 20
        old = [getattr(app, f"T{i}") for i in range(count)]

        class Holder:
            pass

        holder = Holder()
        mapping = {"tracked": []}
        for i, value in enumerate(old):
            setattr(holder, f"t{i}", value)  # instance attributes
            setattr(Holder, f"t{i}", value)  # class attributes
            mapping[i] = value
        kept = [list(old), tuple(old), set(old), (lambda t=old[3]: lambda: t)(),
                (lambda t=old[4]: t)]
        ready, go, seen = threading.Event(), threading.Event(), []

        def worker():
            first, last = app.T0, app.T19  # a running frame of another thread
            ready.set()
            go.wait()
            seen.extend([first, last])

        thread = threading.Thread(target=worker, daemon=True)
        thread.start()
        ready.wait()

        def generator():
            held = app.T7
            yield
            yield held

        suspended = generator()
        next(suspended)
        gc.collect()

        def holders(i):
            return [getattr(app, f"T{i}"), getattr(user, f"T{i}"), getattr(holder, f"t{i}"),
                    getattr(Holder, f"t{i}"), mapping[i]]

        interval = sys.getswitchinterval()
        core.edit("app.py", "".join(f"T{i} = ({i}, 'new')\\n" for i in range(count)))
        try:
            shown = sorted({repr(a).split(":")[0] for a in core.patcher.reload(core.root / "app.py")})
            fresh = [getattr(app, f"T{i}") for i in range(count)]
            after = [all(v is fresh[i] for v in holders(i)) for i in range(count)]
            in_list, in_tuple, in_set, closure, default = kept
            left = [in_list == old, in_tuple == tuple(old), in_set == set(old),
                    closure() is old[3], default() is old[4]]
            core.patcher.rollback()
            undone = [all(v is old[i] for v in holders(i)) for i in range(count)]
            generator_value = next(suspended) is old[7]
        finally:
            go.set()
        thread.join()
        report([shown, after, left, undone, generator_value, seen[0] is old[0],
                seen[1] is old[19], sys.getswitchinterval() == interval])
        """,
        files={"app.py": "".join(f"T{i} = ({i}, 'old')\n" for i in range(20)),
               "user.py": "from app import *\n"},
    )
    shown, after, left, undone, generator_value, first_kept, last_kept, interval = got
    assert shown == ["DeepUpdate Tuple", "Update Module"]
    assert after == [True] * 20
    assert left == [True] * 5
    assert undone == [True] * 20
    assert generator_value and first_kept and last_kept
    assert interval


def test_a_running_frame_and_a_suspended_one_see_the_replacement(run_engine):
    got = run_engine(
        """
        import threading, app
        ready, go, seen = threading.Event(), threading.Event(), []

        def worker():
            held = app.T0
            ready.set()
            go.wait()
            seen.append(held)

        thread = threading.Thread(target=worker, daemon=True)
        thread.start()
        ready.wait()

        def generator():
            held = app.T1
            yield
            yield held

        suspended = generator()
        next(suspended)
        core.edit("app.py", "T0 = (0, 'new')\\nT1 = (1, 'new')\\n")
        try:
            core.patcher.reload(core.root / "app.py")
            resumed = next(suspended)
        finally:
            go.set()
        thread.join()
        report([seen[0], resumed])
        """,
        files={"app.py": "T0 = (0, 'old')\nT1 = (1, 'old')\n"},
    )
    assert got == [[0, "new"], [1, "new"]]


# A module body that sets its own interval during the reload keeps it: the program's choice stands.
@pytest.mark.parametrize("text, value, own", [
    ("X = (\n", 1, None),
    ("X = 2\nraise ValueError('new code')\n", 1, None),
    ("X = 2\n", 2, None),
    ("import sys\nsys.setswitchinterval(0.0042)\nX = 2\n", 2, 0.0042),
])
def test_the_switch_interval_comes_back_exactly_after_a_reload(run_engine, text, value, own):
    got = run_engine(
        f"""
        import app
        from tovarin.vessik.diagnostics.errors import UserCodeFailure
        sys.setswitchinterval(0.0123)
        before = sys.getswitchinterval()
        core.edit("app.py", {text!r})
        try:
            core.reload("app.py")
        except UserCodeFailure:
            core.patcher.rollback()
        report([before, sys.getswitchinterval(), app.X])
        """,
        files={"app.py": "X = 1\n"},
    )
    before, after, reloaded = got
    assert after == (before if own is None else own)
    assert reloaded == value


# The collector is held off during a reload and left as the program had it, whatever the outcome.
@pytest.mark.parametrize("enabled", [True, False])
@pytest.mark.parametrize("text", ["X = 2\n", "X = (\n", "X = 2\nraise ValueError('new code')\n"])
def test_the_collector_is_left_as_the_program_had_it_after_a_reload(run_engine, enabled, text):
    got = run_engine(
        f"""
        import gc, app
        from tovarin.vessik.diagnostics.errors import UserCodeFailure
        gc.enable() if {enabled!r} else gc.disable()
        core.edit("app.py", {text!r})
        try:
            core.reload("app.py")
        except UserCodeFailure:
            core.patcher.rollback()
        report(gc.isenabled())
        """,
        files={"app.py": "X = 1\n"},
    )
    assert got is enabled


def test_the_event_queue_runs_its_batch_under_the_short_interval_and_puts_it_back(run_engine):
    # The worker's batch runs under the short switch interval, from the end of its wait on: the
    # reload inside it leaves it so (it does not raise it); the end of the batch puts the
    # program's back.
    got = run_engine(
        """
        import pathlib, threading, app
        from watchdog.events import FileModifiedEvent
        from tovarin.vessik.core.event_queue import EventQueue
        sys.setswitchinterval(0.0123)
        before = sys.getswitchinterval()
        seen, workers, done = [], [], threading.Event()

        def on_event(event, flag):
            workers.append(threading.current_thread())
            seen.append(sys.getswitchinterval())
            core.patcher.reload(pathlib.Path(event.src_path))
            seen.append(sys.getswitchinterval())
            done.set()

        EventQueue.merge_period = 0.01
        queue = EventQueue(hooks=EventQueue.Hooks(on_event=on_event),
                           source_registry=core.source_registry)
        core.edit("app.py", "X = 2\\n")
        queue.enqueue(FileModifiedEvent(str(core.root / "app.py")))
        assert done.wait(120)
        workers[0].join(120)
        queue.close()
        report([seen, sys.getswitchinterval() == before, app.X])
        """,
        files={"app.py": "X = 1\n"},
    )
    seen, restored, value = got
    assert seen == pytest.approx([0.0001, 0.0001])
    assert restored and value == 2


