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
  log_state.formatter_class =
      PyClass(m, "LogFormatter", py::make_tuple(log_state.logging_module.attr("Formatter")))
          .doc("Writes a record as its level, the seconds since start-up and the message, with "
               "the record's data pretty-printed below.")
          .attr("start_time", borrow(log_state.time_function)())
          .method("formatMessage", &format_message, py::arg("record"))
          .build()
          .release();

  log_state.tool_logger_class =
      PyClass(m, "ToolLogger", py::make_tuple(log_state.logging_module.attr("Logger")))
          .doc("The logger named \"tovarin\" that carries the facade's records to its handlers.")
          .method("__init__",
                  [](py::object self) {
                    super_of(log_state.tool_logger_class, self).attr("__init__")("tovarin");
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

void bind_facade(py::module_& m) {
  using Facade = std::shared_ptr<LogFacade>;
  auto logged = [](Level level) {
    return [level](const LogFacade& self, py::object message, py::object data) {
      self.log(level_member(static_cast<int>(level)), message, std::move(data), false);
    };
  };
  auto logged_with_traceback = [](Level level) {
    return [level](const LogFacade& self, py::object message, py::object data,
                   bool with_traceback) {
      self.log(level_member(static_cast<int>(level)), message, std::move(data), with_traceback);
    };
  };
  py::class_<LogFacade, Facade>(
      m, "LogFacade", "The engine's one logging facade: every subsystem logs through `logger`.")
      .def(py::init(&LogFacade::create))
      .def_property_readonly("stream_handler", &LogFacade::stream_handler)
      .def_property_readonly("level", &LogFacade::level)
      .def_property_readonly("tool_logger", &LogFacade::tool_logger)
      .def("debug", logged(Level::Debug), py::arg("message"), py::arg("data") = py::none())
      .def("info", logged(Level::Info), py::arg("message"), py::arg("data") = py::none())
      .def("msg", &LogFacade::msg, py::arg("message"), py::arg("data") = py::none(),
           py::arg("print_stderr") = false)
      .def("warning", logged_with_traceback(Level::Warning), py::arg("message"),
           py::arg("data") = py::none(), py::arg("with_traceback") = false)
      .def("error", logged_with_traceback(Level::Error), py::arg("message"),
           py::arg("data") = py::none(), py::arg("with_traceback") = false)
      .def("critical", logged_with_traceback(Level::Critical), py::arg("message"),
           py::arg("data") = py::none(), py::arg("with_traceback") = false)
      .def("log", &LogFacade::log, py::arg("level"), py::arg("message"),
           py::arg("data") = py::none(), py::arg("with_traceback") = false)
      .def("set_level", &LogFacade::set_level, py::arg("level"))
      .def(
          "child",
          [](LogFacade& self, py::object name) {
            return FacadeChild(name, self.shared_from_this());
          },
          py::arg("name"))
      .def("flush", &LogFacade::flush, py::arg("blocking") = false)
      .def("on_exit", &LogFacade::on_exit)
      .def(
          "on_signal", [](const LogFacade& self, py::object, py::object) { self.on_exit(); },
          py::arg("signum"), py::arg("frame"))
      .def("stop", [](const LogFacade&) {});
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
      .def(py::init<py::object, std::shared_ptr<LogFacade>>(), py::arg("name"), py::arg("parent"))
      .def_readwrite("name", &FacadeChild::name)
      .def_readwrite("parent", &FacadeChild::parent)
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
             return py::bool_(self.parent == that.parent && self.name.equal(that.name));
           })
      .def("__repr__", [](const FacadeChild& self) {
        return py::str("ChildLogger(name={!r}, parent={!r})").format(self.name, self.parent);
      });
}

}  // namespace

void init_log(py::module_& m) {
  if (log_state.facade_object) {
    // A second initialisation of the engine: the classes and the facade of the first.
    m.attr("LogFormatter") = log_state.formatter_class;
    m.attr("ToolLogger") = log_state.tool_logger_class;
    already_bound<LogFacade>(m, "LogFacade");
    already_bound<FacadeChild>(m, "ChildLogger");
    m.attr("logger") = log_state.facade_object;
    return;
  }
  log_state.logging_module = keep(py::module_::import("logging"));
  log_state.time_function = keep_import("time", "time");
  log_state.format_exc_function = keep_import("traceback", "format_exc");
  log_state.print_function = keep_import("builtins", "print");
  log_state.normcase_function = keep_import("os.path", "normcase");

  build_logging_classes(m);
  bind_facade(m);
  bind_child(m);

  py::object facade = m.attr("LogFacade")();
  log_state.facade = &facade.cast<LogFacade&>();
  log_state.facade_object = keep(facade);
  m.attr("logger") = log_state.facade_object;
  base::log_sink::install_log_sink({&log_enabled, &log, nullptr});
}

}  // namespace vessik::diagnostics
