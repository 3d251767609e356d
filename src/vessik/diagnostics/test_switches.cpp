#include "vessik/diagnostics/test_switches.h"

#include <functional>
#include <map>
#include <string>

#include "vessik/base/switch_values.h"
#include "vessik/diagnostics/debug_switches.h"
#include "vessik/diagnostics/errors.h"
#include "vessik/diagnostics/log.h"
#include "vessik/pyutil.h"

namespace vessik::diagnostics::test_switches {

using base::DebugSwitches;
using base::test_kind_value;
namespace testing = base::testing;

namespace {

std::optional<bool> flag(py::handle value) {
  if (value.is_none()) return std::nullopt;
  return truthy(value);
}

std::optional<double> number(py::handle value) {
  if (value.is_none()) return std::nullopt;
  return py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
}

std::optional<int> port(py::handle value) {
  if (value.is_none()) return std::nullopt;
  return py::int_(py::reinterpret_borrow<py::object>(value)).cast<int>();
}

std::optional<std::string> path(py::handle value) {
  if (value.is_none()) return std::nullopt;
  PyObject* text = PyOS_FSPath(value.ptr());
  if (!text) throw py::error_already_set();
  return utf8_text(py::reinterpret_steal<py::object>(text));
}

std::optional<TestKind> kind(py::handle value) {
  if (value.is_none()) return std::nullopt;
  // A member or its text.
  py::object member = test_kind_class()(py::getattr(value, "value", value));
  std::string text = py::str(member.attr("value"));
  for (TestKind k : {TestKind::Unit, TestKind::Integr, TestKind::E2e, TestKind::Cluster}) {
    if (text == test_kind_value(k)) return k;
  }
  return std::nullopt;
}

using Setter = std::function<void(DebugSwitches&, py::handle)>;

const std::map<std::string, Setter>& setters() {
  static const std::map<std::string, Setter> table = {
      {"test_kind", [](DebugSwitches& s, py::handle v) { s.test_kind = kind(v); }},
      {"log_to_console", [](DebugSwitches& s, py::handle v) { s.log_to_console = flag(v); }},
      {"debug", [](DebugSwitches& s, py::handle v) { s.debug = flag(v); }},
      {"plain_names", [](DebugSwitches& s, py::handle v) { s.plain_names = flag(v); }},
      {"debug_log", [](DebugSwitches& s, py::handle v) { s.debug_log = truthy(v); }},
      {"exit_delay", [](DebugSwitches& s, py::handle v) { s.exit_delay = number(v); }},
      {"attach_debugger", [](DebugSwitches& s, py::handle v) { s.dev.attach_debugger = flag(v); }},
      {"debugger_port", [](DebugSwitches& s, py::handle v) { s.dev.debugger_port = port(v); }},
      {"peekhold_port", [](DebugSwitches& s, py::handle v) { s.dev.peekhold_port = port(v); }},
      {"start_peekhold", [](DebugSwitches& s, py::handle v) { s.dev.start_peekhold = flag(v); }},
      {"peekhold_timeout",
       [](DebugSwitches& s, py::handle v) { s.dev.peekhold_timeout = number(v); }},
      {"log_file", [](DebugSwitches& s, py::handle v) { s.dev.log_file = path(v); }},
      {"fail_source_processing",
       [](DebugSwitches& s, py::handle v) { s.dev.fail_source_processing = flag(v); }},
      {"fail_injection", [](DebugSwitches& s, py::handle v) { s.dev.fail_injection = flag(v); }},
      {"fail_startup", [](DebugSwitches& s, py::handle v) { s.dev.fail_startup = flag(v); }},
      {"fail_reload", [](DebugSwitches& s, py::handle v) { s.dev.fail_reload = flag(v); }},
      {"fail_frame_reload",
       [](DebugSwitches& s, py::handle v) { s.dev.fail_frame_reload = flag(v); }},
      {"full_reload_pause",
       [](DebugSwitches& s, py::handle v) { s.dev.full_reload_pause = number(v); }},
  };
  return table;
}

}  // namespace

void init(py::module_& m) {
  m.def(
      "_set",
      [](py::kwargs values) {
        DebugSwitches switches;
        for (auto [key, value] : values) {
          std::string name = py::str(key);
          auto found = setters().find(name);
          if (found == setters().end()) {
            raise_error(PyExc_TypeError, "no debug switch named '" + name + "'");
          }
          found->second(switches, value);
        }
        testing::set_debug_switches(switches);
        apply_switches_to_logger();
      },
      "For the engine's own tests: debug_switches returns these values from now on.");
  m.def(
      "_reset",
      [] {
        testing::reset_debug_switches();
        apply_switches_to_logger();
      },
      "For the engine's own tests: debug_switches returns the fixed values again.");
  m.def(
      "_run_guarded",
      [](const std::string& guard, py::object body, bool critical,
         py::object on_error) -> py::object {
        if (guard == "internal") {
          std::function<void()> callback;
          if (!on_error.is_none()) callback = [on_error] { on_error(); };
          return errors::internal_error_guard([&] { return body(); }, critical, callback);
        }
        if (guard == "user") return errors::user_code_guard([&] { return body(); });
        if (guard == "fatal") {
          return py::bool_(errors::fatal_user_code_guard(critical, [&] { body(); }));
        }
        raise_error(PyExc_ValueError, "no guard named '" + guard + "'");
      },
      py::arg("guard"), py::arg("body"), py::arg("critical") = false,
      py::arg("on_error") = py::none(),
      "For the engine's own tests: runs body() under the C++ form of a guard (\"internal\", "
      "\"user\" or \"fatal\"), as engine code written in C++ does.");
}

}  // namespace vessik::diagnostics::test_switches
