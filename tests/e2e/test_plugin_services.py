"""What the plug-ins get from the running engine besides web pages: pandas values compared by
content when a module is reloaded, and the IDE's breakpoints through the debugger bridge."""

from .debugged import DEBUG_ENV, attaching_config
from .harness import looping_app, stop, write

DATA = """
import pandas as pd

df = pd.DataFrame({"a": [1, 2]})
other = 1
"""

# The project configuration prints the actions of every reload.
RECORDING_CONFIG = """
from tovarin.vessik.config import BaseConfig


class Config(BaseConfig):
    def after_reload(self, path, actions):
        shown = sorted(f"{action.name} {action.obj.fullname}" for action in actions)
        # One write, so that the program's own lines cannot split it.
        print(f"reloaded {shown}\\n", end="", flush=True)
"""


def test_a_data_frame_is_updated_only_when_its_data_change(start, project):
    program = start({"app.py": looping_app("import data", "(data.other, data.df['a'].tolist())"),
                     "data.py": DATA, "tovarin_config.py": RECORDING_CONFIG})
    program.wait_for("value (1, [1, 2])")
    write(project / "data.py", DATA.replace("other = 1", "other = 2"))
    program.wait_for("value (2, [1, 2])")
    program.wait_for("reloaded [")
    edited_elsewhere = program.lines[program.index("reloaded [")]
    assert "Update data.other" in edited_elsewhere and "data.df" not in edited_elsewhere
    write(project / "data.py", DATA.replace("other = 1", "other = 2").replace("[1, 2]", "[1, 3]"))
    program.wait_for("value (2, [1, 3])")
    program.wait_for("reloaded [", count=2)
    # The hook's line of a reload may come before or after the program's next value line.
    second = [line for line in program.lines if "reloaded [" in line][1]
    assert "'Update data.df'" in second
    assert program.count("Pandas) Creating plugin") == 1
    assert stop(program, project) == 0


# The IDE attaches while the project configuration loads, before the core is made, and puts a
# breakpoint into the function `held` of the program.
DEBUGGER_CONFIG = attaching_config(9, func_name="held")

# Both functions stand for code with a frame-reload header (which names the mode local).
BREAKPOINT_APP = """\
from tovarin.vessik.integrations.plugin import Plugin
from tovarin.vessik.support.core_accessor import core_access

plugin = Plugin(core_access.core.plugin_registry)


def held():
    mode = "__qm_mode__"
    return plugin.frame_has_breakpoint()


def free():
    mode = "__qm_mode__"
    return plugin.frame_has_breakpoint()


print(f"breakpoint in {held()} {free()}", flush=True)
"""


def test_a_plug_in_sees_the_ides_breakpoints_in_the_function_being_entered(start):
    program = start({"app.py": BREAKPOINT_APP, "tovarin_config.py": DEBUGGER_CONFIG},
                    env=DEBUG_ENV)
    assert program.finish() == 0, program.output
    program.wait_for("breakpoint in True False")
