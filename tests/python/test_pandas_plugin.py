"""pandas values compared by content: once the program imports pandas, the pandas plug-in's
comparers reach the kind registry, and a reload replaces a data frame or series only when its
content changed. Each case runs in a fresh interpreter under the stand-in core."""

import json
import pathlib
import textwrap

import pytest

from conftest import run_python

TESTS_DIR = str(pathlib.Path(__file__).parent)

PROGRAM = """
import sys
sys.path.insert(0, {tests_dir!r})
from engine_stand_in import start, report
from tovarin.vessik.integrations.plugin_registry import PluginRegistry

core, messages = start({root!r}, kinds=(), plugins=PluginRegistry)
import pandas  # reported through the wrapped import: the pandas plug-in becomes active
import app
before = {{name: getattr(app, name) for name in ("df", "series", "frame")}}
core.edit("app.py", {new!r})
executed = core.reload("app.py")
kinds = [k.__name__ for k in core.kind_registry.kinds if k.namespace == "Pandas"]
report([executed, kinds, [name for name, value in before.items() if getattr(app, name) is value],
        app.df.to_dict("list"), type(app.frame).__name__])
"""

OLD = """
import pandas as pd

class Frame(pd.DataFrame):
    pass

df = pd.DataFrame({"a": [1, 2]})
series = pd.Series([1.5, 2.5])
frame = Frame({"a": [1]})
other = 1
"""


def reload_case(tmp_path, new):
    root = tmp_path / "project"
    root.mkdir()
    (root / "app.py").write_text(textwrap.dedent(OLD))
    code = PROGRAM.format(tests_dir=TESTS_DIR, root=str(root), new=textwrap.dedent(new))
    result = run_python(code, cwd=str(tmp_path), timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


CASES = {
    "an edit elsewhere keeps every value": (
        OLD.replace("other = 1", "other = 2"),
        [], ["df", "series"], [1, 2]),
    "a data frame with new content is replaced": (
        OLD.replace('{"a": [1, 2]}', '{"a": [1, 3]}'),
        ["Update Pandas.Dataframe: app.df"], ["series"], [1, 3]),
    "a series with new content is replaced": (
        OLD.replace("[1.5, 2.5]", "[1.5, 2.0]"),
        ["Update Pandas.Series: app.series"], ["df"], [1, 2]),
}


@pytest.mark.parametrize("new, actions, kept, df", CASES.values(), ids=CASES.keys())
def test_pandas_values_are_compared_by_content(tmp_path, new, actions, kept, df):
    executed, kinds, unchanged, df_after, frame_class = reload_case(tmp_path, new)
    assert kinds == ["DataFrameComparer", "SeriesComparer"]
    assert [a for a in executed if a.endswith(("app.df", "app.series"))] == actions
    assert set(kept) <= set(unchanged) and df_after == {"a": df}
    # No edit touched the subclass's statement: it keeps its live object.
    assert not [a for a in executed if a.endswith("app.frame")] and "frame" in unchanged
    assert frame_class == "Frame"


def test_a_subclass_of_data_frame_is_left_to_the_other_kinds(run_python):
    result = run_python("""
        import pandas as pd
        from tovarin.vessik.integrations.pandas_plugin import DataFrameComparer, SeriesComparer

        class Frame(pd.DataFrame):
            pass

        print([DataFrameComparer.matches("x", pd.DataFrame(), None),
               DataFrameComparer.matches("x", Frame(), None),
               DataFrameComparer.matches("x", pd.Series(dtype=int), None),
               SeriesComparer.matches("x", pd.Series(dtype=int), None),
               DataFrameComparer.kind_name, SeriesComparer.kind_name,
               DataFrameComparer.priority()])
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[True, False, False, True, 'Dataframe', 'Series', 100]"


def test_the_engine_never_imports_pandas(run_python):
    result = run_python("""
        import sys, types
        from tovarin.vessik.integrations import pandas_plugin
        from tovarin.vessik.integrations.plugin_registry import PluginRegistry
        registry = PluginRegistry(types.SimpleNamespace())
        registry.on_module_loaded(types.ModuleType("pandas.fake"))
        print(pandas_plugin.DataFrameComparer.matches("x", 1, None), "pandas" in sys.modules)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["False", "False"]
