// tovarin.vessik.command_line.commands: the engine's command line.
//
// `shell_start(argv)` is the entry that `python -m tovarin` and the `tovarin` script call with
// the process's argument list. It makes the IDE debugger's trace set-up tolerate a RuntimeError
// (patch_pydevd_trace), then the dispatcher CommandLine picks the command named by argv[1]:
//
//   help (-h)      HelpCommand: the version and the list of commands
//   run            RunCommand: run [-m] [-u] <file.py | module | script> [arguments]
//   pydev_proxy    PydevProxyCommand (not listed): the IDE's debug launch, turned into a launch
//                  of the debugger backend that runs `tovarin run` under it
//
// Every command is made over the words after the command word (CommandBase): it splits them into
// flags and positional arguments, answers its own "-h", checks them (one red line on standard
// error per problem, then exit code 1) and executes. The Python classes are bound in
// commands_bind.cpp.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vessik::command_line::commands {

namespace py = pybind11;

// Words of the command line as UTF-8 (lone surrogates kept, so that each comes back unchanged).
using Words = std::vector<std::string>;

// What a kind of command is: its words, its line in the help listing and its checks.
struct CommandInfo {
  const char* name;   // the command word; null for the base
  const char* alias;  // its other word, or null
  const char* help;   // its line in the help listing; null for the base
  std::optional<std::size_t> arg_count;  // the number of positional words; none for any number
  std::vector<std::string_view> allowed_flags;
  bool hidden;        // left out of the help listing
  const char* usage;  // shown after the help line on "-h" ("{program}" is replaced), or null
  bool leading_flags; // flags only before the first positional word (else wherever they stand)
};

class CommandLine;

class CommandBase : public std::enable_shared_from_this<CommandBase> {
 public:
  CommandBase(std::shared_ptr<CommandLine> command_line, Words argv);
  virtual ~CommandBase() = default;

  static const CommandInfo& base_info();
  const CommandInfo& info() const { return info_; }

  const std::shared_ptr<CommandLine>& command_line() const { return command_line_; }
  const Words& argv() const { return argv_; }
  const Words& flags() const { return flags_; }
  const Words& args() const { return args_; }
  bool has_flag(std::string_view flag) const;

  // Each prints its message on standard error and answers false when the words do not fit.
  bool check_arg_count() const;
  bool check_flags() const;
  // Ends the process with code 1 after the messages of the checks that fail.
  virtual void validate();
  // On "-h" as the first word: prints the help (and the usage) and answers true.
  bool handle_help_flag() const;
  // Runs the command; false when it did nothing.
  virtual bool execute();

  // The type and the words, as the data-class equality of the command line's objects compares.
  bool same_words(const CommandBase& other) const;

  static std::string arg_count_message(std::size_t count);
  static std::string unexpected_flag_message(const std::string& flag);

 protected:
  CommandBase(const CommandInfo& info, std::shared_ptr<CommandLine> command_line, Words argv);

 private:
  const CommandInfo& info_;
  std::shared_ptr<CommandLine> command_line_;
  Words argv_;
  Words flags_;
  Words args_;
};

// help, -h: the product version and the list of commands.
class HelpCommand : public CommandBase {
 public:
  static constexpr const char* kInfoTitle = "INFO";
  static constexpr const char* kCommandsTitle = "COMMANDS";

  HelpCommand(std::shared_ptr<CommandLine> command_line, Words argv);
  static const CommandInfo& kind_info();
  bool execute() override;
};

// run [-m] [-u] <file.py | module | script> [arguments]: runs the program under the engine.
class RunCommand : public CommandBase {
 public:
  RunCommand(std::shared_ptr<CommandLine> command_line, Words argv);
  static const CommandInfo& kind_info();

  bool check_file() const;
  bool check_module() const;
  void validate() override;
  bool execute() override;

  static std::string target_missing_message();
  static std::string file_missing_message(const std::string& path);
  static std::string module_missing_message(const std::string& module);
};

// pydev_proxy <launcher> <debugger options> --file <program> [arguments]: runs `tovarin run`
// under the IDE's debugger backend.
class PydevProxyCommand : public CommandBase {
 public:
  PydevProxyCommand(std::shared_ptr<CommandLine> command_line, Words argv);
  static const CommandInfo& kind_info();
  bool execute() override;

  static std::string file_flag_missing_message();
};

// Runs the command named by the first argument after the program name.
class CommandLine : public std::enable_shared_from_this<CommandLine> {
 public:
  // argv is the process's argument list: the program, the command word, the command's words.
  void execute(const Words& argv);

  static std::string usage_message(const std::string& program);
  static std::string invalid_command_message(const std::string& command);
};

// A kind of command: its description and how to make one.
struct CommandKind {
  const CommandInfo& info;
  std::shared_ptr<CommandBase> (*make)(std::shared_ptr<CommandLine>, Words);
};
// The commands, in the order of the help listing.
const std::vector<CommandKind>& command_kinds();

// The words of a Python sequence of texts (any object: its str()).
Words words_of(py::handle sequence);
// A Python list of the words.
py::list list_of(const Words& words);

// The entry of the command line; may end the process.
void shell_start(py::handle argv);

// Binds the module (commands_bind.cpp).
void init(py::module_& m);

namespace detail {

// The module's Python objects, resolved by init (kept for the life of the process).
struct State {
  py::handle path_type;  // pathlib.Path
  py::handle os;
  py::handle sys;
  py::handle print;      // builtins.print
  py::handle version;    // tovarin.__version__.version
};
State& state();

}  // namespace detail

}  // namespace vessik::command_line::commands
