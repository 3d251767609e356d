// Where the tiers below diagnostics send their log records and test-hook values. The logging
// facade and the test hooks (diagnostics) install themselves here when they initialise; until
// then, and in the C++ tests, records and values are dropped. Code above support logs through
// diagnostics/log.h, which offers the same calls.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace vessik::base {

namespace py = pybind11;

enum class Level { Debug = 10, Info = 20, Msg = 25, Warning = 30, Error = 40, Critical = 50 };

namespace log_sink {

struct LogSink {
  bool (*enabled)(Level level);
  void (*log)(Level level, std::string_view message, py::object data, bool with_traceback);
  void (*record_test_hook)(std::string_view key, py::handle value);
};

// Installed once by the diagnostics modules; a later call replaces the entries it sets.
void install_log_sink(const LogSink& sink);

// Whether a record at `level` would reach a handler (false before the facade exists).
bool log_enabled(Level level);
// Logs a record; `data` is a mapping or none, `with_traceback` attaches the traceback of the
// exception being handled. Needs the GIL.
void log(Level level, std::string_view message, py::object data = py::none(),
         bool with_traceback = false);
// Appends the value to the test hooks' list under the key.
void record_test_hook(std::string_view key, py::handle value);

// Logs with "(" + name + ") " in front of every message.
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

}  // namespace log_sink

}  // namespace vessik::base
