// tovarin.vessik.diagnostics.test_hooks: the engine's instrumentation for its own automated test
// runs. One object, `test_hooks`, counts hot reloads and page reloads, collects recorded values,
// calls the harness's reload listeners, fails start-up or a reload on demand, pauses a full reload
// and, at launch, starts the local test server and attaches the debugger backend. Every behaviour
// but the two counters is driven by the debug switches or by a hook that the tests set, so in a
// user's run nothing happens. The values that the tiers below record (the on-disk cache's loads)
// are kept in the engine's own test runs only.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace vessik::diagnostics {

namespace py = pybind11;

namespace test_hooks {

// The hooks as the engine calls them (each one the method of `test_hooks`):
// the launcher, when a test kind is set: starts the test server and the debugger attachment
// that the switches ask for;
void start();
// the core, while it starts its services: RuntimeError "Startup error" with fail_startup;
void on_start();
// the core, at the end of each successful hot reload: counts it, then RuntimeError "Reload
// error" with fail_reload, or else calls the reload listeners;
void on_reload();
// the page refresher, after it has sent a reload to the pages: counts it;
void on_page_reload();
// the core's full reload, before it ends the process: sleeps full_reload_pause seconds.
void pause();
// A module whose tree could not be built outside a reload: true when the tests have set
// `test_hooks.raise_processing_errors`, so that the failure reaches them instead of the log.
bool raise_processing_errors();

// The object `test_hooks`; null before the module is initialised.
py::handle hooks();

void init(py::module_& m);

}  // namespace test_hooks

}  // namespace vessik::diagnostics
