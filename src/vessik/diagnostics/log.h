// tovarin.vessik.diagnostics.log: the engine's logging facade and its record format.
//
// One facade, `logger` (a LogFacade), carries every record of the engine to the logging package
// of the interpreter: its ToolLogger (a logging.Logger named "tovarin", outside the package's
// registry and not propagating) writes through a StreamHandler on standard error and, with the
// debug switch log_file, a FileHandler, both with a LogFormatter:
//   "[" level name "]:(" seconds since the module loaded, 4 decimals ")" message
//   pformat(data)
// Records reach the console only with the debug switch log_to_console; the level is INFO (DEBUG
// with debug_log). `msg` prints its text for the user as well (standard output, or red on
// standard error). Messages are reduced to ASCII; an attached traceback ("traceback" in the
// data) has single quotes for double quotes and shortened paths.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace vessik::diagnostics {

namespace py = pybind11;

enum class Level { Debug = 10, Info = 20, Msg = 25, Warning = 30, Error = 40, Critical = 50 };

// The console handler's level while console output is off: above every record.
inline constexpr int kConsoleOffLevel = static_cast<int>(Level::Critical) + 10;

// Logs a record through the facade; `data` is a mapping or none. With `with_traceback` the
// traceback of the exception being handled travels with the record. Needs the GIL. Before the
// facade exists (while the modules above it initialise) the record is dropped. A Python error
// that is set when it is called is still set when it returns.
void log(Level level, std::string_view message, py::object data = py::none(),
         bool with_traceback = false);

// True when a record of the level would reach one of the facade's handlers; callers that build
// log data of their own build it only then.
bool log_enabled(Level level);

// `msg` of the facade: prints the text for the user (standard output, or red on the real
// standard error), then logs it at MSG.
void msg(std::string_view message, py::object data = py::none(), bool print_stderr = false);

// Flushes the console handler; exit paths pass true.
void flush(bool blocking = false);

// The facade `logger`; null before the module is initialised.
py::handle logger();

// The facade takes up the debug switches that shape it again (level, console, log file): the
// test-only switchboard calls it after replacing the switches.
void apply_switches_to_logger();

// Logs through the facade with "(" + name + ") " in front of every message.
class ChildLogger {
 public:
  explicit ChildLogger(std::string name) : name_(std::move(name)) {}

  void debug(std::string_view message, py::object data = py::none()) const;
  void info(std::string_view message, py::object data = py::none()) const;
  void warning(std::string_view message, py::object data = py::none(),
               bool with_traceback = false) const;
  void error(std::string_view message, py::object data = py::none(),
             bool with_traceback = false) const;

  const std::string& name() const { return name_; }

 private:
  std::string prefixed(std::string_view message) const;

  std::string name_;
};

// Fills the module tovarin.vessik.diagnostics.log and creates `logger`.
void init_log(py::module_& m);

}  // namespace vessik::diagnostics
