// tovarin.vessik.diagnostics.errors: the engine's exception classes and the guards that classify
// every failure.
//
// Engine code runs under internal_error_guard: an Exception raised in it is an internal failure
// (crash report, "Vessik Error" logged with its traceback, the internal-error notice, then a
// GuardedFailure; with `critical`, "Critical vessik Error", the critical notice and exit code 1).
// User code that the engine runs goes under user_code_guard: an Exception that is not an
// EngineError is a user failure ("User Error" logged at INFO, the cleaned traceback in red on
// standard error, then a UserCodeFailure, a BaseException that ordinary handlers do not catch).
// fatal_user_code_guard adds the user-error notice and, with `critical`, exit code 1.
// UserCodeFailure, KeyboardInterrupt, SystemExit and other BaseExceptions pass every guard
// unchanged. The guards exist for Python (context managers) and for C++ (the templates below).
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vessik/pyutil.h"

namespace vessik::diagnostics::errors {

namespace py = pybind11;

inline constexpr const char* kCriticalTitle = "Critical vessik Error";
inline constexpr const char* kInternalTitle = "Vessik Error";
inline constexpr const char* kUserTitle = "User Error";

// The classes, valid once the module is initialised.
py::handle engine_error();
py::handle unpatchable_change_error();
py::handle guarded_failure();
py::handle user_code_failure();
py::handle launch_error();
py::handle return_from_module();
// A frame that cannot restart: an expected outcome of a reload, not an internal failure (a
// ValueError as well, as the interpreter's own refusal of a jump is).
py::handle frame_restart_refused();

// The traceback text without the lines of frames in the product package's directory (with the
// indented lines under them) and without the frames of the frozen import machinery and runpy.
std::string clean_traceback(std::string_view text);
// Prints the cleaned traceback of the exception, in red, on the real standard error.
void format_user_exception(py::handle exc);
// Reports an internal failure: crash report, the title logged with the traceback, the log
// flushed, the notice; with `critical` the process then ends with code 1. A UserCodeFailure is
// instead raised again as the exception being handled. Called while `exc` is being handled (see
// HandlingException). A failure of the crash report is logged at DEBUG and does not stop the rest.
void report_internal_error(py::handle exc, bool critical = false);
// The engine's own failure of a step that its caller undoes (a reload): reported as
// internal_error_guard reports one, with `notice` in place of the general notice, and raised
// again as GuardedFailure. Called while `exc` is being handled.
[[noreturn]] void raise_guarded(py::handle exc, const std::string& notice);

// A failure of the user's (a file that cannot be read, say) shown as one line instead of a
// traceback: "User Error" is logged with the exception, `message` printed in red on standard
// error, and the exception's UserCodeFailure raised.
[[noreturn]] void raise_user_failure(py::handle exc, const std::string& message);

// "Type: first line of the message" of an exception, for a notice; the type alone when its text
// fails or is empty.
std::string one_line(py::handle exc);

// The exception of a caught error, its traceback attached.
py::object exception_of(const py::error_already_set& error);

// Makes `exc` the exception being handled (what sys.exc_info() and traceback.format_exc() see)
// for the life of the object, as inside an except block.
class HandlingException {
 public:
  explicit HandlingException(py::handle exc);
  ~HandlingException();
  HandlingException(const HandlingException&) = delete;
  HandlingException& operator=(const HandlingException&) = delete;

 private:
  PyObject* previous_;
};

namespace detail {

// What a guard makes of an exception raised in its block.
enum class Outcome { Pass, Raise, Swallow };
struct Handled {
  Outcome outcome;
  py::object raised;  // with Raise: the exception to raise instead
};

enum class GuardKind { Internal, User, FatalUser };

// The guard's handling of `exc`; called while `exc` is the exception being handled.
Handled handle(GuardKind kind, py::handle exc, bool critical, const std::function<void()>& on_error);
// Carries out a guard's outcome for a caught error: rethrows it, raises the replacement (its
// context the caught exception) or returns for a swallowed failure.
void conclude(GuardKind kind, py::error_already_set& error, bool critical,
              const std::function<void()>& on_error);
// Raises `replacement` while the caught exception is being handled, so that it becomes the
// context.
[[noreturn]] void raise_instead(py::handle replacement);

// The module's Python objects, resolved when it initialises (errors_bind.cpp) (kept for the life of the process).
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
State& state();

}  // namespace detail

// Runs `body` as engine code. An Exception from it (a C++ exception taken as a Python error) is
// reported and comes out as a py::error_already_set holding a GuardedFailure (with `critical` the
// process ends instead).
template <typename F>
decltype(auto) internal_error_guard(F&& body, bool critical = false,
                                    std::function<void()> on_error = nullptr) {
  try {
    return as_python_error(std::forward<F>(body));
  } catch (py::error_already_set& error) {
    detail::conclude(detail::GuardKind::Internal, error, critical, on_error);
    throw;  // not reached: conclude always throws for this guard
  }
}

// Runs `body` as user code. A user failure comes out as a py::error_already_set holding a
// UserCodeFailure; an EngineError and every BaseException pass unchanged.
template <typename F>
decltype(auto) user_code_guard(F&& body) {
  try {
    return as_python_error(std::forward<F>(body));
  } catch (py::error_already_set& error) {
    detail::conclude(detail::GuardKind::User, error, false, nullptr);
    throw;
  }
}

// Runs `body` as user code whose failure ends here: the user failure is logged and printed with
// the notice, and false is returned (with `critical` the process ends with code 1 instead).
// True when the body completed.
template <typename F>
bool fatal_user_code_guard(bool critical, F&& body) {
  try {
    as_python_error(std::forward<F>(body));
    return true;
  } catch (py::error_already_set& error) {
    detail::conclude(detail::GuardKind::FatalUser, error, critical, nullptr);
    return false;
  }
}

void init(py::module_& m);

}  // namespace vessik::diagnostics::errors
