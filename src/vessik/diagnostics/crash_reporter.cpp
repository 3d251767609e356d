#include "vessik/diagnostics/crash_reporter.h"

#include <mutex>
#include <string>
#include <utility>

#include "vessik/base/engine_state.h"
#include "vessik/base/switch_values.h"
#include "vessik/engine_settings/engine_settings.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/support/display_names.h"

namespace vessik::diagnostics::crash_reporter {

using base::debug_switches;
using base::TestKind;

namespace {

// The private client (created at the first report) and the hub that it is bound to while a
// report is made. Only touched with the GIL held.
// The module's Python objects, resolved when it initialises (kept for the life of the process).
struct State {
  py::handle client_object;
  py::handle hub_object;
  py::handle scrub_function;
  py::handle stdlib_names;
};
State& state() { return base::engine_state<State>(); }

// One report at a time: enable, capture and disable of a report belong together.
std::mutex report_mutex;

// Wraps a function so that it does nothing in the engine's test runs but cluster runs.
struct SkipInTests {
  py::object fn;
};

bool skipped_in_tests() {
  auto kind = debug_switches().test_kind;
  return kind && *kind != TestKind::Cluster;
}

py::str endpoint() { return py::str(engine_settings::env().attr("crash_report_dsn")); }

// ---- Scrubbing an event before it leaves

// The top-level keys of an event that may leave the machine; everything else (server name,
// extra data, contexts, tags, user, request, modules, breadcrumbs, threads) stays behind.
constexpr const char* kKeptKeys[] = {"event_id", "timestamp", "level", "platform", "sdk",
                                     "release", "environment", "exception", "logentry", "message"};
// The keys of a stack frame that may leave: no locals, no source lines.
constexpr const char* kFrameKeys[] = {"filename", "abs_path", "function", "module", "lineno",
                                      "in_app"};


py::object shortened(py::handle value) {
  if (value.is_none()) return py::none();
  return text_of_utf8(support::display_names::registry().shorten_path(text_of(value)));
}

// Names of the interpreter's library and of the engine are no user identifiers. A frame
// without a module (the engine's C++ code has no frames) counts as known.
bool known_module(py::handle module) {
  if (module.is_none()) return true;
  std::string name = text_of(module);
  std::string top = name.substr(0, name.find('.'));
  return top == "builtins" || top == "tovarin" ||
         py::reinterpret_borrow<py::object>(state().stdlib_names).contains(py::str(top));
}

py::object shown_name(py::handle name, py::handle module) {
  if (name.is_none() || known_module(module)) return py::reinterpret_borrow<py::object>(name);
  return support::display_names::display_dotted(name);
}

// Whether a text names a file of the engine's own package.
bool engines_own_path(const std::string& path) {
  const auto package = support::display_names::current_directories().package;
  return package && !package->empty() && path.size() > package->size() &&
         path.compare(0, package->size(), *package) == 0 && path[package->size()] == '/';
}

// A file of the engine's: its path shortened. Any other file (the user's, the interpreter's
// library, an installed package): every directory and the file's stem pseudonymised, as names
// are.
py::object shown_file(py::handle path) {
  if (path.is_none() || !PyUnicode_Check(path.ptr())) return py::none();
  const std::string text = text_of(path);
  if (engines_own_path(text)) return shortened(path);
  return text_of_utf8(support::display_names::registry().shorten_name(text));
}

py::dict scrub_frame(py::handle frame) {
  py::dict out;
  for (const char* key : kFrameKeys) {
    if (frame.contains(key)) out[key] = frame[key];
  }
  py::object module = out.contains("module") ? py::object(out["module"]) : py::none();
  if (out.contains("filename")) out["filename"] = shown_file(out["filename"]);
  if (out.contains("abs_path")) out["abs_path"] = shown_file(out["abs_path"]);
  if (out.contains("function")) out["function"] = shown_name(out["function"], module);
  if (out.contains("module")) out["module"] = shown_name(module, module);
  return out;
}

// Whether an exception's class is one of the engine's own: only their messages are the
// engine's texts. Any other message (a built-in exception's included, wherever it was raised)
// may hold the user's names, paths or data.
bool engines_own_exception(py::handle module) {
  if (module.is_none()) return false;
  const std::string name = text_of(module);
  return name.substr(0, name.find('.')) == "tovarin";
}

// The display name that stands for a message that may not leave: equal messages get the same.
py::object hidden_message(py::handle message) {
  if (message.is_none()) return py::none();
  const std::string text = text_of(message);
  if (text.empty()) return py::str("");
  // Prefixed, so that no message passes as a name that keeps its text (a dunder, "~...").
  return text_of_utf8(support::display_names::registry().pseudonym("message " + text));
}

py::dict scrub_exception_value(py::handle value) {
  py::dict out;
  py::object module = value.contains("module") ? py::object(value["module"]) : py::none();
  if (value.contains("type")) out["type"] = shown_name(value["type"], module);
  if (value.contains("module")) out["module"] = shown_name(module, module);
  if (value.contains("value")) {
    out["value"] = engines_own_exception(module) ? shortened(value["value"])
                                                 : hidden_message(value["value"]);
  }
  if (value.contains("mechanism")) out["mechanism"] = value["mechanism"];
  if (value.contains("stacktrace") && !value["stacktrace"].is_none()) {
    py::list frames;
    py::object stacktrace = value["stacktrace"];
    if (stacktrace.contains("frames")) {
      for (py::handle frame : stacktrace["frames"]) frames.append(scrub_frame(frame));
    }
    py::dict scrubbed;
    scrubbed["frames"] = frames;
    out["stacktrace"] = scrubbed;
  }
  return out;
}

py::object scrub_event(py::object event, py::object) {
  py::dict out;
  for (const char* key : kKeptKeys) {
    if (event.contains(key)) out[key] = event[key];
  }
  if (out.contains("exception") && !out["exception"].is_none()) {
    py::list values;
    py::object exception = out["exception"];
    if (exception.contains("values")) {
      for (py::handle value : exception["values"]) values.append(scrub_exception_value(value));
    }
    py::dict scrubbed;
    scrubbed["values"] = values;
    out["exception"] = scrubbed;
  }
  if (out.contains("logentry") && !out["logentry"].is_none()) {
    py::dict entry;
    py::object logentry = out["logentry"];
    if (logentry.contains("message")) entry["message"] = shortened(logentry["message"]);
    out["logentry"] = entry;
  }
  if (out.contains("message")) out["message"] = shortened(out["message"]);
  return out;
}

// ---- The four operations

py::object new_client(const py::str& dsn) {
  py::object sentry = py::module_::import("sentry_sdk");
  std::string version = py::str(py::module_::import("tovarin.__version__").attr("version"));
  return sentry.attr("Client")(
      dsn, py::arg("default_integrations") = false, py::arg("auto_enabling_integrations") = false,
      py::arg("integrations") = py::list(), py::arg("with_locals") = false,
      py::arg("send_default_pii") = false, py::arg("max_breadcrumbs") = 0,
      py::arg("attach_stacktrace") = false, py::arg("traces_sample_rate") = py::none(),
      py::arg("release") = "tovarin@" + version, py::arg("server_name") = "",
      py::arg("before_send") = state().scrub_function);
}

// Binds the private client to the private hub; false when no endpoint is set.
bool enable() {
  py::str dsn = endpoint();
  if (py::len(dsn) == 0) return false;
  if (!state().client_object) {
    py::object client = new_client(dsn);
    state().hub_object = keep(py::module_::import("sentry_sdk").attr("Hub")(py::none()));
    state().client_object = keep(client);
    // Reports still queued when the interpreter ends are sent first (the engine's own ends,
    // which leave through _exit, flush in the core's exit step).
    py::module_::import("atexit").attr("register")(py::cpp_function(
        [] { flush_reports(kExitFlushTimeout); }, py::name("flush_crash_reports")));
  }
  state().hub_object.attr("bind_client")(state().client_object);
  return true;
}

void disable() {
  if (state().hub_object) state().hub_object.attr("bind_client")(py::none());
}

template <typename Capture>
void report(Capture&& capture) {
  if (skipped_in_tests() || py::len(endpoint()) == 0) return;
  std::unique_lock lock(report_mutex, std::defer_lock);
  {
    py::gil_scoped_release release;
    lock.lock();
  }
  struct Disable {
    ~Disable() {
      try {
        disable();
      } catch (py::error_already_set& error) {
        error.discard_as_unraisable("unbinding the crash-report client");
      }
    }
  };
  if (!enable()) return;
  Disable disable_after;
  capture(state().hub_object);
}

void bind_skip_in_tests(py::module_& m) {
  if (already_bound<SkipInTests>(m, "_SkipInTests")) return;
  py::class_<SkipInTests>(m, "_SkipInTests", py::dynamic_attr())
      .def("__call__", [](const SkipInTests& self, py::args args, py::kwargs kwargs) -> py::object {
        if (skipped_in_tests()) return py::none();
        return self.fn(*args, **kwargs);
      });
}

py::object skip_in_tests(py::object fn) {
  py::object wrapper = py::cast(SkipInTests{fn});
  return py::module_::import("functools").attr("wraps")(fn)(wrapper);
}

}  // namespace

void report_exception(py::handle exc) {
  report([&](py::handle hub) { hub.attr("capture_exception")(exc); });
}

void report_message(std::string_view message) {
  report([&](py::handle hub) { hub.attr("capture_message")(text_of_utf8(message)); });
}

void capture_message_unchanged(std::string_view message) {
  if (state().hub_object) state().hub_object.attr("capture_message")(text_of_utf8(message));
}

void flush_reports(double timeout) {
  if (state().client_object) state().client_object.attr("flush")(py::arg("timeout") = timeout);
}

void init(py::module_& m) {
  state().stdlib_names = keep_import("sys", "stdlib_module_names");
  bind_skip_in_tests(m);
  state().scrub_function = keep(py::cpp_function(&scrub_event, py::name("_scrub_event"),
                                                 py::scope(m), py::arg("event"), py::arg("hint")));
  m.attr("_scrub_event") = state().scrub_function;

  auto def = [&m](const char* name, py::cpp_function fn) {
    m.attr(name) = skip_in_tests(fn);
  };
  def("enable", py::cpp_function([] { enable(); }, py::name("enable"), py::scope(m),
                                 py::doc("Binds the crash-report client to the engine's private "
                                         "hub; does nothing without an endpoint.")));
  def("disable", py::cpp_function([] { disable(); }, py::name("disable"), py::scope(m),
                                  py::doc("Unbinds the client: the hub sends nothing.")));
  def("report_exception",
      py::cpp_function([](py::object exc) { report_exception(exc); }, py::name("report_exception"), py::scope(m),
                       py::arg("exc"), py::doc("Sends a report of the exception.")));
  def("report_message",
      py::cpp_function([](py::object message) { report_message(utf8_text(message)); },
                       py::name("report_message"), py::scope(m), py::arg("msg"),
                       py::doc("Sends a report of the text.")));
  m.def("skip_in_tests", &skip_in_tests, py::arg("fn"),
        "A wrapper of fn that does nothing in the engine's test runs other than cluster runs.");
}

}  // namespace vessik::diagnostics::crash_reporter
