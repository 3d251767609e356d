#include "vessik/diagnostics/errors.h"

#include "vessik/diagnostics/crash_reporter.h"
#include "vessik/base/debug_switches.h"
#include "vessik/diagnostics/log.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/base/product.h"
#include "vessik/support/brackets.h"
#include "vessik/support/names_and_paths.h"
#include "vessik/support/runtime_utils.h"
#include "vessik/support/stderr_filter.h"

namespace vessik::diagnostics::errors {

using base::debug_switches;
using base::is_set;

namespace {

namespace constants = base;
namespace runtime = support::runtime_utils;

// The module's Python objects, resolved when it initialises (kept for the life of the process).
struct State {
  py::handle engine_error_class;
  py::handle unpatchable_change_error_class;
  py::handle guarded_failure_class;
  py::handle user_code_failure_class;
  py::handle launch_error_class;
  py::handle return_from_module_class;
  py::handle frame_restart_refused_class;
  py::handle re_sub;
  py::handle re_escape;
  py::handle re_multiline;
};
State state;


// Frames of the interpreter's frozen import machinery (importlib._bootstrap and
// importlib._bootstrap_external) and of runpy, which is frozen as well on 3.11.
constexpr const char* kFrozenFramePatterns[] = {
    "^\\s*File \"<frozen importlib._bootstrap.*?\n",
    "^\\s*File \"<frozen runpy>.*?\n",
};

[[noreturn]] void raise_instead(py::handle replacement) {
  // Raised while the caught exception is being handled, so that it becomes the context.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(replacement.ptr())), replacement.ptr());
  throw py::error_already_set();
}

// A bare `raise`: the exception being handled again, with its traceback.
[[noreturn]] void reraise_handled() {
  PyObject* handled = PyErr_GetHandledException();
  if (!handled || handled == Py_None) {
    Py_XDECREF(handled);
    PyErr_SetString(PyExc_RuntimeError, "No active exception to reraise");
    throw py::error_already_set();
  }
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(handled));
  Py_INCREF(type);
  PyErr_Restore(type, handled, PyException_GetTraceback(handled));
  throw py::error_already_set();
}

void log_reporter_failure(py::error_already_set& error) {
  HandlingException handling(exception_of(error));
  log(Level::Debug, "The crash report failed", py::none(), true);
}

// A context manager for one `with` statement.
struct Guard {
  detail::GuardKind kind;
  bool critical;
  py::object on_error;
};

bool guard_exit(const Guard& guard, py::object, py::object value, py::object) {
  if (value.is_none()) return false;
  std::function<void()> on_error;
  if (truthy(guard.on_error)) on_error = [callback = guard.on_error] { callback(); };
  HandlingException handling(value);
  detail::Handled handled = detail::handle(guard.kind, value, guard.critical, on_error);
  if (handled.outcome == detail::Outcome::Raise) raise_instead(handled.raised);
  return handled.outcome == detail::Outcome::Swallow;
}

void bind_guard(py::module_& m) {
  if (already_bound<Guard>(m, "_Guard")) return;
  py::class_<Guard>(m, "_Guard", "The context manager of one guarded `with` statement.")
      .def("__enter__", [](const Guard&) { return py::none(); })
      .def("__exit__", &guard_exit, py::arg("exc_type"), py::arg("exc"), py::arg("tb"));
}

py::object record_class(py::module_& m, const char* name, const char* field, py::handle type,
                        py::handle base, const char* doc) {
  py::list fields;
  fields.append(py::make_tuple(field, type));
  py::dict ns;
  ns["__doc__"] = py::str(doc);
  return make_dataclass(m, name, fields, ns, py::make_tuple(base));
}

void build_classes(py::module_& m) {
  py::handle exception = PyExc_Exception;
  py::handle base_exception = PyExc_BaseException;
  state.engine_error_class = PyClass(m, "EngineError", py::make_tuple(exception))
                           .doc("Base of the engine's own expected errors.")
                           .build()
                           .release();
  state.unpatchable_change_error_class =
      record_class(m, "UnpatchableChangeError", "data", py::type::of(py::dict()),
                   state.engine_error_class,
                   "A change that cannot be patched in place; `data` holds the \"reason\" and the "
                   "\"class\" or \"function\" concerned.")
          .release();
  // The map is also known as `details`.
  py::handle(state.unpatchable_change_error_class)
      .attr("details") = py::module_::import("builtins").attr("property")(py::cpp_function(
      [](py::handle self) { return self.attr("data"); }, py::name("details"), py::is_method(m)));
  state.frame_restart_refused_class =
      PyClass(m, "FrameRestartRefused",
              py::make_tuple(state.engine_error_class, py::handle(PyExc_ValueError)))
          .doc("A running frame that cannot go back to its start; `frame` names it for the "
               "console (function, file and line), `reason` says why in plain words.")
          .build()
          .release();
  state.guarded_failure_class =
      record_class(m, "GuardedFailure", "exc", base_exception, exception,
                   "An internal failure that internal_error_guard has reported; `exc` is the "
                   "exception raised in the guarded block.")
          .release();
  state.user_code_failure_class =
      record_class(m, "UserCodeFailure", "exc", base_exception, base_exception,
                   "A failure of the user's code that user_code_guard has logged and printed. A "
                   "BaseException, so that handlers of Exception do not catch it.")
          .release();
  state.launch_error_class = record_class(m, "LaunchError", "msg", py::type::of(py::str()), exception,
                                    "The target of the run command cannot be run.")
                           .release();
  state.return_from_module_class = PyClass(m, "ReturnFromModule", py::make_tuple(exception))
                                 .doc("Raised by injected module code to leave an old module body.")
                                 .build()
                                 .release();
}

}  // namespace

py::handle engine_error() { return state.engine_error_class; }
py::handle unpatchable_change_error() { return state.unpatchable_change_error_class; }
py::handle guarded_failure() { return state.guarded_failure_class; }
py::handle user_code_failure() { return state.user_code_failure_class; }
py::handle launch_error() { return state.launch_error_class; }
py::handle return_from_module() { return state.return_from_module_class; }
py::handle frame_restart_refused() { return state.frame_restart_refused_class; }

HandlingException::HandlingException(py::handle exc) : previous_(PyErr_GetHandledException()) {
  PyErr_SetHandledException(exc.ptr());
}

HandlingException::~HandlingException() {
  PyErr_SetHandledException(previous_);
  Py_XDECREF(previous_);
}

std::string clean_traceback(std::string_view text) {
  auto sub = py::reinterpret_borrow<py::object>(state.re_sub);
  py::object flags = py::reinterpret_borrow<py::object>(state.re_multiline);
  // The directory with its separator, so that a sibling such as ".../tovarin_app" keeps its
  // frames.
  std::string directory = utf8_text(py::str(runtime::package_dir())) + "/";
  py::object pattern = py::str("^.*") +
                       py::reinterpret_borrow<py::object>(state.re_escape)(text_of_utf8(directory)) +
                       py::str(".*?\n(?:     *.*?\n)*");
  py::object cleaned = sub(pattern, "", text_of_utf8(text), py::arg("flags") = flags);
  for (const char* frozen : kFrozenFramePatterns) {
    cleaned = sub(frozen, "", cleaned, py::arg("flags") = flags);
  }
  return utf8_text(cleaned);
}

void format_user_exception(py::handle exc) {
  py::object lines = py::module_::import("traceback")
                         .attr("format_exception")(py::type::of(exc), exc,
                                                   exc.attr("__traceback__"));
  std::string text = utf8_text(py::str("").attr("join")(lines));
  runtime::print_stderr(utf8_printable(text_of_utf8(clean_traceback(text))));
}

namespace {

// The crash report, the title logged with the traceback and the log flushed: the first steps of
// every report of an internal failure.
void record_internal_error(py::handle exc, bool critical) {
  if (is_set(debug_switches().debug)) {
    runtime::Scoped real(runtime::real_stderr());
    py::module_::import("traceback").attr("print_exc")();
  }
  // The report must never hide the failure it reports.
  try {
    crash_reporter::report_exception(exc);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    log_reporter_failure(error);
  } catch (const std::exception& error) {
    log(Level::Debug, std::string("The crash report failed: ") + error.what());
  }
  log(critical ? Level::Critical : Level::Error, critical ? kCriticalTitle : kInternalTitle,
      py::none(), true);
  flush();
}

}  // namespace

void raise_guarded(py::handle exc, const std::string& notice) {
  record_internal_error(exc, false);
  msg(notice, py::none(), true);
  raise_instead(py::reinterpret_borrow<py::object>(state.guarded_failure_class)(exc));
}

void report_internal_error(py::handle exc, bool critical) {
  if (is_instance(exc, state.user_code_failure_class)) reraise_handled();
  record_internal_error(exc, critical);
  if (!critical) {
    msg(constants::kInternalErrorNotice, py::none(), true);
    return;
  }
  msg(constants::kCriticalErrorNotice, py::none(), true);
  try {
    crash_reporter::flush_reports(crash_reporter::kExitFlushTimeout);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    log_reporter_failure(error);
  }
  runtime::exit_with_code(1);
}

void raise_user_failure(py::handle exc, const std::string& message) {
  {
    HandlingException handling(exc);
    log(Level::Info, kUserTitle, py::none(), true);
  }
  runtime::print_stderr(message);
  raise(py::reinterpret_borrow<py::object>(state.user_code_failure_class)(exc));
}

std::string one_line(py::handle exc) {
  std::string type = type_name(py::type::handle_of(exc));
  PyObject* text = PyObject_Str(exc.ptr());
  if (!text) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return type;
  }
  std::string message = utf8_printable(py::reinterpret_steal<py::object>(text));
  message = message.substr(0, message.find('\n'));
  return message.empty() ? type : type + ": " + message;
}

py::object exception_of(const py::error_already_set& error) {
  py::object value = error.value();
  if (error.trace()) PyException_SetTraceback(value.ptr(), error.trace().ptr());
  return value;
}

namespace detail {

Handled handle(GuardKind kind, py::handle exc, bool critical,
               const std::function<void()>& on_error) {
  const bool ordinary = is_instance(exc, PyExc_Exception);
  switch (kind) {
    case GuardKind::Internal: {
      if (!ordinary) return {Outcome::Pass, py::none()};
      if (on_error) on_error();
      report_internal_error(exc, critical);
      return {Outcome::Raise, py::reinterpret_borrow<py::object>(state.guarded_failure_class)(exc)};
    }
    case GuardKind::User: {
      if (!ordinary || is_instance(exc, state.engine_error_class)) return {Outcome::Pass, py::none()};
      log(Level::Info, kUserTitle);
      format_user_exception(exc);
      return {Outcome::Raise, py::reinterpret_borrow<py::object>(state.user_code_failure_class)(exc)};
    }
    case GuardKind::FatalUser: {
      Handled inner = handle(GuardKind::User, exc, false, nullptr);
      if (inner.outcome == Outcome::Pass && !is_instance(exc, state.user_code_failure_class)) {
        return inner;
      }
      msg(constants::kUserErrorNotice, py::none(), true);
      if (critical) runtime::exit_with_code(1);
      return {Outcome::Swallow, py::none()};
    }
  }
  return {Outcome::Pass, py::none()};
}

void conclude(GuardKind kind, py::error_already_set& error, bool critical,
              const std::function<void()>& on_error) {
  py::object exc = exception_of(error);
  Outcome outcome;
  {
    HandlingException handling(exc);
    Handled handled = handle(kind, exc, critical, on_error);
    if (handled.outcome == Outcome::Raise) raise_instead(handled.raised);
    outcome = handled.outcome;
  }
  if (outcome == Outcome::Pass) throw;
}

}  // namespace detail

void init(py::module_& m) {
  state.re_sub = keep_import("re", "sub");
  state.re_escape = keep_import("re", "escape");
  state.re_multiline = keep_import("re", "MULTILINE");

  build_classes(m);
  bind_guard(m);

  m.def(
      "clean_traceback",
      [](py::object text) { return text_of_utf8(clean_traceback(utf8_text(text))); },
      py::arg("text"),
      "The traceback text without the engine's own frames and the frozen import machinery's.");
  m.def(
      "format_user_exception", [](py::object exc) { format_user_exception(exc); }, py::arg("exc"),
      "Prints the cleaned traceback of the exception in red on standard error.");
  m.def(
      "report_internal_error",
      [](py::object exc, bool critical) { report_internal_error(exc, critical); },
      py::arg("exc"), py::arg("critical") = false,
      "Reports an internal failure; with `critical` the process ends with code 1.");
  m.def(
      "internal_error_guard",
      [](bool critical, py::object on_error) {
        return Guard{detail::GuardKind::Internal, critical, std::move(on_error)};
      },
      py::arg("critical") = false, py::arg("on_error") = py::none(),
      "A context manager around engine code: an Exception is reported and raised again as "
      "GuardedFailure (with `critical`, the process ends with code 1).");
  m.def(
      "user_code_guard",
      [] { return Guard{detail::GuardKind::User, false, py::none()}; },
      "A context manager around user code: a user failure is logged, its cleaned traceback "
      "printed, and it is raised again as UserCodeFailure.");
  m.def(
      "fatal_user_code_guard",
      [](bool critical) { return Guard{detail::GuardKind::FatalUser, critical, py::none()}; },
      py::arg("critical"),
      "A context manager around user code whose failure ends here, after its notice (with "
      "`critical`, the process ends with code 1).");
}

}  // namespace vessik::diagnostics::errors
