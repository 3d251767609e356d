#include "vessik/diagnostics/test_hooks.h"

#include "vessik/base/engine_state.h"
#include "vessik/base/switch_values.h"
#include "vessik/diagnostics/crash_reporter.h"
#include "vessik/diagnostics/debug_switches.h"
#include "vessik/diagnostics/log.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/support/backend_hooks.h"
#include "vessik/support/runtime_utils.h"

namespace vessik::diagnostics {

using base::debug_switches;
using base::is_set;
using base::DevSwitches;

namespace test_hooks {

namespace {

// The module's Python objects, resolved when it initialises (kept for the life of the process).
struct State {
  py::handle hooks_module;
  py::handle hooks_object;
};
State& state() { return base::engine_state<State>(); }

[[noreturn]] void fail(PyObject* type, const char* text) {
  PyErr_SetString(type, text);
  throw py::error_already_set();
}

void start_peekhold(const DevSwitches& dev) {
  py::object server_class =
      py::module_::import("tovarin.vessik.diagnostics.peekhold").attr("Server");
  log(Level::Debug, "Starting Peekhold");
  py::object port = dev.peekhold_port ? py::object(py::int_(*dev.peekhold_port)) : py::none();
  py::object timeout =
      dev.peekhold_timeout ? py::object(py::float_(*dev.peekhold_timeout)) : py::none();
  py::object server = server_class(py::arg("project_root") = py::none(), py::arg("port") = port,
                                   py::arg("timeout") = timeout);
  state().hooks_module.attr("peekhold_server") = server;
  server.attr("start")();
}

void attach_debugger(const DevSwitches& dev) {
  if (!is_set(dev.debugger_port)) fail(PyExc_AssertionError, "debugger_port is not set");
  support::backend_hooks::attach_for_tests(*dev.debugger_port);
}

void hooks_start(py::object) {
  if (is_set(debug_switches().dev.start_peekhold)) start_peekhold(debug_switches().dev);
  if (is_set(debug_switches().dev.attach_debugger)) attach_debugger(debug_switches().dev);
}

void hooks_on_reload(py::object self) {
  self.attr("reload_count") = py::object(self.attr("reload_count")) + py::int_(1);
  if (is_set(debug_switches().dev.fail_reload)) fail(PyExc_RuntimeError, "Reload error");
  for (py::handle listener : self.attr("reload_listeners")) listener();
}

void hooks_pause(py::object) {
  if (!is_set(debug_switches().dev.full_reload_pause)) return;
  auto seconds = debug_switches().dev.full_reload_pause;
  if (!seconds) fail(PyExc_AssertionError, "full_reload_pause is not set");
  support::runtime_utils::sleep(*seconds);
}

}  // namespace

void start() { state().hooks_object.attr("start")(); }
void on_start() { state().hooks_object.attr("on_start")(); }
void on_reload() { state().hooks_object.attr("on_reload")(); }
void on_page_reload() { state().hooks_object.attr("on_page_reload")(); }
void pause() { state().hooks_object.attr("pause")(); }

bool raise_processing_errors() {
  return state().hooks_object && truthy(state().hooks_object.attr("raise_processing_errors"));
}

py::handle hooks() { return state().hooks_object; }

void init(py::module_& m) {
  state().hooks_module = m;
  m.attr("TestKind") = test_kind_class();
  m.attr("peekhold_server") = py::none();
  py::object records = py::module_::import("collections").attr("defaultdict")(py::type::of(py::list()));
  py::object cls =
      PyClass(m, "TestHooks")
          .doc("The points at which the engine's own test harness attaches to a running engine.")
          .attr("reload_count", py::int_(0))
          .attr("page_reload_count", py::int_(0))
          .attr("reload_listeners", py::list())
          .attr("records", records)
          .attr("raise_processing_errors", py::bool_(false))
          .method("start", &hooks_start)
          .method("send_test_report",
                  [](py::object) { crash_reporter::capture_message_unchanged("Sentry test message"); })
          .method("on_reload", &hooks_on_reload)
          .method("on_page_reload",
                  [](py::object self) {
                    self.attr("page_reload_count") =
                        py::object(self.attr("page_reload_count")) + py::int_(1);
                  })
          .method("on_start",
                  [](py::object) {
                    if (is_set(debug_switches().dev.fail_startup)) {
                      fail(PyExc_RuntimeError, "Startup error");
                    }
                  })
          .method(
              "record",
              [](py::object self, py::object key, py::object value) {
                self.attr("records")[key].attr("append")(value);
              },
              py::arg("key"), py::arg("value"))
          .method("pause", &hooks_pause)
          .build();
  state().hooks_object = keep(cls());
  m.attr("test_hooks") = state().hooks_object;
  // The lower tiers (the on-disk cache) record values through the log sink; kept in the engine's
  // own test runs only, so that a user's run collects nothing.
  base::log_sink::install_log_sink({nullptr, nullptr, [](std::string_view key, py::handle value) {
                            if (!debug_switches().test_kind) return;
                            state().hooks_object.attr("record")(text_of_utf8(key), value);
                          }});
}

}  // namespace test_hooks


}  // namespace vessik::diagnostics
