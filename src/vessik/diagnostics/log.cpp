#include "vessik/diagnostics/log.h"

#include <vector>

#include "vessik/base/debug_switches.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/support/display_names.h"
#include "vessik/support/enums.h"
#include "vessik/base/platform.h"
#include "vessik/support/signals.h"
#include "vessik/support/stderr_filter.h"

namespace vessik::diagnostics {

using base::debug_switches;
using base::is_set;

namespace {

// The module's Python objects, resolved when it initialises (kept for the life of the process).
struct State {
  py::handle logging_module;
  py::handle time_function;
  py::handle pformat_function;  // imported on first use
  py::handle format_exc_function;
  py::handle print_function;
  py::handle normcase_function;
  py::handle formatter_class;
  py::handle tool_logger_class;
  py::handle facade_class;
  py::handle child_logger_class;
  py::handle facade_object;
};
State state;


py::object level_member(int level) {
  return py::reinterpret_borrow<py::object>(support::enums::log_level())(level);
}

bool below(py::handle level, py::handle threshold) {
  int result = PyObject_RichCompareBool(level.ptr(), threshold.ptr(), Py_LT);
  if (result < 0) throw py::error_already_set();
  return result != 0;
}

// ---- LogFormatter

py::object format_message(py::object self, py::object record) {
  double elapsed = py::reinterpret_borrow<py::object>(state.time_function)().cast<double>() -
                   self.attr("start_time").cast<double>();
  py::object base = super_of(state.formatter_class, self).attr("formatMessage")(record);
  py::object text = py::str("[{}]:({:.4f}){}").format(record.attr("levelname"), elapsed, base);
  if (has_attr(record, "data")) {
    // pprint is imported by the first record that a handler formats.
    if (!state.pformat_function) state.pformat_function = keep_import("pprint", "pformat");
    text = text + py::str("\n") +
           py::reinterpret_borrow<py::object>(state.pformat_function)(record.attr("data"));
  }
  return text;
}

// ---- ToolLogger

// The facade's operations are C++ and leave no frames, so the caller is the first frame outside
// the logging package's own source file: the code that called the facade (or the logger).
py::object find_caller(py::object, py::object stack_info, py::args, py::kwargs) {
  py::object srcfile = state.logging_module.attr("_srcfile");
  PyFrameObject* top = PyEval_GetFrame();
  py::object frame = top ? py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(top))
                         : py::none();
  while (!frame.is_none()) {
    py::object code = frame.attr("f_code");
    py::object filename = code.attr("co_filename");
    if (!srcfile.is_none() &&
        py::reinterpret_borrow<py::object>(state.normcase_function)(filename).equal(srcfile)) {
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

py::object new_formatter() { return py::reinterpret_borrow<py::object>(state.formatter_class)(); }

void add_file_handler(py::handle facade, const std::string& path) {
  py::object handler = state.logging_module.attr("FileHandler")(text_of_utf8(path),
                                                          py::arg("delay") = false);
  handler.attr("setFormatter")(new_formatter());
  facade.attr("tool_logger").attr("addHandler")(handler);
}

void facade_init(py::object self) {
  self.attr("stream_handler") = py::none();
  self.attr("level") = level_member(static_cast<int>(Level::Debug));
  py::list signals;
  for (int number : base::signals()) signals.append(number);
  support::runtime_utils::register_signal_handler(self.attr("on_signal"), signals, 10);
  py::object tool_logger = py::reinterpret_borrow<py::object>(state.tool_logger_class)();
  tool_logger.attr("propagate") = false;
  self.attr("tool_logger") = tool_logger;
  state.logging_module.attr("addLevelName")(static_cast<int>(Level::Msg), "MSG");
  py::object console = state.logging_module.attr("StreamHandler")();
  console.attr("setFormatter")(new_formatter());
  tool_logger.attr("addHandler")(console);
  self.attr("stream_handler") = console;
  if (auto path = debug_switches().dev.log_file; is_set(path)) add_file_handler(self, *path);
  self.attr("set_level")(
      level_member(static_cast<int>(debug_switches().debug_log ? Level::Debug : Level::Info)));
}

void facade_set_level(py::object self, py::object level) {
  self.attr("level") = level;
  self.attr("tool_logger").attr("setLevel")(level);
  py::object console = self.attr("stream_handler");
  if (!console.is_none()) {
    bool on = is_set(debug_switches().log_to_console);
    console.attr("setLevel")(on ? level : py::object(py::int_(kConsoleOffLevel)));
  }
}

void facade_log(py::handle self, py::handle level, py::handle message, py::object data,
                bool with_traceback) {
  if (below(level, self.attr("level"))) return;
  if (data.is_none() || !truthy(data)) data = py::dict();
  if (with_traceback) {
    std::string text = utf8_text(py::reinterpret_borrow<py::object>(state.format_exc_function)());
    for (char& c : text) {
      if (c == '"') c = '\'';
    }
    data[py::str("traceback")] = text_of_utf8(support::display_names::registry().shorten_path(text));
  }
  py::object ascii = message.attr("encode")("ascii", "ignore").attr("decode")();
  py::dict extra;
  extra["data"] = data;
  self.attr("tool_logger").attr("log")(level, ascii, py::arg("extra") = extra);
}

void facade_msg(py::handle self, py::handle message, py::object data, bool print_stderr) {
  if (print_stderr) {
    support::runtime_utils::print_stderr(utf8_printable(py::str(message)));
  } else {
    // Standard output is the program's: the engine's messages go to standard error.
    py::reinterpret_borrow<py::object>(state.print_function)(
        message, py::arg("file") = sys_attr("stderr"));
  }
  facade_log(self, level_member(static_cast<int>(Level::Msg)), message, std::move(data), false);
}

void facade_flush(py::object self, bool) {
  // Both handlers write and flush synchronously: everything logged so far has reached its stream
  // once this returns, blocking or not.
  py::object console = self.attr("stream_handler");
  if (!console.is_none()) console.attr("flush")();
}

void build_facade(py::module_& m) {
  auto logged = [](int level) {
    return [level](py::object self, py::object message, py::object data) {
      facade_log(self, level_member(level), message, std::move(data), false);
    };
  };
  auto logged_with_traceback = [](int level) {
    return [level](py::object self, py::object message, py::object data, bool with_traceback) {
      facade_log(self, level_member(level), message, std::move(data), with_traceback);
    };
  };
  const int debug = static_cast<int>(Level::Debug);
  const int info = static_cast<int>(Level::Info);
  const int warning = static_cast<int>(Level::Warning);
  const int error = static_cast<int>(Level::Error);
  const int critical = static_cast<int>(Level::Critical);
  state.facade_class =
      PyClass(m, "LogFacade")
          .doc("The engine's one logging facade: every subsystem logs through `logger`.")
          .method("__init__", &facade_init)
          .method("debug", logged(debug), py::arg("message"), py::arg("data") = py::none())
          .method("info", logged(info), py::arg("message"), py::arg("data") = py::none())
          .method(
              "msg",
              [](py::object self, py::object message, py::object data, bool print_stderr) {
                facade_msg(self, message, std::move(data), print_stderr);
              },
              py::arg("message"), py::arg("data") = py::none(), py::arg("print_stderr") = false)
          .method("warning", logged_with_traceback(warning), py::arg("message"),
                  py::arg("data") = py::none(), py::arg("with_traceback") = false)
          .method("error", logged_with_traceback(error), py::arg("message"),
                  py::arg("data") = py::none(), py::arg("with_traceback") = false)
          .method("critical", logged_with_traceback(critical), py::arg("message"),
                  py::arg("data") = py::none(), py::arg("with_traceback") = false)
          .method(
              "log",
              [](py::object self, py::object level, py::object message, py::object data,
                 bool with_traceback) {
                facade_log(self, level, message, std::move(data), with_traceback);
              },
              py::arg("level"), py::arg("message"), py::arg("data") = py::none(),
              py::arg("with_traceback") = false)
          .method("set_level", &facade_set_level, py::arg("level"))
          .method(
              "child",
              [](py::object self, py::object name) {
                return py::reinterpret_borrow<py::object>(state.child_logger_class)(name, self);
              },
              py::arg("name"))
          .method("flush", &facade_flush, py::arg("blocking") = false)
          .method("on_exit",
                  [](py::object self) {
                    self.attr("flush")(true);
                    self.attr("stop")();
                  })
          .method(
              "on_signal",
              [](py::object self, py::object, py::object) { self.attr("on_exit")(); },
              py::arg("signum"), py::arg("frame"))
          .method("stop", [](py::object) {})
          .build()
          .release();
}

// ---- ChildLogger

py::object prefixed(py::handle self, py::handle message) {
  return py::str("(") + py::str(self.attr("name")) + py::str(") ") + py::str(message);
}

void build_child_logger(py::module_& m) {
  auto method = [&m](const char* name, auto&& f, auto... extra) {
    return py::cpp_function(std::forward<decltype(f)>(f), py::name(name), py::is_method(m),
                            extra...);
  };
  auto forward = [](const char* operation) {
    return [operation](py::object self, py::object message, py::object data) {
      self.attr("parent").attr(operation)(prefixed(self, message), data);
    };
  };
  auto forward_with_traceback = [](const char* operation) {
    return [operation](py::object self, py::object message, py::object data,
                       py::object with_traceback) {
      self.attr("parent").attr(operation)(prefixed(self, message), data, with_traceback);
    };
  };
  py::dict ns;
  ns["__doc__"] = py::str("Logs through its parent facade with \"(\" + name + \") \" in front.");
  ns["debug"] = method("debug", forward("debug"), py::arg("message"), py::arg("data") = py::none());
  ns["info"] = method("info", forward("info"), py::arg("message"), py::arg("data") = py::none());
  ns["warning"] = method("warning", forward_with_traceback("warning"), py::arg("message"),
                         py::arg("data") = py::none(), py::arg("with_traceback") = false);
  ns["error"] = method("error", forward_with_traceback("error"), py::arg("message"),
                       py::arg("data") = py::none(), py::arg("with_traceback") = false);
  ns["prefixed"] = method(
      "prefixed", [](py::object self, py::object message) { return prefixed(self, message); },
      py::arg("message"));
  py::list fields;
  fields.append(py::make_tuple("name", py::type::of(py::str())));
  fields.append(py::make_tuple("parent", state.facade_class));
  state.child_logger_class = make_dataclass(m, "ChildLogger", fields, ns).release();
}

}  // namespace

bool log_enabled(Level level) {
  if (!state.facade_object) return false;
  py::int_ number(static_cast<int>(level));
  if (below(number, state.facade_object.attr("level"))) return false;
  py::object tool_logger = state.facade_object.attr("tool_logger");
  if (!truthy(tool_logger.attr("isEnabledFor")(number))) return false;
  for (py::handle handler : tool_logger.attr("handlers")) {
    if (!below(number, handler.attr("level"))) return true;
  }
  return false;
}

void log(Level level, std::string_view message, py::object data, bool with_traceback) {
  if (!state.facade_object) return;
  // A caller in the middle of its own error handling may still have an error set: it is kept
  // aside while the record is written and set again afterwards.
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  try {
    if (log_enabled(level)) {
      facade_log(state.facade_object, level_member(static_cast<int>(level)), text_of_utf8(message),
                 std::move(data), with_traceback);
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
  if (!state.facade_object) {
    if (print_stderr) support::runtime_utils::print_stderr(message);
    return;
  }
  facade_msg(state.facade_object, text_of_utf8(message), std::move(data), print_stderr);
}

void flush(bool blocking) {
  if (state.facade_object) state.facade_object.attr("flush")(blocking);
}

py::handle logger() { return state.facade_object; }

void apply_switches_to_logger() {
  if (!state.facade_object) return;
  if (auto path = debug_switches().dev.log_file; is_set(path)) {
    py::object wanted = py::module_::import("os.path").attr("abspath")(text_of_utf8(*path));
    bool present = false;
    for (py::handle handler : state.facade_object.attr("tool_logger").attr("handlers")) {
      present = present || attr_or_none(handler, "baseFilename").equal(wanted);
    }
    if (!present) add_file_handler(state.facade_object, *path);
  }
  state.facade_object.attr("set_level")(
      level_member(static_cast<int>(debug_switches().debug_log ? Level::Debug : Level::Info)));
}

void init_log(py::module_& m) {
  state.logging_module = keep(py::module_::import("logging"));
  state.time_function = keep_import("time", "time");
  state.format_exc_function = keep_import("traceback", "format_exc");
  state.print_function = keep_import("builtins", "print");
  state.normcase_function = keep_import("os.path", "normcase");

  // start_time is taken once, as the class is made while the engine loads; every formatter
  // shares it.
  state.formatter_class =
      PyClass(m, "LogFormatter", py::make_tuple(state.logging_module.attr("Formatter")))
          .doc("Writes a record as its level, the seconds since start-up and the message, with "
               "the record's data pretty-printed below.")
          .attr("start_time", py::reinterpret_borrow<py::object>(state.time_function)())
          .method("formatMessage", &format_message, py::arg("record"))
          .build()
          .release();

  state.tool_logger_class =
      PyClass(m, "ToolLogger", py::make_tuple(state.logging_module.attr("Logger")))
          .doc("The logger named \"tovarin\" that carries the facade's records to its handlers.")
          .method("__init__",
                  [](py::object self) {
                    super_of(state.tool_logger_class, self).attr("__init__")("tovarin");
                  })
          .method("findCaller", &find_caller, py::arg("stack_info") = false)
          .build()
          .release();

  build_facade(m);
  build_child_logger(m);

  state.facade_object = keep(py::reinterpret_borrow<py::object>(state.facade_class)());
  m.attr("logger") = state.facade_object;
  base::log_sink::install_log_sink({&log_enabled, &log, nullptr});
}

}  // namespace vessik::diagnostics
