/*
 * Turns the process's argument list into one command object and runs it. shell_start converts the
 * Python list to words, CommandLine::execute looks argv[1] up in command_kinds, and the matching
 * factory builds the command over the words from argv[2] on. The constructor sorts these into
 * flags and positional arguments by the kind's CommandInfo; then handle_help_flag, validate and
 * execute run in that order, and an answered "-h" ends the sequence early. Printing, path checks
 * and the rewrite of sys.argv go through the Python objects in the shared State, so init must have
 * filled it first.
 */
#include "vessik/command_line/commands.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "vessik/base/engine_state.h"
#include "vessik/base/product.h"
#include "vessik/command_line/launcher.h"
#include "vessik/command_line/run_targets.h"
#include "vessik/core/reload_core.h"
#include "vessik/debugger/backend.h"
#include "vessik/pyutil.h"
#include "vessik/support/colors.h"
#include "vessik/support/runtime_utils.h"
#include "vessik/support/stderr_filter.h"

namespace vessik::command_line::commands {

namespace detail {
State& state() { return base::engine_state<State>(); }
}  // namespace detail

namespace {

using detail::state;

namespace colors = support::colors;
namespace constants = base;
namespace runtime = support::runtime_utils;

constexpr colors::Rgb kTitleRgb{0, 225, 225};
// The help listing: "  version" and the command labels are padded to one width before they are
// coloured, so that they end in one column.
constexpr std::size_t kLabelWidth = 14;

// The value is inserted without escaping: "File ", app.py and " does not exist" give File "app.py"
// does not exist.
std::string quoted(std::string_view before, const std::string& value, std::string_view after) {
  return std::string(before) + "\"" + value + "\"" + std::string(after);
}

// A lone "-" and a negative number such as "-1" count as flags too.
bool starts_with_dash(const std::string& word) { return word.starts_with("-"); }

// builtins.print, to standard output.
void print(const std::string& text) { borrow(state().print)(text_of_utf8(text)); }

// Callers rely on this not coming back: PydevProxyCommand::execute would otherwise go on with
// file_at past the last word.
[[noreturn]] void fail() { runtime::exit_with_code(1); }

bool contains(const Words& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// How the user started the command line, for the usage line.
std::string program_name(const Words& argv) {
  if (argv.empty()) return "tovarin";
  const std::string& path = argv[0];
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare name is kept whole;
  // "/usr/bin/tovarin" gives "tovarin".
  std::string name = path.substr(path.rfind('/') + 1);  // os.path.basename
  // Under `python -m` argv[0] is the path of the package's __main__.py, which is no command a user
  // could type. A path that ends in "/" leaves an empty name.
  return name == "__main__.py" || name.empty() ? "python -m tovarin" : name;
}

// Counts bytes, so columns line up for ASCII labels; a longer text is returned uncut. "  help/-h"
// has 9 bytes and gets 5 spaces at width 14.
std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// Its signature must match the function pointer CommandKind::make, through which
// CommandLine::execute creates a command without knowing its class.
template <typename Command>
std::shared_ptr<CommandBase> make(std::shared_ptr<CommandLine> command_line, Words argv) {
  return std::make_shared<Command>(std::move(command_line), std::move(argv));
}

}  // namespace

Words words_of(py::handle sequence) {
  Words words;
  for (py::handle word : sequence) words.push_back(text_of(word));
  return words;
}

py::list list_of(const Words& words) {
  py::list out;
  for (const std::string& word : words) out.append(text_of_utf8(word));
  return out;
}

// ---- CommandBase

const CommandInfo& CommandBase::base_info() {
  // Static because each command keeps only a reference to its CommandInfo (info_), which therefore
  // has to outlive it. The same holds for every kind_info below.
  static const CommandInfo info{nullptr, nullptr, nullptr, 0, {}, false, nullptr, false};
  return info;
}

CommandBase::CommandBase(std::shared_ptr<CommandLine> command_line, Words argv)
    : CommandBase(base_info(), std::move(command_line), std::move(argv)) {}

CommandBase::CommandBase(const CommandInfo& info, std::shared_ptr<CommandLine> command_line,
                         Words argv)
    : info_(info), command_line_(std::move(command_line)), argv_(std::move(argv)) {
  for (const std::string& word : argv_) {
    // Leading flags only: what follows the first positional word is the program's own.
    bool flag = starts_with_dash(word) && (!info_.leading_flags || args_.empty());
    (flag ? flags_ : args_).push_back(word);
  }
}

// Compares whole words, so a combined "-mu" is neither "-m" nor "-u".
bool CommandBase::has_flag(std::string_view flag) const { return contains(flags_, flag); }

// CommandLine has no data of its own, so only its presence is compared, not its identity. The
// class of the two commands is compared by the caller, commands_equal.
bool CommandBase::same_words(const CommandBase& other) const {
  return (command_line_ == nullptr) == (other.command_line_ == nullptr) && argv_ == other.argv_ &&
         flags_ == other.flags_ && args_ == other.args_;
}

std::string CommandBase::arg_count_message(std::size_t count) {
  return "Expected exactly " + std::to_string(count) + " arguments";
}

std::string CommandBase::unexpected_flag_message(const std::string& flag) {
  return quoted("Unexpected flag ", flag, "");
}

// The optional is tested for presence, not for its value: an arg_count of 0 still refuses every
// positional word, and only an empty optional lets any number pass.
bool CommandBase::check_arg_count() const {
  if (!info_.arg_count || args_.size() == *info_.arg_count) return true;
  runtime::print_stderr(arg_count_message(*info_.arg_count));
  return false;
}

// Goes on after a bad flag so that each one gets its line; a flag given twice is reported twice.
bool CommandBase::check_flags() const {
  bool ok = true;
  for (const std::string& flag : flags_) {
    const auto& allowed = info_.allowed_flags;
    if (std::find(allowed.begin(), allowed.end(), flag) != allowed.end()) continue;
    runtime::print_stderr(unexpected_flag_message(flag));
    ok = false;
  }
  return ok;
}

// Both checks run before either result is looked at; joined by && in one condition, a wrong count
// would hide the messages about flags.
void CommandBase::validate() {
  bool count_ok = check_arg_count();
  bool flags_ok = check_flags();
  if (!count_ok || !flags_ok) fail();
}

// Only the first word counts: `run app.py -h` leaves "-h" to the program, and in `run -u -h` it
// reaches check_flags, which refuses it.
bool CommandBase::handle_help_flag() const {
  if (argv_.empty() || argv_[0] != "-h") return false;
  // The base has no help text of its own.
  print(info_.help ? std::string(info_.help) : std::string("NotImplemented"));
  // A command with flags shows its usage line and a line on each flag after its help text.
  if (info_.usage) {
    std::string text = info_.usage;
    const std::string marker = "{program}";
    // argv_ starts after the command word, so the program's name has to come from sys.argv.
    const std::string program = program_name(words_of(state().sys.attr("argv")));
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker)) {
      text.replace(at, marker.size(), program);
    }
    print(text);
  }
  return true;
}

// The overrides in HelpCommand and RunCommand call this first and stop on false.
bool CommandBase::execute() { return true; }

// ---- HelpCommand

const CommandInfo& HelpCommand::kind_info() {
  // The alias makes `tovarin -h` a command word of its own, matched in CommandLine::execute and
  // not by handle_help_flag.
  static const CommandInfo info{"help", "-h", "Shows this help", 0, {}, false, nullptr, false};
  return info;
}

HelpCommand::HelpCommand(std::shared_ptr<CommandLine> command_line, Words argv)
    : CommandBase(kind_info(), std::move(command_line), std::move(argv)) {}

bool HelpCommand::execute() {
  if (!CommandBase::execute()) return false;
  // Coloured on a terminal only; the columns line up either way.
  py::object out = sys_attr("stdout");
  auto paint = [&](std::string_view value, colors::Rgb rgb) { return colors::paint(value, rgb, out); };
  print(paint(kInfoTitle, kTitleRgb));
  // print ends the line itself, so the "\n" here leaves an empty line before the command list.
  print(paint(padded("  version", kLabelWidth), constants::kBrandRgb) + " " +
        text_of(state().version) + "\n");
  print(paint(kCommandsTitle, kTitleRgb));
  for (const CommandKind& kind : command_kinds()) {
    if (kind.info.hidden) continue;
    std::string label = std::string("  ") + kind.info.name;
    if (kind.info.alias) label += std::string("/") + kind.info.alias;
    // The name and the help text are appended as C strings, so a listed kind must have both; only
    // the alias may be null.
    print(paint(padded(label, kLabelWidth), constants::kBrandRgb) + " " + kind.info.help);
  }
  return true;
}

// ---- RunCommand

const CommandInfo& RunCommand::kind_info() {
  // leading_flags keeps the program's options away from check_flags: `run app.py --verbose`
  // passes, `run --verbose app.py` is refused.
  static const CommandInfo info{
      "run",
      nullptr,
      "Runs a python file. Add -m to run a module.",
      std::nullopt,
      {"-m", "-u"},
      false,
      "\n"
      "Usage: {program} run [-m] [-u] <file.py | module | script> [arguments]\n"
      "\n"
      "  -m   run a module or a package (its __main__.py), found as python -m finds it\n"
      "  -u   unbuffered standard output and error, as python -u\n"
      "\n"
      "The flags come before the program; the words after it are the program's own "
      "arguments.",
      true};
  return info;
}

RunCommand::RunCommand(std::shared_ptr<CommandLine> command_line, Words argv)
    : CommandBase(kind_info(), std::move(command_line), std::move(argv)) {}

std::string RunCommand::target_missing_message() {
  return "Expected the program to run: run [-m] [-u] <file.py | module> [arguments]";
}

std::string RunCommand::file_missing_message(const std::string& path) {
  return quoted("File ", path, " does not exist");
}

std::string RunCommand::module_missing_message(const std::string& module) {
  return quoted("Module ", module, " not found");
}

// Needs at least one positional word, which validate makes sure of. When nothing exists at the
// path, "app" still passes as a bare name, while "app.py" and "bin/app" fail.
bool RunCommand::check_file() const {
  const std::string& name = args().at(0);
  py::object path = borrow(state().path_type)(text_of_utf8(name));
  if (truthy(path.attr("exists")())) return true;
  // A bare name without ".py" is looked up on the executable search path later.
  if (!name.ends_with(".py") && name.find('/') == std::string::npos) return true;
  runtime::print_stderr(file_missing_message(text_of(path)));
  return false;
}

// Besides answering, this sets the program directory for run_targets, and it does so before the
// lookup; the former directory is not put back when the module is missing.
bool RunCommand::check_module() const {
  const std::string& name = args().at(0);
  // As for `python -m`: modules are found from the working directory. Nothing is imported here:
  // the program's packages run under the engine, and never in a supervisor.
  run_targets::set_program_dir(borrow(state().os).attr("getcwd")());
  if (!run_targets::find_module_spec(name).is_none()) return true;
  runtime::print_stderr(module_missing_message(name));
  return false;
}

void RunCommand::validate() {
  CommandBase::validate();
  // Must precede the target checks, which read args().at(0). `run -m` alone arrives here with the
  // flag and no args, as the base check accepts any count.
  if (args().empty()) {
    runtime::print_stderr(target_missing_message());
    fail();
  }
  bool found = has_flag("-m") ? check_module() : check_file();
  if (!found) fail();
}

bool RunCommand::execute() {
  if (!CommandBase::execute()) return false;
  // shared_from_this needs a command owned by a shared_ptr, as make and the Python constructor
  // both create it.
  auto self = std::static_pointer_cast<RunCommand>(shared_from_this());
  auto runner = std::make_shared<launcher::ProgramRunner>(self);
  runner->process();
  // The project configuration is read only now, once the target is known.
  bool supervise = truthy(core::reload_core::Core::reload_options().full_reload_on_desync);
  // The child is used only when the option is on and this is no tool run; in the other cases this
  // process starts the program itself.
  if (supervise && !runtime::is_tool_run()) launcher::exit_like_child(runner->run_child());
  runner->start();
  return true;
}

// ---- PydevProxyCommand

const CommandInfo& PydevProxyCommand::kind_info() {
  // With leading_flags only a "-u" before the launcher's path is the proxy's own; "--file",
  // "--module" and the debugger's options stay in args, where execute looks for them.
  static const CommandInfo info{"pydev_proxy", nullptr, "Pydev proxy", std::nullopt, {"-u"},
                                true,          nullptr, true};
  return info;
}

PydevProxyCommand::PydevProxyCommand(std::shared_ptr<CommandLine> command_line, Words argv)
    : CommandBase(kind_info(), std::move(command_line), std::move(argv)) {}

std::string PydevProxyCommand::file_flag_missing_message() {
  return "Expected \"--file\" and the program to run after the debugger's options";
}

// Example: `launch.py --port 5678 --file app.py x` becomes `launch.py --module --port 5678 --file
// <package> run app.py x`, so the backend debugs the engine, which in turn runs app.py.
bool PydevProxyCommand::execute() {
  if (has_flag("-u")) launcher::make_unbuffered();
  // The words after the proxy's own flags: the IDE's launcher, the debugger's options, "--file"
  // and the program with its arguments.
  const Words& words = args();
  auto file_at = static_cast<std::size_t>(
      std::find(words.begin(), words.end(), "--file") - words.begin());
  // Also catches an empty list, so words[0] exists below.
  if (file_at == words.size()) {
    runtime::print_stderr(file_flag_missing_message());
    fail();
  }
  // The search ends at "--file", so a "--module" among the program's own arguments does not count.
  bool as_module = std::find(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(file_at),
                             "--module") != words.begin() + static_cast<std::ptrdiff_t>(file_at);
  Words argv;
  argv.push_back(words[0]);
  argv.emplace_back("--module");
  for (std::size_t i = 1; i <= file_at; ++i) argv.push_back(words[i]);
  argv.emplace_back(constants::kPackageName);
  argv.emplace_back("run");
  if (as_module) argv.emplace_back("-m");
  for (std::size_t i = file_at + 1; i < words.size(); ++i) argv.push_back(words[i]);
  // run_launched_backend is given no words, so the new command line has to be in sys.argv before
  // it is called.
  state().sys.attr("argv") = list_of(argv);
  // The backend's pure-Python frame class (the engine's frame-exit hook patches it) and no
  // frozen-modules warning: both are read when pydevd is first imported.
  debugger::backend::prepare_launch_environment();
  debugger::backend::run_launched_backend();
  return true;
}

// ---- CommandLine

const std::vector<CommandKind>& command_kinds() {
  // CommandKind holds a reference to its info, which works because each kind_info returns a static
  // object.
  static const std::vector<CommandKind> kinds = {
      {HelpCommand::kind_info(), &make<HelpCommand>},
      {RunCommand::kind_info(), &make<RunCommand>},
      {PydevProxyCommand::kind_info(), &make<PydevProxyCommand>},
  };
  return kinds;
}

std::string CommandLine::usage_message(const std::string& program) {
  return "Usage: " + program + " run [-m] [-u] <file.py | module> [arguments]; \"" + program +
         " help\" lists the commands";
}

std::string CommandLine::invalid_command_message(const std::string& command) {
  return "Invalid command " + command;
}

// Needs a dispatcher owned by a shared_ptr, since each command gets shared_from_this. Command
// words match exactly, so "Run" is invalid.
void CommandLine::execute(const Words& argv) {
  if (argv.size() < 2) {
    runtime::print_stderr(usage_message(program_name(argv)));
    fail();
  }
  const std::string& word = argv[1];
  for (const CommandKind& kind : command_kinds()) {
    if (word != kind.info.name && (!kind.info.alias || word != kind.info.alias)) continue;
    // At least two words are present here, so begin() + 2 is at most end(); `tovarin help` gives
    // an empty list.
    Words rest(argv.begin() + 2, argv.end());
    std::shared_ptr<CommandBase> command = kind.make(shared_from_this(), std::move(rest));
    if (command->handle_help_flag()) return;
    command->validate();
    command->execute();
    return;
  }
  runtime::print_stderr(invalid_command_message(word));
  fail();
}

// The trace set-up goes first, so that it is done before a command can start the program or the
// backend. words_of copies the list, so a later change of sys.argv does not touch the words being
// handled.
void shell_start(py::handle argv) {
  debugger::backend::prepare_trace_setup();
  std::make_shared<CommandLine>()->execute(words_of(argv));
}

}  // namespace vessik::command_line::commands
