// The Python classes of the log (LogFormatter, ToolLogger, LogFacade, ChildLogger) and the
// module's initialisation; their logic is in log.cpp.
#include "vessik/diagnostics/log_facade.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::diagnostics {

namespace {

using detail::log_state;

void build_logging_classes(py::module_& m) {
  // start_time is taken once, as the class is made while the engine loads; every formatter
  // shares it.
  log_state().formatter_class =
      PyClass(m, "LogFormatter", py::make_tuple(log_state().logging_module.attr("Formatter")))
          .doc(
              "Writes a record as its level, the seconds since start-up and the message, with "
              "the record's data pretty-printed below.")
          .attr("start_time", borrow(log_state().time_function)())
          .method("formatMessage", &format_message, py::arg("record"))
          .build()
          .release();

  log_state().tool_logger_class =
      PyClass(m, "ToolLogger", py::make_tuple(log_state().logging_module.attr("Logger")))
          .doc("The logger named \"tovarin\" that carries the facade's records to its handlers.")
          .method("__init__",
                  [](py::object self) {
                    super_of(log_state().tool_logger_class, self).attr("__init__")("tovarin");
                  })
          .method(
              "findCaller",
              [](py::object, py::object stack_info, py::args, py::kwargs) {
                return find_caller(stack_info);
              },
              py::arg("stack_info") = false)
          .build()
          .release();
}

void build_facade(py::module_& m) {
  auto logged = [](Level level) {
    return [level](py::handle self, py::object message, py::object data) {
      LogFacade(self).log(level_member(static_cast<int>(level)), message, std::move(data), false);
    };
  };
  auto logged_with_traceback = [](Level level) {
    return [level](py::handle self, py::object message, py::object data, bool with_traceback) {
      LogFacade(self).log(level_member(static_cast<int>(level)), message, std::move(data),
                          with_traceback);
    };
  };
  log_state().facade_class =
      PyClass(m, "LogFacade")
          .doc("The engine's one logging facade: every subsystem logs through `logger`.")
          .method("__init__", [](py::handle self) { LogFacade::init(self); })
          .method("debug", logged(Level::Debug), py::arg("message"), py::arg("data") = py::none())
          .method("info", logged(Level::Info), py::arg("message"), py::arg("data") = py::none())
          .method(
              "msg",
              [](py::handle self, py::object message, py::object data, bool print_stderr) {
                LogFacade(self).msg(message, std::move(data), print_stderr);
              },
              py::arg("message"), py::arg("data") = py::none(), py::arg("print_stderr") = false)
          .method("warning", logged_with_traceback(Level::Warning), py::arg("message"),
                  py::arg("data") = py::none(), py::arg("with_traceback") = false)
          .method("error", logged_with_traceback(Level::Error), py::arg("message"),
                  py::arg("data") = py::none(), py::arg("with_traceback") = false)
          .method("critical", logged_with_traceback(Level::Critical), py::arg("message"),
                  py::arg("data") = py::none(), py::arg("with_traceback") = false)
          .method(
              "log",
              [](py::handle self, py::object level, py::object message, py::object data,
                 bool with_traceback) {
                LogFacade(self).log(level, message, std::move(data), with_traceback);
              },
              py::arg("level"), py::arg("message"), py::arg("data") = py::none(),
              py::arg("with_traceback") = false)
          .method(
              "set_level",
              [](py::handle self, py::object level) { LogFacade(self).set_level(level); },
              py::arg("level"))
          .method(
              "child", [](py::object self, py::object name) { return FacadeChild(name, self); },
              py::arg("name"))
          .method(
              "flush", [](py::handle self, bool blocking) { LogFacade(self).flush(blocking); },
              py::arg("blocking") = false)
          // on_exit and on_signal go through the instance's operations, as calls from Python do.
          .method("on_exit",
                  [](py::object self) {
                    self.attr("flush")(true);
                    self.attr("stop")();
                  })
          .method(
              "on_signal", [](py::object self, py::object, py::object) { self.attr("on_exit")(); },
              py::arg("signum"), py::arg("frame"))
          .method("stop", [](py::handle) {})
          .build()
          .release();
}

void bind_child(py::module_& m) {
  auto forward = [](Level level) {
    return [level](const FacadeChild& self, py::object message, py::object data) {
      self.log(level, message, std::move(data), false);
    };
  };
  auto forward_with_traceback = [](Level level) {
    return [level](const FacadeChild& self, py::object message, py::object data,
                   bool with_traceback) {
      self.log(level, message, std::move(data), with_traceback);
    };
  };
  py::class_<FacadeChild>(m, "ChildLogger",
                          "Logs through its parent facade with \"(\" + name + \") \" in front.")
      .def(py::init<py::object, py::object>(), py::arg("name"), py::arg("parent"))
      .def_readwrite("name", &FacadeChild::name)
      .def_property(
          "parent", [](const FacadeChild& self) { return self.parent; },
          [](FacadeChild& self, py::object parent) { self.parent = facade_parent(parent); })
      .def("debug", forward(Level::Debug), py::arg("message"), py::arg("data") = py::none())
      .def("info", forward(Level::Info), py::arg("message"), py::arg("data") = py::none())
      .def("warning", forward_with_traceback(Level::Warning), py::arg("message"),
           py::arg("data") = py::none(), py::arg("with_traceback") = false)
      .def("error", forward_with_traceback(Level::Error), py::arg("message"),
           py::arg("data") = py::none(), py::arg("with_traceback") = false)
      .def("prefixed", &FacadeChild::prefixed, py::arg("message"))
      .def("__eq__",
           [](const FacadeChild& self, py::handle other) -> py::object {
             if (!py::isinstance<FacadeChild>(other)) return borrow(Py_NotImplemented);
             const auto& that = other.cast<const FacadeChild&>();
             return py::bool_(self.name.equal(that.name) && self.parent.equal(that.parent));
           })
      .def("__repr__", [](const FacadeChild& self) {
        return py::str("ChildLogger(name={!r}, parent={!r})").format(self.name, self.parent);
      });
}

}  // namespace

void init_log(py::module_& m) {
  if (log_state().facade_object) {
    // A second initialisation of the engine: the classes and the facade of the first.
    m.attr("LogFormatter") = log_state().formatter_class;
    m.attr("ToolLogger") = log_state().tool_logger_class;
    m.attr("LogFacade") = log_state().facade_class;
    already_bound<FacadeChild>(m, "ChildLogger");
    m.attr("logger") = log_state().facade_object;
    return;
  }
  log_state().logging_module = keep(py::module_::import("logging"));
  log_state().time_function = keep_import("time", "time");
  log_state().format_exc_function = keep_import("traceback", "format_exc");
  log_state().print_function = keep_import("builtins", "print");
  log_state().normcase_function = keep_import("os.path", "normcase");

  build_logging_classes(m);
  auto interned = [](const char* text) {
    py::str name(text);
    PyUnicode_InternInPlace(&name.ptr());
    return keep(name);
  };
  log_state().stream_handler_name = interned("stream_handler");
  log_state().level_name = interned("level");
  log_state().tool_logger_name = interned("tool_logger");
  build_facade(m);
  bind_child(m);

  log_state().facade_object = keep(borrow(log_state().facade_class)());
  m.attr("logger") = log_state().facade_object;
  base::log_sink::install_log_sink({&log_enabled, &log, nullptr});
}

}  // namespace vessik::diagnostics
