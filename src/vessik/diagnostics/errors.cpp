/*
 * Decides what becomes of an exception that reaches one of the engine's guards: it is reported and
 * replaced by a wrapper, swallowed, or passed on unchanged. conclude takes the caught C++
 * exception, makes it Python's handled exception and lets handle choose by guard kind and
 * exception class. Internal failures go to the crash reporter, the log and a notice, whereas
 * failures of user code are printed with the engine's frames cut out. Much of this relies on the
 * handled exception being set, since logging, bare re-raising and the context of a replacement all
 * read it. The wrapper classes and regex functions come from the shared state, which must be
 * filled first.
 */
#include "vessik/diagnostics/errors.h"

#include "vessik/base/engine_state.h"
#include "vessik/base/product.h"
#include "vessik/base/switch_values.h"
#include "vessik/diagnostics/crash_reporter.h"
#include "vessik/diagnostics/log.h"
#include "vessik/pyutil.h"
#include "vessik/support/brackets.h"
#include "vessik/support/names_and_paths.h"
#include "vessik/support/runtime_utils.h"
#include "vessik/support/stderr_filter.h"

namespace vessik::diagnostics::errors {

detail::State& detail::state() { return base::engine_state<detail::State>(); }

using detail::raise_instead;
using detail::state;

using base::debug_switches;
using base::is_set;

namespace {

namespace constants = base;
namespace runtime = support::runtime_utils;

// Frames of the interpreter's frozen import machinery (importlib._bootstrap and
// importlib._bootstrap_external) and of runpy, which is frozen as well on 3.11.
constexpr const char* kFrozenFramePatterns[] = {
    "^\\s*File \"<frozen importlib._bootstrap.*?\n",
    "^\\s*File \"<frozen runpy>.*?\n",
};

// A bare `raise`: the exception being handled again, with its traceback.
[[noreturn]] void reraise_handled() {
  // Returns a new reference, or null or None when nothing is being handled; the last two end in
  // the same RuntimeError that Python gives for a bare `raise`.
  PyObject* handled = PyErr_GetHandledException();
  if (!handled || handled == Py_None) {
    Py_XDECREF(handled);
    PyErr_SetString(PyExc_RuntimeError, "No active exception to reraise");
    throw py::error_already_set();
  }
  // PyErr_Restore takes over all three references. The type is borrowed and so needs its own,
  // while the exception and the traceback already come as new references; an extra decref here
  // would free the exception too early.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(handled));
  Py_INCREF(type);
  PyErr_Restore(type, handled, PyException_GetTraceback(handled));
  throw py::error_already_set();
}

// Makes the reporter's own failure the handled exception for this one log line, so that its
// traceback is logged and not that of the failure being reported. The earlier one is back when the
// function returns.
void log_reporter_failure(py::error_already_set& error) {
  HandlingException handling(exception_of(error));
  log(Level::Debug, "The crash report failed", py::none(), true);
}

}  // namespace

py::handle engine_error() { return state().engine_error_class; }
py::handle unpatchable_change_error() { return state().unpatchable_change_error_class; }
py::handle guarded_failure() { return state().guarded_failure_class; }
py::handle user_code_failure() { return state().user_code_failure_class; }
py::handle launch_error() { return state().launch_error_class; }
py::handle return_from_module() { return state().return_from_module_class; }
py::handle frame_restart_refused() { return state().frame_restart_refused_class; }

// Sets exc as the handled exception, as an `except` block does. previous_ is an owned reference,
// possibly null, and the destructor puts it back, so these objects must end in the reverse order
// of their making; as local variables they do.
HandlingException::HandlingException(py::handle exc) : previous_(PyErr_GetHandledException()) {
  PyErr_SetHandledException(exc.ptr());
}

HandlingException::~HandlingException() {
  PyErr_SetHandledException(previous_);
  Py_XDECREF(previous_);
}

// Removes the engine's frames from a formatted traceback. With MULTILINE, the pattern takes the
// line that names the package directory and all following lines indented by four spaces or more,
// which are the source line and its markers. The next frame's "  File" line has only two spaces,
// so the match stops there and a user frame below an engine frame stays.
std::string clean_traceback(std::string_view text) {
  auto sub = py::reinterpret_borrow<py::object>(state().re_sub);
  py::object flags = py::reinterpret_borrow<py::object>(state().re_multiline);
  // The directory with its separator, so that a sibling such as ".../tovarin_app" keeps its
  // frames.
  std::string directory = utf8_text(py::str(runtime::package_dir())) + "/";
  // The directory is escaped, since a dot in a path would otherwise match any character.
  py::object pattern =
      py::str("^.*") +
      py::reinterpret_borrow<py::object>(state().re_escape)(text_of_utf8(directory)) +
      py::str(".*?\n(?:     *.*?\n)*");
  py::object cleaned = sub(pattern, "", text_of_utf8(text), py::arg("flags") = flags);
  for (const char* frozen : kFrozenFramePatterns) {
    cleaned = sub(frozen, "", cleaned, py::arg("flags") = flags);
  }
  return utf8_text(cleaned);
}

// Reads the traceback from the exception itself, which is why exception_of attaches it beforehand.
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
  // print_exc prints the handled exception, not the exc argument, so callers must have made exc
  // the handled one.
  if (is_set(debug_switches().debug)) {
    runtime::Scoped real(runtime::real_stderr());
    py::module_::import("traceback").attr("print_exc")();
  }
  // The report must never hide the failure it reports.
  try {
    crash_reporter::report_exception(exc);
  } catch (py::error_already_set& error) {
    // KeyboardInterrupt, SystemExit and the like are no Exception and go on to the caller; other
    // Python failures of the reporter are only logged.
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

// Unlike report_internal_error, this takes the notice from the caller and always throws. The
// wrapper gets exc as its context if exc is being handled at the time.
void raise_guarded(py::handle exc, const std::string& notice) {
  record_internal_error(exc, false);
  msg(notice, py::none(), true);
  raise_instead(py::reinterpret_borrow<py::object>(state().guarded_failure_class)(exc));
}

void report_internal_error(py::handle exc, bool critical) {
  // A failure of user code is no internal error, so it goes on untouched and unreported. This
  // re-raises the handled exception, which therefore has to be exc.
  if (is_instance(exc, state().user_code_failure_class)) reraise_handled();
  record_internal_error(exc, critical);
  if (!critical) {
    msg(constants::kInternalErrorNotice, py::none(), true);
    return;
  }
  msg(constants::kCriticalErrorNotice, py::none(), true);
  // The process is about to end, so queued reports get up to kExitFlushTimeout (2.0) seconds to
  // leave. A failure here is logged and must not stop the exit.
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
    // exc is the handled exception only while the log line takes its traceback; the former state
    // is back before the message is printed and the failure raised.
    HandlingException handling(exc);
    log(Level::Info, kUserTitle, py::none(), true);
  }
  runtime::print_stderr(message);
  raise(py::reinterpret_borrow<py::object>(state().user_code_failure_class)(exc));
}

// ValueError("bad\nmore") gives the type name followed by ": bad". With an empty text, or one that
// starts with a line break, only the type name is left.
std::string one_line(py::handle exc) {
  std::string type = type_name(py::type::handle_of(exc));
  PyObject* text = PyObject_Str(exc.ptr());
  if (!text) {
    // A `__str__` that raises an ordinary exception costs only the message; an interrupt during it
    // is passed on.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return type;
  }
  std::string message = utf8_printable(py::reinterpret_steal<py::object>(text));
  message = message.substr(0, message.find('\n'));
  return message.empty() ? type : type + ": " + message;
}

// pybind11 holds the traceback apart from the value, so it is attached here for code that reads
// `__traceback__`.
py::object exception_of(const py::error_already_set& error) {
  py::object value = error.value();
  if (error.trace()) PyException_SetTraceback(value.ptr(), error.trace().ptr());
  return value;
}

namespace detail {

[[noreturn]] void raise_instead(py::handle replacement) {
  // Raised while the caught exception is being handled, so that it becomes the context.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(replacement.ptr())), replacement.ptr());
  throw py::error_already_set();
}

// Reports the exception as its guard kind demands and tells conclude what to do next; it raises no
// wrapper itself. Anything that is no Exception, such as KeyboardInterrupt, passes through all
// three kinds.
Handled handle(GuardKind kind, py::handle exc, bool critical,
               const std::function<void()>& on_error) {
  const bool ordinary = is_instance(exc, PyExc_Exception);
  switch (kind) {
    case GuardKind::Internal: {
      if (!ordinary) return {Outcome::Pass, py::none()};
      // Runs before the report, because a critical report ends the process and nothing after it
      // would run.
      if (on_error) on_error();
      report_internal_error(exc, critical);
      return {Outcome::Raise,
              py::reinterpret_borrow<py::object>(state().guarded_failure_class)(exc)};
    }
    case GuardKind::User: {
      if (!ordinary || is_instance(exc, state().engine_error_class))
        return {Outcome::Pass, py::none()};
      log(Level::Info, kUserTitle);
      format_user_exception(exc);
      return {Outcome::Raise,
              py::reinterpret_borrow<py::object>(state().user_code_failure_class)(exc)};
    }
    case GuardKind::FatalUser: {
      // The user guard does the logging and printing. Its wrapper is then dropped, because this
      // kind swallows the failure. A user_code_failure that it passes on gets the notice as well,
      // while any other passed exception leaves here unchanged.
      Handled inner = handle(GuardKind::User, exc, false, nullptr);
      if (inner.outcome == Outcome::Pass && !is_instance(exc, state().user_code_failure_class)) {
        return inner;
      }
      msg(constants::kUserErrorNotice, py::none(), true);
      if (critical) runtime::exit_with_code(1);
      return {Outcome::Swallow, py::none()};
    }
  }
  return {Outcome::Pass, py::none()};
}

// Must be called from inside the catch block that caught error: the bare `throw` at the end
// rethrows the exception in flight and would terminate the program without one. Returning normally
// means that the failure was swallowed.
void conclude(GuardKind kind, py::error_already_set& error, bool critical,
              const std::function<void()>& on_error) {
  py::object exc = exception_of(error);
  Outcome outcome;
  {
    HandlingException handling(exc);
    Handled handled = handle(kind, exc, critical, on_error);
    // Raised inside the scope, while exc is still the handled exception, so that Python records
    // exc as the replacement's context.
    if (handled.outcome == Outcome::Raise) raise_instead(handled.raised);
    outcome = handled.outcome;
  }
  if (outcome == Outcome::Pass) throw;
}

}  // namespace detail

}  // namespace vessik::diagnostics::errors
