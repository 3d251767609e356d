"""What the frame-reload headers cost the user's program: calls of injected functions against the
same functions compiled plainly.

With the IDE's debugger backend present, the engine compiles every loaded module with a header
in each function, class body and module body; each call of a function then runs its header
(a test of the frame's locals and the memento factory). Two workloads, each loaded three ways in
this one process through the engine's import hooks under the stand-in core:

- plain: imported from a directory the engine does not track (ordinary Python);
- tracked: tracked by the engine without a frame restarter (no debugger backend: no headers);
- injected: tracked with a frame restarter (headers in every function);
- patched (the calls workload only): tracked without a frame restarter, then its function's body
  edited and reloaded, the function object kept and its code replaced in place.

Workloads: a 3-line function called 10^6 times; rendering 1,000 pages with a copy of the Jinja2
template engine (its package copied under another name, so that the three copies live side by
side). Prints the medians and the ratios against plain; the ratios are the figures to compare.

Then the same process attaches pydevd to a fake IDE on 127.0.0.1 (the pure-Python trace
dispatch, as `tovarin pydev_proxy` starts it), gives the stand-in core the engine's own debugger
bridge and times the 3-line function, plain and with its header, called 10^5 times from a loop
of this file (the active plug-ins are printed: pydevd's own Django support imports Django, which
makes the engine's Django plug-in): first with no breakpoint in the function's
file (pydevd sees each call and leaves the frame untraced), then with a breakpoint in that file
on a line that never runs (pydevd traces every line of each call).

    .venv/bin/python bench/frame_headers.py [rounds]
"""

import os
import pathlib
import shutil
import sys
import tempfile
import time
import types

CALLS = 1_000_000
TRACED_CALLS = 100_000
PAGES = 1_000
ROOT = pathlib.Path(__file__).resolve().parents[1]

CALLS_TEXT = """
def add(a, b):
    total = a + b
    return total

def run(count):
    for _ in range(count):
        add(1, 2)

def never_called():
    return None
"""

PAGE = """
{% macro row(item) -%}
  <tr class="{{ loop_class }}"><td>{{ item.name|title }}</td><td>{{ item.price|round(2) }}</td>
  <td>{{ item.tags|join(", ")|e }}</td></tr>
{%- endmacro %}
<h1>{{ title|upper }}</h1>
<table>
{% for item in items if item.price > 1 %}{{ row(item) }}
{% else %}<tr><td>none</td></tr>{% endfor %}
</table>
<p>{{ items|length }} items, {{ items|sum(attribute="price")|round(1) }} in total</p>
"""


def copy_jinja(target, name):
    """The installed Jinja2 package copied as package `name` under `target`."""
    import jinja2

    source = pathlib.Path(jinja2.__file__).parent
    destination = target / name
    shutil.copytree(source, destination, ignore=shutil.ignore_patterns("__pycache__"))
    for path in destination.glob("*.py"):
        text = path.read_text()
        path.write_text(text.replace("from jinja2", f"from {name}"))


def median(values):
    return sorted(values)[len(values) // 2]


def timed(work):
    start = time.perf_counter()
    work()
    return time.perf_counter() - start


def render_pages(jinja):
    environment = jinja.Environment(loader=jinja.DictLoader({"page.html": PAGE}),
                                    autoescape=True)
    template = environment.get_template("page.html")
    items = [types.SimpleNamespace(name=f"item {i}", price=i * 0.75, tags=["a", "<b>", str(i)])
             for i in range(20)]

    def work():
        for i in range(PAGES):
            template.render(title=f"page {i}", items=items, loop_class="odd")

    return work


def calls_of(add, count):
    """`count` calls of `add` from a loop of this file."""
    def work():
        for _ in range(count):
            add(1, 2)
    return work


def under_pydevd(rounds, modules, core):
    """The 3-line function's calls with pydevd attached: with no breakpoint in its file, and with
    one on a line that never runs."""
    sys.path.insert(0, str(ROOT / "tests" / "python"))
    from fake_ide import attach, breakpoint_table, wait_until

    ide = attach()
    # The engine's debugger bridge, as under pydev_proxy: the headers ask it for the breakpoints
    # of each function that starts while a database plug-in is active.
    from tovarin.vessik.debugger.bridge import DebuggerBridge

    core.debugger = DebuggerBridge()
    try:
        works = {kind: calls_of(module.add, TRACED_CALLS) for kind, module in modules.items()}
        for label, breakpoints in [("no breakpoint in its file", False),
                                   ("a breakpoint in its file", True)]:
            if breakpoints:
                for module in modules.values():
                    path = os.path.realpath(module.__file__)
                    line = CALLS_TEXT.splitlines().index("    return None") + 1
                    ide.set_breakpoint(path, line)
                    wait_until(lambda: line in breakpoint_table().get(path, {}))
            times = {kind: [] for kind in works}
            for _ in range(rounds):
                for kind, work in works.items():
                    times[kind].append(timed(work))
            medians = {kind: median(values) for kind, values in times.items()}
            active = [plugin.name for plugin in core.plugin_registry.active_plugins]
            print(f"under pydevd, {label}, active plug-ins {active}, {TRACED_CALLS:,} calls: "
                  + ", ".join(f"{kind} {value * 1000:.1f} ms" for kind, value in medians.items()))
            print(f"  ratio injected / plain: {medians['injected'] / medians['plain']:.2f}")
    finally:
        ide.detach()


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    # The trace dispatch that pydev_proxy gives pydevd; read when pydevd is first imported.
    os.environ["PYDEVD_USE_CYTHON"] = "NO"
    os.environ.setdefault("PYDEVD_DISABLE_FILE_VALIDATION", "1")
    with tempfile.TemporaryDirectory() as directory:
        root = pathlib.Path(directory)
        home = root / "home"
        for name in ("tracked", "plain", "home"):
            (root / name).mkdir()
        # The restarter keeps injected bytecode in the home directory.
        os.environ["HOME"] = str(home)

        from tovarin.vessik.frames import FrameRestarter
        from tovarin.vessik.integrations.plugin_registry import PluginRegistry
        from tovarin.vessik.modules import import_hooks
        from vessik_testing import StandInCore

        for name in ("calls_tracked", "calls_injected", "calls_patched"):
            (root / "tracked" / f"{name}.py").write_text(CALLS_TEXT)
        (root / "plain" / "calls_plain.py").write_text(CALLS_TEXT)
        for name in ("jinja_tracked", "jinja_injected"):
            copy_jinja(root / "tracked", name)
        copy_jinja(root / "plain", "jinja_plain")

        # The engine's plug-in registry, with no plug-in active (no framework loaded).
        core = StandInCore(root / "tracked", sources=home, plugins=PluginRegistry)
        bridge = types.SimpleNamespace(hooks=types.SimpleNamespace(frame_exit_listeners=[]))
        restarter = FrameRestarter(core, bridge)
        core.publish()
        sys.path[:0] = [str(root / "tracked"), str(root / "plain")]
        import_hooks.install_import_hooks()

        import calls_plain
        import calls_tracked
        import jinja_plain
        import jinja_tracked
        import calls_patched

        add = calls_patched.add
        patched_path = root / "tracked" / "calls_patched.py"
        patched_path.write_text(CALLS_TEXT.replace("total = a + b", "total = b + a"))
        core.patcher.reload(patched_path)
        # The same function object runs the new body.
        assert calls_patched.add is add and add(1, 2) == 3
        assert add.__code__.co_code != calls_tracked.add.__code__.co_code

        core.frame_restarter = restarter
        import calls_injected
        import jinja_injected

        assert FrameRestarter.is_injected_code(calls_injected.add.__code__)
        assert not FrameRestarter.is_injected_code(calls_tracked.add.__code__)
        workloads = {
            f"3-line function, {CALLS:,} calls": {
                kind: (lambda m=module: m.run(CALLS))
                for kind, module in [("plain", calls_plain), ("tracked", calls_tracked),
                                     ("injected", calls_injected), ("patched", calls_patched)]},
            f"Jinja2, {PAGES:,} pages": {
                kind: render_pages(module)
                for kind, module in [("plain", jinja_plain), ("tracked", jinja_tracked),
                                     ("injected", jinja_injected)]},
        }
        for label, works in workloads.items():
            times = {kind: [] for kind in works}
            for _ in range(rounds):
                for kind, work in works.items():
                    times[kind].append(timed(work))
            medians = {kind: median(values) for kind, values in times.items()}
            print(f"{label}: " + ", ".join(f"{kind} {value * 1000:.1f} ms"
                                           for kind, value in medians.items()))
            print(f"  ratio tracked / plain:  {medians['tracked'] / medians['plain']:.2f}")
            print(f"  ratio injected / plain: {medians['injected'] / medians['plain']:.2f}")
            if "patched" in medians:
                print(f"  ratio patched / plain:  {medians['patched'] / medians['plain']:.2f}")
        under_pydevd(rounds, {"plain": calls_plain, "injected": calls_injected}, core)


if __name__ == "__main__":
    main()
