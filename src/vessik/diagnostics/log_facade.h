// The classes behind tovarin.vessik.diagnostics.log, private to log.cpp (their logic) and
// log_bind.cpp (their Python classes). Everything else logs through log.h.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "vessik/diagnostics/log.h"

namespace vessik::diagnostics {

// The facade `logger` (LogFacade in Python). Its ToolLogger and console handler are the logging
// package's objects; the facade's own level comes first, before any of them is asked.
class LogFacade : public std::enable_shared_from_this<LogFacade> {
 public:
  // A facade whose records reach the console and, with the debug switch log_file, that file; its
  // on_signal is registered for the platform's signals (order 10), which keeps it alive.
  static std::shared_ptr<LogFacade> create();

  // The record, when `level` passes the facade's level: the message reduced to ASCII, `data` (a
  // mapping, or none for an empty one) with the handled exception's traceback when asked.
  void log(py::handle level, py::handle message, py::object data, bool with_traceback) const;
  // Prints the text for the user (standard error, or red on the real standard error), then logs
  // it at MSG.
  void msg(py::handle message, py::object data, bool print_stderr) const;
  // The facade's level, its logger's, and the console's (above every record while the console
  // is off).
  void set_level(py::object level);
  // Both handlers write and flush synchronously: everything logged so far has reached its stream
  // once this returns, blocking or not.
  void flush(bool blocking) const;
  void on_exit() const;
  // Whether a record at `level` reaches a handler.
  bool enabled(int level) const;
  // A FileHandler for the path with a LogFormatter, unless the logger has one for it.
  void add_file_handler(const std::string& path, bool unless_present);

  // The level as given to set_level.
  py::object level() const { return level_object_; }
  const py::object& tool_logger() const { return tool_logger_; }
  const py::object& stream_handler() const { return stream_handler_; }

 private:
  LogFacade() = default;

  int level_ = 0;
  py::object level_object_;
  py::object tool_logger_;
  py::object stream_handler_ = py::none();
};

// ChildLogger in Python: logs through its parent facade with "(" + name + ") " in front.
class FacadeChild {
 public:
  FacadeChild(py::object name, std::shared_ptr<LogFacade> parent)
      : name(std::move(name)), parent(std::move(parent)) {}

  py::object prefixed(py::handle message) const;
  void log(Level level, py::handle message, py::object data, bool with_traceback) const;

  py::object name;
  std::shared_ptr<LogFacade> parent;
};

// The level member of LogLevel for a number.
py::object level_member(int level);

// ToolLogger.findCaller: the first frame outside the logging package's own source file.
py::object find_caller(py::object stack_info);
// LogFormatter.formatMessage: the stamp, the formatted message and the data below it.
py::object format_message(py::object self, py::object record);

namespace detail {

// The module's Python objects, resolved when it initialises (log_bind.cpp); kept for the life of
// the process.
struct LogState {
  py::handle logging_module;
  py::handle time_function;
  py::handle pformat_function;  // imported on first use
  py::handle format_exc_function;
  py::handle print_function;
  py::handle normcase_function;
  py::handle formatter_class;
  py::handle tool_logger_class;
  // The facade `logger` (owned by its Python object) and that object.
  LogFacade* facade = nullptr;
  py::handle facade_object;
};
extern LogState log_state;

}  // namespace detail

}  // namespace vessik::diagnostics
