// The Python classes of the launcher and the module's initialisation; the logic is in
// launcher.cpp.
#include <memory>
#include <optional>

#include "vessik/command_line/launcher.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::command_line::launcher {

namespace {

using detail::state;

// The run command given to a runner made from Python: a RunCommand, or none. (The command
// classes are bound after this module, so the signature names no C++ type.)
std::shared_ptr<commands::RunCommand> run_command(const py::object& command) {
  if (command.is_none()) return nullptr;
  if (!py::isinstance<commands::RunCommand>(command)) {
    raise_error(PyExc_TypeError,
                "expected a RunCommand or None, not " + type_name(py::type::of(command)));
  }
  return command.cast<std::shared_ptr<commands::RunCommand>>();
}

// A ChildProcess made from Python: a subclass's own spawn replaces the C++ one.
class ChildProcessFromPython : public ChildProcess {
 public:
  using ChildProcess::ChildProcess;
  py::object spawn() override { PYBIND11_OVERRIDE(py::object, ChildProcess, spawn, ); }
};

void bind_classes(py::module_& m) {
  py::class_<ChildProcess, ChildProcessFromPython, std::shared_ptr<ChildProcess>> child(
      m, "ChildProcess",
      "Runs the program in child interpreters, one after the other while the engine in a child "
      "asks for a full reload, and passes the signals it receives on to it.");
  child.def(py::init([](const py::object& command) {
              return std::make_shared<ChildProcessFromPython>(run_command(command));
            }),
            py::arg("command"))
      .def_property_readonly("command",
                             [](const ChildProcess& self) -> py::object {
                               if (!self.command()) return py::none();
                               return py::cast(self.command());
                             })
      .def_property("reload_channel", &ChildProcess::reload_channel,
                    &ChildProcess::set_reload_channel)
      .def("spawn", &ChildProcess::spawn)
      .def("run_child", &ChildProcess::run_child);
  record_bound_class(child);

  py::class_<ProgramRunner, ChildProcess, std::shared_ptr<ProgramRunner>> runner(
      m, "ProgramRunner",
      "Turns the run command's words into the run target and runs it, in this process or in a "
      "child interpreter.");
  runner.def(py::init([](const py::object& command) {
                return std::make_shared<ProgramRunner>(run_command(command));
              }),
              py::arg("command"))
      .def_property("target", &ProgramRunner::target, &ProgramRunner::set_target)
      .def("process", &ProgramRunner::process)
      .def("prepare", &ProgramRunner::prepare)
      .def("find_module_target", &ProgramRunner::find_module_target, py::arg("argv"),
           py::arg("module_name"))
      .def("find_file_target", &ProgramRunner::find_file_target, py::arg("argv"),
           py::arg("name"))
      .def("spawn", &ProgramRunner::spawn)
      .def("start", &ProgramRunner::start);
  record_bound_class(runner);

  py::class_<LaunchSession, std::shared_ptr<LaunchSession>> session(
      m, "LaunchSession", "Runs a run target under a new reload core in this process.");
  session.def(py::init<py::object>(), py::arg("target"))
      .def_property_readonly("target", &LaunchSession::target)
      .def_property_readonly("core", &LaunchSession::core)
      .def("start", &LaunchSession::start);
  record_bound_class(session);
}

}  // namespace

void init(py::module_& m) {
  state().path_type = keep_import("pathlib", "Path");
  state().os = keep(py::module_::import("os"));
  state().sys = keep(py::module_::import("sys"));
  state().io = keep(py::module_::import("io"));
  state().signal = keep(py::module_::import("signal"));
  // A second initialisation puts the classes bound the first time into the new module.
  if (!restore_bound_classes(m)) bind_classes(m);
}

}  // namespace vessik::command_line::launcher
