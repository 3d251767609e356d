#include "vessik/command_line/commands.h"

#include <string>
#include <string_view>

#include "vessik/base/product.h"
#include "vessik/command_line/launcher.h"
#include "vessik/command_line/run_targets.h"
#include "vessik/core/reload_core.h"
#include "vessik/debugger/backend.h"
#include "vessik/diagnostics/errors.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/support/colors.h"
#include "vessik/support/runtime_utils.h"
#include "vessik/support/stderr_filter.h"

namespace vessik::command_line::commands {

namespace {

namespace colors = support::colors;
namespace constants = base;
namespace errors = diagnostics::errors;
namespace runtime = support::runtime_utils;

constexpr colors::Rgb kTitleRgb{0, 225, 225};
// The help listing: "  version" and the command labels are padded to one width before they are
// coloured, so that they end in one column.
constexpr std::size_t kLabelWidth = 14;

struct State {
  py::handle path_type;  // pathlib.Path
  py::handle os;
  py::handle sys;
  py::handle print;
  py::handle version;    // tovarin.__version__.version
  py::handle command_base;
  py::handle help_command;
  py::handle run_command;
  py::handle pydev_proxy_command;
  py::handle command_line;
};
State state;

py::str quoted(std::string_view before, py::handle value, std::string_view after) {
  return text_of_utf8(std::string(before) + "\"" + text_of(value) + "\"" + std::string(after));
}

bool starts_with_dash(py::handle word) { return text_of(word).starts_with("-"); }

void print(py::handle value) { borrow(state.print)(value); }

[[noreturn]] void fail() { runtime::exit_with_code(1); }

// ---- CommandBase

// Every word that starts with "-" is a flag, wherever it stands.
void split_all(py::handle self) {
  py::list flags = self.attr("flags");
  py::list args = self.attr("args");
  for (py::handle word : self.attr("argv")) (starts_with_dash(word) ? flags : args).append(word);
}

// Flags only before the first positional word: what follows is the program's own.
void split_leading(py::handle self) {
  py::list flags = self.attr("flags");
  py::list args = self.attr("args");
  for (py::handle word : self.attr("argv")) {
    (args.empty() && starts_with_dash(word) ? flags : args).append(word);
  }
}

bool check_arg_count(py::handle self) {
  py::object count = self.attr("arg_count");
  if (count.is_none()) return true;
  if (py::len(self.attr("args")) == count.cast<std::size_t>()) return true;
  runtime::print_stderr(text_of(self.attr("arg_count_message")(count)));
  return false;
}

bool check_flags(py::handle self) {
  py::object allowed = self.attr("allowed_flags");
  bool ok = true;
  for (py::handle flag : self.attr("flags")) {
    if (allowed.contains(flag)) continue;
    runtime::print_stderr(text_of(self.attr("unexpected_flag_message")(flag)));
    ok = false;
  }
  return ok;
}

void validate(py::handle self) {
  bool count_ok = truthy(self.attr("check_arg_count")());
  bool flags_ok = truthy(self.attr("check_flags")());
  if (!count_ok || !flags_ok) fail();
}

std::string program_name(const py::list& argv);

bool handle_help_flag(py::handle self) {
  py::list argv(self.attr("argv"));
  if (argv.empty() || text_of(argv[0]) != "-h") return false;
  print(self.attr("help"));
  // A command with flags shows its usage line and a line on each flag after its help text.
  py::object usage = self.attr("usage");
  if (!usage.is_none()) {
    std::string text = text_of(usage);
    const std::string marker = "{program}";
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker)) {
      text.replace(at, marker.size(), program_name(py::list(state.sys.attr("argv"))));
    }
    print(text_of_utf8(text));
  }
  return true;
}

bool base_execute(py::handle cls, py::handle self) {
  return truthy(super_of(cls, self).attr("execute")());
}

// ---- HelpCommand

std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

bool help_execute(py::handle self) {
  if (!base_execute(state.help_command, self)) return false;
  // Coloured on a terminal only; the columns line up either way.
  py::object out = sys_attr("stdout");
  auto paint = [&](std::string_view value, colors::Rgb rgb) { return colors::paint(value, rgb, out); };
  print(text_of_utf8(paint(text_of(self.attr("INFO_TITLE")), kTitleRgb)));
  print(text_of_utf8(paint(padded("  version", kLabelWidth), constants::kBrandRgb) + " " +
                     text_of(state.version) + "\n"));
  print(text_of_utf8(paint(text_of(self.attr("COMMANDS_TITLE")), kTitleRgb)));
  for (py::handle command : self.attr("command_line").attr("commands")) {
    if (truthy(command.attr("hidden"))) continue;
    std::string label = "  " + text_of(command.attr("name"));
    py::object alias = command.attr("alias");
    if (!alias.is_none()) label += "/" + text_of(alias);
    print(text_of_utf8(paint(padded(label, kLabelWidth), constants::kBrandRgb) + " " +
                       text_of(command.attr("help"))));
  }
  return true;
}

// ---- RunCommand

bool check_file(py::handle self) {
  py::object word = py::list(self.attr("args"))[0];
  py::object path = borrow(state.path_type)(word);
  if (truthy(path.attr("exists")())) return true;
  // A bare name without ".py" is looked up on the executable search path later.
  std::string name = text_of(word);
  if (!name.ends_with(".py") && name.find('/') == std::string::npos) return true;
  runtime::print_stderr(text_of(self.attr("file_missing_message")(path)));
  return false;
}

bool check_module(py::handle self) {
  py::object word = py::list(self.attr("args"))[0];
  // As for `python -m`: modules are found from the working directory. Nothing is imported here:
  // the program's packages run under the engine, and never in a supervisor.
  run_targets::set_program_dir(borrow(state.os).attr("getcwd")());
  if (!run_targets::find_module_spec(text_of(word)).is_none()) return true;
  runtime::print_stderr(text_of(self.attr("module_missing_message")(word)));
  return false;
}

void run_validate(py::handle self) {
  super_of(state.run_command, self).attr("validate")();
  if (py::len(self.attr("args")) == 0) {
    runtime::print_stderr(text_of(self.attr("target_missing_message")()));
    fail();
  }
  py::object flags = self.attr("flags");
  bool found = flags.contains(py::str("-m")) ? truthy(self.attr("check_module")())
                                             : truthy(self.attr("check_file")());
  if (!found) fail();
}

bool run_execute(py::handle self) {
  if (!base_execute(state.run_command, self)) return false;
  py::object runner = borrow(launcher::program_runner_class())(py::arg("command") = self);
  runner.attr("process")();
  // The project configuration is read only now, once the target is known.
  bool supervise = truthy(core::reload_core::Core::reload_options().full_reload_on_desync);
  if (supervise && !runtime::is_tool_run()) {
    launcher::exit_like_child(runner.attr("run_child")().cast<int>());
  }
  runner.attr("start")();
  return true;
}

// ---- PydevProxyCommand

bool pydev_proxy_execute(py::handle self) {
  if (py::list(self.attr("flags")).contains(py::str("-u"))) launcher::make_unbuffered();
  // The words after the proxy's own flags: the IDE's launcher, the debugger's options, "--file"
  // and the program with its arguments.
  py::list words(self.attr("args"));
  std::size_t file_at = 0;
  while (file_at < words.size() && text_of(words[file_at]) != "--file") ++file_at;
  if (file_at == words.size()) {
    runtime::print_stderr(text_of(self.attr("file_flag_missing_message")()));
    fail();
  }
  bool as_module = false;
  for (std::size_t i = 0; i < file_at; ++i) {
    as_module = as_module || text_of(words[i]) == "--module";
  }
  py::list argv;
  argv.append(words[0]);
  argv.append("--module");
  for (std::size_t i = 1; i <= file_at; ++i) argv.append(words[i]);
  const auto package = constants::kPackageName;
  argv.append(py::str(package.data(), package.size()));
  argv.append("run");
  if (as_module) argv.append("-m");
  for (std::size_t i = file_at + 1; i < words.size(); ++i) argv.append(words[i]);
  state.sys.attr("argv") = argv;
  // The backend's pure-Python frame class (the engine's frame-exit hook patches it) and no
  // frozen-modules warning: both are read when pydevd is first imported.
  debugger::backend::prepare_launch_environment();
  debugger::backend::run_launched_backend();
  return true;
}

// ---- CommandLine

// How the user started the command line, for the usage line.
std::string program_name(const py::list& argv) {
  if (argv.empty()) return "tovarin";
  std::string name = text_of(borrow(state.os).attr("path").attr("basename")(argv[0]));
  return name == "__main__.py" || name.empty() ? "python -m tovarin" : name;
}

void command_line_execute(py::handle self, py::handle argv) {
  py::list words(borrow(argv));
  if (words.size() < 2) {
    runtime::print_stderr(text_of(self.attr("usage_message")(text_of_utf8(program_name(words)))));
    fail();
  }
  py::object word = words[1];
  for (py::handle cls : self.attr("commands")) {
    if (!equal(word, cls.attr("name")) && !equal(word, cls.attr("alias"))) continue;
    py::list rest;
    for (std::size_t i = 2; i < words.size(); ++i) rest.append(words[i]);
    py::object command = borrow(cls)(self, rest);
    if (truthy(command.attr("handle_help_flag")())) return;
    command.attr("validate")();
    command.attr("execute")();
    return;
  }
  runtime::print_stderr(text_of(self.attr("invalid_command_message")(word)));
  fail();
}

// ---- Building the classes

// A class-level text operation: cls.<name>(value) -> before + quoted value + after.
template <typename Builder>
void quoting_message(Builder& builder, const char* name, std::string_view before,
                     std::string_view after) {
  builder.class_method(
      name, [before, after](py::handle, py::handle value) { return quoted(before, value, after); },
      py::arg("cls"), py::arg("value"));
}

// A class-level operation that returns a fixed text: cls.<name>().
template <typename Builder>
void fixed_message(Builder& builder, const char* name, const char* text) {
  builder.class_method(
      name, [text](py::handle) { return py::str(text); }, py::arg("cls"));
}

py::list texts(std::initializer_list<const char*> items) {
  py::list out;
  for (const char* item : items) out.append(item);
  return out;
}

void build_classes(py::module_& m) {
  py::object list_type = py::module_::import("builtins").attr("list");
  py::object any = py::module_::import("typing").attr("Any");
  py::object text_list =
      py::module_::import("typing").attr("List")[py::module_::import("builtins").attr("str")];
  auto unset_list = [&] { return unset_field_from(list_type); };
  py::object not_implemented = borrow(Py_NotImplemented);

  PyClass base(m, "CommandBase");
  base.doc("A command of the command line over the words after the command word.")
      .annotate("command_line", any)
      .annotate("argv", text_list)
      .annotate("flags", text_list)
      .attr("flags", unset_list())
      .annotate("args", text_list)
      .attr("args", unset_list())
      .attr("name", not_implemented)
      .attr("alias", py::none())
      .attr("help", not_implemented)
      .attr("arg_count", py::int_(0))
      .attr("allowed_flags", py::list())
      .attr("hidden", py::bool_(false))
      .attr("usage", py::none())
      .method("__post_init__", &split_all)
      .class_method(
          "arg_count_message",
          [](py::handle, py::handle count) {
            return text_of_utf8("Expected exactly " + text_of(count) + " arguments");
          },
          py::arg("cls"), py::arg("count"))
      .method("check_arg_count", &check_arg_count)
      .method("check_flags", &check_flags)
      .method("validate", &validate)
      .method("handle_help_flag", &handle_help_flag)
      .method("execute", [](py::handle) { return true; });
  quoting_message(base, "unexpected_flag_message", "Unexpected flag ", "");
  state.command_base = base.build_dataclass().release();

  state.help_command = PyClass(m, "HelpCommand", py::make_tuple(state.command_base))
                           .doc("help, -h: the product version and the list of commands.")
                           .attr("name", py::str("help"))
                           .attr("alias", py::str("-h"))
                           .attr("help", py::str("Shows this help"))
                           .attr("arg_count", py::int_(0))
                           .attr("allowed_flags", py::list())
                           .attr("INFO_TITLE", py::str("INFO"))
                           .attr("COMMANDS_TITLE", py::str("COMMANDS"))
                           .method("execute", &help_execute)
                           .build_dataclass()
                           .release();

  PyClass run(m, "RunCommand", py::make_tuple(state.command_base));
  run.doc("run [-m] [-u] <file.py | module | script> [arguments]: runs the program under the "
          "engine.")
      .attr("name", py::str("run"))
      .attr("help", py::str("Runs a python file. Add -m to run a module."))
      .attr("arg_count", py::none())
      .attr("allowed_flags", texts({"-m", "-u"}))
      .attr("usage", py::str(
          "\n"
          "Usage: {program} run [-m] [-u] <file.py | module | script> [arguments]\n"
          "\n"
          "  -m   run a module or a package (its __main__.py), found as python -m finds it\n"
          "  -u   unbuffered standard output and error, as python -u\n"
          "\n"
          "The flags come before the program; the words after it are the program's own "
          "arguments."))
      .method("__post_init__", &split_leading)
      .method("check_file", &check_file)
      .method("check_module", &check_module)
      .method("validate", &run_validate)
      .method("execute", &run_execute);
  fixed_message(run, "target_missing_message",
                "Expected the program to run: run [-m] [-u] <file.py | module> [arguments]");
  quoting_message(run, "file_missing_message", "File ", " does not exist");
  quoting_message(run, "module_missing_message", "Module ", " not found");
  state.run_command = run.build_dataclass().release();
  // The name under which the engine's public surface lists the run command as well.
  m.attr("ModuleRunCommand") = state.run_command;

  PyClass proxy(m, "PydevProxyCommand", py::make_tuple(state.command_base));
  proxy.doc("pydev_proxy <launcher> <debugger options> --file <program> [arguments]: runs "
            "`tovarin run` under the IDE's debugger backend.")
      .attr("name", py::str("pydev_proxy"))
      .attr("help", py::str("Pydev proxy"))
      .attr("arg_count", py::none())
      .attr("allowed_flags", texts({"-u"}))
      .attr("hidden", py::bool_(true))
      .method("__post_init__", &split_leading)
      .method("execute", &pydev_proxy_execute);
  fixed_message(proxy, "file_flag_missing_message",
                "Expected \"--file\" and the program to run after the debugger's options");
  state.pydev_proxy_command = proxy.build_dataclass().release();

  py::list commands;
  for (py::handle cls : {state.help_command, state.run_command, state.pydev_proxy_command}) {
    commands.append(cls);
  }
  PyClass dispatcher(m, "CommandLine");
  dispatcher.doc("Runs the command named by the first argument after the program name.")
      .attr("commands", commands)
      .method("__post_init__", [](py::handle) {})
      .class_method(
          "usage_message",
          [](py::handle, py::handle program) {
            std::string name = text_of(program);
            return text_of_utf8("Usage: " + name + " run [-m] [-u] <file.py | module> "
                                "[arguments]; \"" + name + " help\" lists the commands");
          },
          py::arg("cls"), py::arg("program"))
      .method("execute", &command_line_execute, py::arg("argv"));
  dispatcher.class_method(
      "invalid_command_message",
      [](py::handle, py::handle command) {
        return text_of_utf8("Invalid command " + text_of(command));
      },
      py::arg("cls"), py::arg("command"));
  state.command_line = dispatcher.build_dataclass().release();
}

}  // namespace

void shell_start(py::handle argv) {
  debugger::backend::prepare_trace_setup();
  borrow(state.command_line)().attr("execute")(argv);
}

void init(py::module_& m) {
  state = State{};
  state.path_type = keep_import("pathlib", "Path");
  state.os = keep(py::module_::import("os"));
  state.sys = keep(py::module_::import("sys"));
  state.print = keep_import("builtins", "print");
  state.version = keep_import("tovarin.__version__", "version");
  build_classes(m);
  debugger::backend::build_trace_patch_classes(m);
  m.def("patch_pydevd_trace", &debugger::backend::patch_trace_setup,
        "Makes the debugger backend's PyDB.set_trace_for_frame_and_parents swallow a "
        "RuntimeError; nothing when the backend cannot be imported.");
  m.def(
      "shell_start", [](py::object argv) { shell_start(argv); }, py::arg("argv"),
      "The command line's entry: runs the command that argv[1] names.");
}

}  // namespace vessik::command_line::commands
