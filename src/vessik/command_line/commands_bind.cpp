// The Python classes of the command line and the module's initialisation; the logic is in
// commands.cpp.
#include <memory>
#include <string>

#include "vessik/command_line/commands.h"
#include "vessik/debugger/backend.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::command_line::commands {

namespace {

using detail::state;

// A null pointer means that the kind lacks the text; borrow is used because the singletons passed
// as `otherwise` are not owned here.
py::object text_or(const char* text, py::handle otherwise) {
  return text ? py::object(py::str(text)) : borrow(otherwise);
}

// The class-level description of a kind of command, as the help listing reads it.
void set_info(py::handle cls, const CommandInfo& info) {
  // CommandBase, whose info holds null pointers, shows NotImplemented for its name and help, and
  // None for alias and usage, which a real command may lack as well.
  cls.attr("name") = text_or(info.name, Py_NotImplemented);
  cls.attr("alias") = text_or(info.alias, Py_None);
  cls.attr("help") = text_or(info.help, Py_NotImplemented);
  // 0 stays the number 0 and means no positional words; None means any number.
  cls.attr("arg_count") = info.arg_count ? py::object(py::int_(*info.arg_count)) : py::none();
  py::list flags;
  for (std::string_view flag : info.allowed_flags) flags.append(py::str(flag.data(), flag.size()));
  cls.attr("allowed_flags") = flags;
  cls.attr("hidden") = py::bool_(info.hidden);
  cls.attr("usage") = text_or(info.usage, Py_None);
}

// Two commands are equal when they are of one class and have the same words.
py::object commands_equal(const CommandBase& self, py::handle other) {
  // self came from Python, so the cast finds the existing object, and its type is the real one,
  // even a subclass written in Python.
  py::handle own_type = py::type::of(py::cast(self));
  // NotImplemented lets Python ask the other operand; when neither side knows an answer, == falls
  // back to identity and gives False. The cast below is reached only for equal types.
  if (!own_type.is(py::type::of(other))) return borrow(Py_NotImplemented);
  return py::bool_(self.same_words(other.cast<const CommandBase&>()));
}

// Gives for example RunCommand(command_line=CommandLine(), argv=['app.py'], flags=[],
// args=['app.py']); a command made without a dispatcher shows None there.
py::str command_repr(py::handle self) {
  const auto& command = self.cast<const CommandBase&>();
  py::object command_line = py::cast(command.command_line());
  return py::str("{}(command_line={!r}, argv={!r}, flags={!r}, args={!r})")
      .format(py::type::of(self).attr("__qualname__"), command_line, list_of(command.argv()),
              list_of(command.flags()), list_of(command.args()));
}

// argv is taken as a plain handle and read by words_of, so any iterable will do and lone
// surrogates survive. None for command_line arrives as a null pointer, which same_words allows
// for.
template <typename Command, typename Cls>
void def_constructor(Cls& cls) {
  cls.def(py::init([](std::shared_ptr<CommandLine> command_line, py::handle argv) {
            return std::make_shared<Command>(std::move(command_line), words_of(argv));
          }),
          py::arg("command_line"), py::arg("argv"));
}

void bind_classes(py::module_& m) {
  using py::arg;
  // Wraps a message function so that its text passes through text_of and text_of_utf8; pybind11's
  // own std::string conversion refuses a str with lone surrogates.
  auto text = [](std::string (*make)(const std::string&)) {
    return [make](py::handle value) { return text_of_utf8(make(text_of(value))); };
  };

  // Has to be bound before the command classes below, because pybind11 requires a base class to be
  // registered first.
  py::class_<CommandBase, std::shared_ptr<CommandBase>> base(
      m, "CommandBase", "A command of the command line over the words after the command word.");
  def_constructor<CommandBase>(base);
  // argv, flags and args build a new list on each read, so changing the list in Python leaves the
  // command as it was. Defining __eq__ without __hash__ also makes commands unhashable.
  base.def_property_readonly("command_line", &CommandBase::command_line)
      .def_property_readonly("argv", [](const CommandBase& c) { return list_of(c.argv()); })
      .def_property_readonly("flags", [](const CommandBase& c) { return list_of(c.flags()); })
      .def_property_readonly("args", [](const CommandBase& c) { return list_of(c.args()); })
      .def("check_arg_count", &CommandBase::check_arg_count)
      .def("check_flags", &CommandBase::check_flags)
      .def("validate", &CommandBase::validate)
      .def("handle_help_flag", &CommandBase::handle_help_flag)
      .def("execute", &CommandBase::execute)
      .def("__eq__", &commands_equal)
      .def("__repr__", &command_repr)
      .def_static("arg_count_message",
                  [](std::size_t count) { return text_of_utf8(CommandBase::arg_count_message(count)); },
                  arg("count"))
      .def_static("unexpected_flag_message", text(&CommandBase::unexpected_flag_message),
                  arg("value"));
  set_info(base, CommandBase::base_info());
  // Recorded for init, which on a second initialisation restores the recorded classes instead of
  // binding them again; a class added here needs the same call.
  record_bound_class(base);

  py::class_<HelpCommand, CommandBase, std::shared_ptr<HelpCommand>> help(
      m, "HelpCommand", "help, -h: the product version and the list of commands.");
  def_constructor<HelpCommand>(help);
  // The base's binding already reaches this override through the virtual call; the definition here
  // gives the class an `execute` attribute of its own.
  help.def("execute", &HelpCommand::execute);
  // Without this call the class would inherit the base's values, such as NotImplemented for its
  // name.
  set_info(help, HelpCommand::kind_info());
  help.attr("INFO_TITLE") = py::str(HelpCommand::kInfoTitle);
  help.attr("COMMANDS_TITLE") = py::str(HelpCommand::kCommandsTitle);
  record_bound_class(help);

  py::class_<RunCommand, CommandBase, std::shared_ptr<RunCommand>> run(
      m, "RunCommand",
      "run [-m] [-u] <file.py | module | script> [arguments]: runs the program under the "
      "engine.");
  def_constructor<RunCommand>(run);
  run.def("check_file", &RunCommand::check_file)
      .def("check_module", &RunCommand::check_module)
      .def("validate", &RunCommand::validate)
      .def("execute", &RunCommand::execute)
      .def_static("target_missing_message",
                  [] { return text_of_utf8(RunCommand::target_missing_message()); })
      .def_static("file_missing_message", text(&RunCommand::file_missing_message), arg("value"))
      .def_static("module_missing_message", text(&RunCommand::module_missing_message),
                  arg("value"));
  set_info(run, RunCommand::kind_info());
  record_bound_class(run);

  py::class_<PydevProxyCommand, CommandBase, std::shared_ptr<PydevProxyCommand>> proxy(
      m, "PydevProxyCommand",
      "pydev_proxy <launcher> <debugger options> --file <program> [arguments]: runs "
      "`tovarin run` under the IDE's debugger backend.");
  def_constructor<PydevProxyCommand>(proxy);
  proxy.def("execute", &PydevProxyCommand::execute)
      .def_static("file_flag_missing_message",
                  [] { return text_of_utf8(PydevProxyCommand::file_flag_missing_message()); });
  set_info(proxy, PydevProxyCommand::kind_info());
  record_bound_class(proxy);

  // The command constructors above already take a CommandLine; that works because pybind11 looks
  // the type up when a constructor is called, not when it is defined.
  py::class_<CommandLine, std::shared_ptr<CommandLine>> dispatcher(
      m, "CommandLine", "Runs the command named by the first argument after the program name.");
  dispatcher.def(py::init<>())
      .def("execute", [](CommandLine& self, py::handle argv) { self.execute(words_of(argv)); },
           arg("argv"))
      .def("__eq__",
           [](py::handle self, py::handle other) -> py::object {
             // A dispatcher holds no data, so two of exactly the same class are equal; a subclass
             // and its base are not.
             if (!py::type::of(self).is(py::type::of(other))) return borrow(Py_NotImplemented);
             return py::bool_(true);
           })
      .def("__repr__", [](py::handle self) {
        return py::str("{}()").format(py::type::of(self).attr("__qualname__"));
      })
      .def_static("usage_message", text(&CommandLine::usage_message), arg("program"))
      .def_static("invalid_command_message", text(&CommandLine::invalid_command_message),
                  arg("command"));
  // A view for Python only: CommandLine::execute goes by command_kinds, so changing this list does
  // not change what can be run. A new command has to be added in both places, in the same order.
  py::list commands;
  commands.append(help);
  commands.append(run);
  commands.append(proxy);
  dispatcher.attr("commands") = commands;
  record_bound_class(dispatcher);
}

}  // namespace

// The State is filled before the classes are put into the module, because their methods call print
// and path_type without a null check. A second call resolves the objects again and overwrites the
// handles.
void init(py::module_& m) {
  state().path_type = keep_import("pathlib", "Path");
  state().os = keep(py::module_::import("os"));
  state().sys = keep(py::module_::import("sys"));
  state().print = keep_import("builtins", "print");
  state().version = keep_import("tovarin.__version__", "version");
  // A second initialisation puts the classes bound the first time into the new module.
  if (!restore_bound_classes(m)) bind_classes(m);
  // The name under which the engine's public surface lists the run command as well.
  m.attr("ModuleRunCommand") = m.attr("RunCommand");
  // Runs on each initialisation, whether the classes above were bound or restored.
  debugger::backend::build_trace_patch_classes(m);
  m.def("patch_pydevd_trace", &debugger::backend::patch_trace_setup,
        "Makes the debugger backend's PyDB.set_trace_for_frame_and_parents swallow a "
        "RuntimeError; nothing when the backend cannot be imported.");
  // Does not return when the command ends the process, as for an unknown command word or words
  // that fail validation.
  m.def(
      "shell_start", [](py::object argv) { shell_start(argv); }, py::arg("argv"),
      "The command line's entry: runs the command that argv[1] names.");
}

}  // namespace vessik::command_line::commands
