#include "vessik/diagnostics/log.h"

#include <utility>
#include <vector>

#include "vessik/base/engine_state.h"
#include "vessik/base/platform.h"
#include "vessik/base/switch_values.h"
#include "vessik/diagnostics/log_facade.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/support/display_names.h"
#include "vessik/support/enums.h"
#include "vessik/support/signals.h"
#include "vessik/support/stderr_filter.h"

namespace vessik::diagnostics {

using base::debug_switches;
using base::is_set;

detail::LogState& detail::log_state() { return base::engine_state<detail::LogState>(); }

namespace {

using detail::log_state;

// level < threshold, as Python compares them (a level set from Python may be any number).
bool below(py::handle level, py::handle threshold) {
  int result = PyObject_RichCompareBool(level.ptr(), threshold.ptr(), Py_LT);
  if (result < 0) throw py::error_already_set();
  return result != 0;
}

py::object new_formatter() {
  return py::reinterpret_borrow<py::object>(log_state().formatter_class)();
}

}  // namespace

py::object level_member(int level) {
  return py::reinterpret_borrow<py::object>(support::enums::log_level())(level);
}

// ---- LogFormatter

py::object format_message(py::object self, py::object record) {
  // The class's start_time, unless the formatter has one of its own.
  double elapsed =
      borrow(log_state().time_function)().cast<double>() - self.attr("start_time").cast<double>();
  py::object base = super_of(log_state().formatter_class, self).attr("formatMessage")(record);
  py::object text = py::str("[{}]:({:.4f}){}").format(record.attr("levelname"), elapsed, base);
  if (has_attr(record, "data")) {
    // pprint is imported by the first record that a handler formats.
    if (!log_state().pformat_function)
      log_state().pformat_function = keep_import("pprint", "pformat");
    text = text + py::str("\n") + borrow(log_state().pformat_function)(record.attr("data"));
  }
  return text;
}

// ---- ToolLogger

// The facade's operations are C++ and leave no frames, so the caller is the first frame outside
// the logging package's own source file: the code that called the facade (or the logger).
py::object find_caller(py::object stack_info) {
  py::object srcfile = log_state().logging_module.attr("_srcfile");
  PyFrameObject* top = PyEval_GetFrame();
  py::object frame = top ? py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(top))
                         : py::none();
  while (!frame.is_none()) {
    py::object code = frame.attr("f_code");
    py::object filename = code.attr("co_filename");
    if (!srcfile.is_none() && borrow(log_state().normcase_function)(filename).equal(srcfile)) {
      frame = frame.attr("f_back");
      continue;
    }
    py::object sinfo = py::none();
    if (truthy(stack_info)) {
      py::object stream = py::module_::import("io").attr("StringIO")();
      stream.attr("write")("Stack (most recent call last):\n");
      py::module_::import("traceback").attr("print_stack")(frame, py::arg("file") = stream);
      std::string text = utf8_text(stream.attr("getvalue")());
      if (!text.empty() && text.back() == '\n') text.pop_back();
      sinfo = text_of_utf8(text);
    }
    return py::make_tuple(filename, frame.attr("f_lineno"), code.attr("co_name"), sinfo);
  }
  return py::make_tuple("(unknown file)", 0, "(unknown function)", py::none());
}

// ---- LogFacade

LogFacade::LogFacade(py::handle self)
    : self_(self),
      dict_(py::reinterpret_steal<py::object>(PyObject_GenericGetDict(self.ptr(), nullptr))) {
  if (!dict_) throw py::error_already_set();
}

py::object LogFacade::field(py::handle name) const {
  PyObject* value = PyDict_GetItemWithError(dict_.ptr(), name.ptr());
  if (value) return borrow(value);
  if (PyErr_Occurred()) throw py::error_already_set();
  return py::getattr(self_, name);
}

py::object LogFacade::stream_handler() const { return field(log_state().stream_handler_name); }
py::object LogFacade::level() const { return field(log_state().level_name); }
py::object LogFacade::tool_logger() const { return field(log_state().tool_logger_name); }

void LogFacade::init(py::handle self) {
  py::setattr(self, log_state().stream_handler_name, py::none());
  py::setattr(self, log_state().level_name, level_member(static_cast<int>(Level::Debug)));
  py::list signals;
  for (int number : base::signals()) signals.append(number);
  support::runtime_utils::register_signal_handler(self.attr("on_signal"), signals, 10);
  py::object tool_logger = borrow(log_state().tool_logger_class)();
  tool_logger.attr("propagate") = false;
  py::setattr(self, log_state().tool_logger_name, tool_logger);
  log_state().logging_module.attr("addLevelName")(static_cast<int>(Level::Msg), "MSG");
  py::object console = log_state().logging_module.attr("StreamHandler")();
  console.attr("setFormatter")(new_formatter());
  tool_logger.attr("addHandler")(console);
  py::setattr(self, log_state().stream_handler_name, console);
  LogFacade facade(self);
  if (auto path = debug_switches().dev.log_file; is_set(path)) {
    facade.add_file_handler(*path, false);
  }
  facade.set_level(
      level_member(static_cast<int>(debug_switches().debug_log ? Level::Debug : Level::Info)));
}

void LogFacade::add_file_handler(const std::string& path, bool unless_present) const {
  py::object logger = tool_logger();
  if (unless_present) {
    py::object wanted = py::module_::import("os.path").attr("abspath")(text_of_utf8(path));
    for (py::handle handler : logger.attr("handlers")) {
      if (attr_or_none(handler, "baseFilename").equal(wanted)) return;
    }
  }
  py::object handler =
      log_state().logging_module.attr("FileHandler")(text_of_utf8(path), py::arg("delay") = false);
  handler.attr("setFormatter")(new_formatter());
  logger.attr("addHandler")(handler);
}

void LogFacade::set_level(py::object level) const {
  py::setattr(self_, log_state().level_name, level);
  tool_logger().attr("setLevel")(level);
  py::object console = stream_handler();
  if (!console.is_none()) {
    bool on = is_set(debug_switches().log_to_console);
    console.attr("setLevel")(on ? level : py::object(py::int_(kConsoleOffLevel)));
  }
}

bool LogFacade::enabled(int level) const {
  py::int_ number(level);
  if (below(number, this->level())) return false;
  py::object logger = tool_logger();
  if (!truthy(logger.attr("isEnabledFor")(number))) return false;
  for (py::handle handler : logger.attr("handlers")) {
    if (!below(number, handler.attr("level"))) return true;
  }
  return false;
}

void LogFacade::log(py::handle level, py::handle message, py::object data,
                    bool with_traceback) const {
  if (below(level, this->level())) return;
  if (data.is_none() || !truthy(data)) data = py::dict();
  if (with_traceback) {
    std::string text = utf8_text(borrow(log_state().format_exc_function)());
    for (char& c : text) {
      if (c == '"') c = '\'';
    }
    data[py::str("traceback")] =
        text_of_utf8(support::display_names::registry().shorten_path(text));
  }
  py::object ascii = message.attr("encode")("ascii", "ignore").attr("decode")();
  py::dict extra;
  extra["data"] = data;
  tool_logger().attr("log")(level, ascii, py::arg("extra") = extra);
}

void LogFacade::msg(py::handle message, py::object data, bool print_stderr) const {
  if (print_stderr) {
    support::runtime_utils::print_stderr(utf8_printable(py::str(message)));
  } else {
    // Standard output is the program's: the engine's messages go to standard error.
    borrow(log_state().print_function)(message, py::arg("file") = sys_attr("stderr"));
  }
  log(level_member(static_cast<int>(Level::Msg)), message, std::move(data), false);
}

void LogFacade::flush(bool) const {
  py::object console = stream_handler();
  if (!console.is_none()) console.attr("flush")();
}

// ---- ChildLogger

py::object facade_parent(py::object parent) {
  if (!py::isinstance(parent, log_state().facade_class)) {
    raise_error(PyExc_TypeError, "parent must be a LogFacade, not " +
                                     utf8_text(py::type::of(parent).attr("__name__")));
  }
  return parent;
}

FacadeChild::FacadeChild(py::object name, py::object parent)
    : name(std::move(name)), parent(facade_parent(std::move(parent))) {}

py::object FacadeChild::prefixed(py::handle message) const {
  return py::str("(") + py::str(name) + py::str(") ") + py::str(message);
}

void FacadeChild::log(Level level, py::handle message, py::object data,
                      bool with_traceback) const {
  LogFacade(parent).log(level_member(static_cast<int>(level)), prefixed(message),
                        std::move(data), with_traceback);
}

// ---- The functions of log.h

bool log_enabled(Level level) {
  return log_state().facade_object &&
         LogFacade(log_state().facade_object).enabled(static_cast<int>(level));
}

void log(Level level, std::string_view message, py::object data, bool with_traceback) {
  if (!log_state().facade_object) return;
  // A caller in the middle of its own error handling may still have an error set: it is kept
  // aside while the record is written and set again afterwards.
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  try {
    if (log_enabled(level)) {
      LogFacade(log_state().facade_object)
          .log(level_member(static_cast<int>(level)), text_of_utf8(message), std::move(data),
               with_traceback);
    }
  } catch (...) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
    throw;
  }
  if (type) PyErr_Restore(type, value, trace);
}

void msg(std::string_view message, py::object data, bool print_stderr) {
  if (!log_state().facade_object) {
    if (print_stderr) support::runtime_utils::print_stderr(message);
    return;
  }
  LogFacade(log_state().facade_object).msg(text_of_utf8(message), std::move(data), print_stderr);
}

void flush(bool blocking) {
  if (log_state().facade_object) LogFacade(log_state().facade_object).flush(blocking);
}

py::handle logger() { return log_state().facade_object; }

void apply_switches_to_logger() {
  if (!log_state().facade_object) return;
  LogFacade facade(log_state().facade_object);
  if (auto path = debug_switches().dev.log_file; is_set(path)) {
    facade.add_file_handler(*path, true);
  }
  facade.set_level(
      level_member(static_cast<int>(debug_switches().debug_log ? Level::Debug : Level::Info)));
}

}  // namespace vessik::diagnostics
