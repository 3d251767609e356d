// The engine's logging facade as C++ code reaches it.
//
// Records carry a message and an optional data mapping. Until the logging facade is built, this
// is the one place that the rest of the engine logs through, and records are dropped (with the
// debug switches as fixed, no record reaches the console anyway).
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace vessik::diagnostics {

namespace py = pybind11;

enum class Level { Debug = 10, Info = 20, Msg = 25, Warning = 30, Error = 40, Critical = 50 };

// Logs a record; `data` is a mapping or none. With `with_traceback` the traceback of the
// exception being handled travels with the record.
void log(Level level, std::string_view message, py::object data = py::none(),
         bool with_traceback = false);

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

}  // namespace vessik::diagnostics
