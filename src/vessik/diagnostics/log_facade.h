// The classes behind tovarin.vessik.diagnostics.log, private to log.cpp (their logic) and
// log_bind.cpp (their Python classes). Everything else logs through log.h.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "vessik/diagnostics/log.h"

namespace vessik::diagnostics {

// The facade `logger` (LogFacade in Python) is a plain Python class: its fields stream_handler,
// level and tool_logger are in the instance's dict, in the order __init__ sets them, so whatever
// sets one (set_level, or a test or user from Python) is what the next record sees. This is the
// C++ view of one instance: its operations, with the fields read from that dict.
class LogFacade {
 public:
  // The view of `self`, an instance of the class; the instance outlives the view.
  explicit LogFacade(py::handle self);

  // LogFacade.__init__: the fields, in order, and on_signal registered for the platform's
  // signals (order 10), which keeps the instance alive. Records reach the console and, with the
  // debug switch log_file, that file.
  static void init(py::handle self);

  // The record, when `level` passes the facade's level: the message reduced to ASCII, `data` (a
  // mapping, or none for an empty one) with the handled exception's traceback when asked.
  void log(py::handle level, py::handle message, py::object data, bool with_traceback) const;
  // Prints the text for the user (standard error, or red on the real standard error), then logs
  // it at MSG.
  void msg(py::handle message, py::object data, bool print_stderr) const;
  // The facade's level, its logger's, and the console's (above every record while the console
  // is off).
  void set_level(py::object level) const;
  // Both handlers write and flush synchronously: everything logged so far has reached its stream
  // once this returns, blocking or not.
  void flush(bool blocking) const;
  // Whether a record at `level` reaches a handler.
  bool enabled(int level) const;
  // A FileHandler for the path with a LogFormatter, unless the logger has one for it.
  void add_file_handler(const std::string& path, bool unless_present) const;

  // The fields. One that is missing from the dict is looked up as any attribute is (and its
  // absence raises AttributeError).
  py::object stream_handler() const;
  py::object level() const;
  py::object tool_logger() const;

 private:
  py::object field(py::handle name) const;

  py::handle self_;
  py::object dict_;
};

// ChildLogger in Python: logs through its parent facade with "(" + name + ") " in front.
class FacadeChild {
 public:
  // `parent` is the facade (a LogFacade instance; TypeError otherwise).
  FacadeChild(py::object name, py::object parent);

  py::object prefixed(py::handle message) const;
  void log(Level level, py::handle message, py::object data, bool with_traceback) const;

  py::object name;
  py::object parent;
};

// `parent` when it is a LogFacade instance; TypeError otherwise.
py::object facade_parent(py::object parent);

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
  py::handle facade_class;
  // The names of the facade's fields, interned.
  py::handle stream_handler_name;
  py::handle level_name;
  py::handle tool_logger_name;
  // The facade `logger`.
  py::handle facade_object;
};
LogState& log_state();

}  // namespace detail

}  // namespace vessik::diagnostics
