/*
 * Drives a program under hot reload: builds the engine's parts, runs the program, and turns saved
 * files into patches, rollbacks or a full reload. construct() makes the parts in order of
 * dependency; start() starts the services, runs the target and ends the process through
 * end_program(). A save reaches on_saved() or on_saved_together(), and the exception that escapes
 * the reload decides between a rollback and handle_desync(). Object fields own the parts; raw
 * pointers beside them serve C++ calls and are valid only while those objects live. Configuration
 * and options sit in the engine state and load on first use.
 */
#include "vessik/core/reload_core.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <set>
#include <string>
#include <vector>

#include "vessik/base/engine_state.h"
#include "vessik/base/product.h"
#include "vessik/base/switch_values.h"
#include "vessik/config/config.h"
#include "vessik/core/core_parts.h"
#include "vessik/core/observer.h"
#include "vessik/core/source_watcher.h"
#include "vessik/diagnostics/crash_reporter.h"
#include "vessik/diagnostics/errors.h"
#include "vessik/diagnostics/log.h"
#include "vessik/diagnostics/test_hooks.h"
#include "vessik/engine_settings/engine_settings.h"
#include "vessik/frames/frame_manager.h"
#include "vessik/modules/import_hooks.h"
#include "vessik/modules/module_records.h"
#include "vessik/modules/patcher.h"
#include "vessik/objects/kind_registry.h"
#include "vessik/objects/object_tree.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/source_model/registry.h"
#include "vessik/support/colors.h"
#include "vessik/support/core_accessor.h"
#include "vessik/support/display_names.h"
#include "vessik/support/names_and_paths.h"
#include "vessik/support/runtime_utils.h"
#include "vessik/support/signals.h"
#include "vessik/support/stderr_filter.h"
#include "vessik/support/trace_control.h"

namespace vessik::core::reload_core {

detail::State& detail::state() { return base::engine_state<detail::State>(); }

namespace {

using detail::state;

using diagnostics::Level;
using objects::visit_ref;
namespace constants = base;
namespace errors = diagnostics::errors;
namespace runtime = support::runtime_utils;

constexpr const char* kBuildingCache = "Building cache. It might take a while...";
constexpr const char* kDefaultPattern = "**/*.py";
constexpr const char* kPatternSuffix = "/**/*.py";


// The supervisor's full-reload channel: its descriptor and the request, or -1.
int full_reload_fd = -1;
std::string full_reload_request;

// Tells the supervisor that this end with code 3 is the engine's request for a full reload.
void request_full_reload() {
  // Without a channel there is nobody to tell, and the exit code alone has to do.
  if (full_reload_fd < 0) return;
  const char* data = full_reload_request.data();
  std::size_t left = full_reload_request.size();
  // write() may take only part of the request, so the loop advances by what was written until
  // nothing is left. A call broken off by a signal is simply repeated; any other error is logged
  // and given up, and full_reload() still goes on to exit.
  while (left > 0) {
    ssize_t written = ::write(full_reload_fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      diagnostics::log(Level::Error, "The full-reload request could not be written");
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

py::object path_of(py::handle path) { return borrow(state().path_type)(path); }

std::string shown(py::handle path) {
  return support::display_names::registry().shorten_name(text_of(path));
}

py::object product_constant(const char* name) { return state().product_constants.attr(name); }

// The public views of actions, as the project configuration's hooks receive them.
py::list public_views(py::handle actions) {
  py::list views;
  for (py::handle action : actions) {
    views.append(objects::object_tree::as<objects::object_tree::ActionBase>(action).public_view());
  }
  return views;
}

// Config and options are stored together, after both were made: a failure in either leaves both
// handles as they were, and the next call of Core::config() or Core::options() tries again.
void load_class_values() {
  // The configuration file is itself Python code and may ask for Core.config while it runs.
  // Without this flag that request would load the file again from inside its own load, without
  // end.
  if (state().loading) {
    PyErr_SetString(PyExc_RuntimeError,
                    "Core.config and Core.options are not ready while tovarin_config.py loads");
    throw py::error_already_set();
  }
  state().loading = true;
  try {
    py::object config = config::load_user_config();
    py::object options = borrow(state().options_class)(config);
    state().config = keep(config);
    state().options = keep(options);
  } catch (py::error_already_set&) {
    // The flag has to fall on failure too, or each later request would be answered with the "not
    // ready" error instead of a new attempt.
    state().loading = false;
    throw;
  }
  state().loading = false;
}

// The user's hook under the user-code guard: a failure is shown, and the engine goes on.
template <typename... Args>
void call_hook(const char* name, Args&&... args) {
  errors::fatal_user_code_guard(false, [&] {
    Core::config().attr(name)(std::forward<Args>(args)...);
  });
}

// Empty when the details are no dictionary (None, for instance) or hold no reason; with_reason()
// then leaves the notice bare.
std::string reason_of(py::handle details) {
  if (!PyDict_Check(details.ptr())) return {};
  PyObject* reason = PyDict_GetItemString(details.ptr(), "reason");
  return reason ? utf8_text(py::str(reason)) : std::string();
}

// The notice with the reason of a desync and the user's function or class it concerns, by its
// real name (the console is the user's own): "... (Changed base class: app.Greeter)".
std::string with_reason(std::string_view notice, py::handle details) {
  std::string reason = reason_of(details);
  if (reason.empty()) return std::string(notice);
  // The class is tried before the function and the first text found ends the search, so a change
  // that names both shows its class only.
  for (const char* field : {"class", "function"}) {
    PyObject* name = PyDict_GetItemString(details.ptr(), field);
    if (name && PyUnicode_Check(name)) {
      reason += ": " + utf8_printable(py::reinterpret_borrow<py::object>(name));
      break;
    }
  }
  return std::string(notice) + " (" + reason + ")";
}

// The details of a desync for the log: the names of the user's functions and classes in them
// (an unpatchable change names one) in their display form; the reason and the shown paths as
// they are. None when no handler takes the record.
py::object logged_details(py::handle details) {
  if (!PyDict_Check(details.ptr()) || !diagnostics::log_enabled(Level::Msg)) return py::none();
  py::dict shown_details;
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(details)) {
    std::string name = text_of(key);
    // Only text under other keys counts as a dotted name; values of other types pass through
    // unchanged.
    if (name != "reason" && name != "paths" && PyUnicode_Check(value.ptr())) {
      shown_details[key] = support::display_names::display_dotted(value);
    } else {
      shown_details[key] = value;
    }
  }
  return shown_details;
}

// The files as the console shows them: "a.py", "a.py and b.py", "a.py, b.py and c.py".
std::string shown_files(py::handle paths) {
  std::vector<std::string> names;
  for (py::handle path : paths) names.push_back(runtime::console_path(fspath_text(path)));
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The last name gets " and ", the ones between a comma. With three names, i = 1 gives ", " (2
    // is not 3) and i = 2 gives " and " (3 is 3); an empty list gives an empty text.
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

// The smallest details that handle_desync() can show: reason_of() reads this key back.
py::dict reason(const char* text) {
  py::dict details;
  details["reason"] = text;
  return details;
}

py::list list_of(std::initializer_list<py::handle> items) {
  py::list out;
  for (py::handle item : items) out.append(item);
  return out;
}

py::dict path_data(py::handle path) {
  py::dict data;
  data["path"] = support::display_names::display_path(path);
  return data;
}

void log_with_path(const std::string& message, py::handle path) {
  // The display path is worked out only when a handler takes records of this level.
  py::object data = diagnostics::log_enabled(Level::Info) ? py::object(path_data(path)) : py::none();
  diagnostics::log(Level::Info, message, data);
}

// The exit status of a SystemExit: its code when that is a number, 0 for none; any other code is
// printed on standard error and gives 1.
int exit_code_of(py::handle exit) {
  py::object code = attr_or_none(exit, "code");
  if (code.is_none()) return 0;
  if (PyLong_Check(code.ptr())) {
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(code.ptr(), &overflow);
    // A number too large for a C long falls through to the lines below: it is written out like a
    // text code and gives 1. So sys.exit(4) gives 4, while sys.exit("bad") prints "bad" and gives
    // 1.
    if (!overflow) return static_cast<int>(value);
  }
  py::object stderr_stream = state().sys.attr("stderr");
  stderr_stream.attr("write")(py::str(code) + py::str("\n"));
  return 1;
}

}  // namespace

// ---- ReloadOptions

py::object ReloadOptions::pick(py::handle env_value, py::handle config_value) {
  // The configuration wins whenever it says something: a False there overrides a true environment
  // value, and only None lets the environment decide.
  return borrow(config_value.is_none() ? env_value : config_value);
}

// The picked values are fixed here; a later change to the environment object or the configuration
// does not reach these fields.
void ReloadOptions::post_init() {
  py::handle env = engine_settings::env();
  full_reload_on_desync =
      pick(env.attr("full_reload_on_desync"), config.attr("full_reload_on_desync"));
  verbose = pick(env.attr("verbose"), config.attr("verbose"));
}

// Reports the Python references held here to the garbage collector. A new py::object field has to
// join this list, or a cycle through it cannot be found; a non-zero answer from the visitor must
// be passed on at once.
int ReloadOptions::traverse(visitproc visit, void* arg) const {
  for (const py::object* ref : {&config, &full_reload_on_desync, &verbose}) {
    if (int error = visit_ref(*ref, visit, arg)) return error;
  }
  return PyRecord::traverse(visit, arg);
}

// None rather than a null handle, so that code reading the field after the collector's clearing
// still meets a Python object.
void ReloadOptions::clear_references() { config = py::none(); }

// ---- Class-level values

py::object Core::config() {
  // load_class_values() fills both handles or throws, so after this line the handle is set. The
  // same holds in options().
  if (!state().config) load_class_values();
  return borrow(state().config);
}

py::object Core::options() {
  if (!state().options) load_class_values();
  return borrow(state().options);
}

ReloadOptions& Core::reload_options() {
  return objects::object_tree::as<ReloadOptions>(options());
}

// Gives None when the builtins module carries no such attribute.
py::object Core::lookup() {
  const std::string name(constants::kCoreBuiltinsAttr);
  return attr_or_none(state().builtins, name.c_str());
}

// ---- The contract

template <typename T>
T& Core::part(T* pointer) const {
  // The raw pointers are null before construct() has set them and again after clear_references();
  // this turns a call at such a time into an exception instead of a null dereference.
  if (!pointer) throw std::logic_error("the core is not built, or was taken apart");
  return *pointer;
}

source_model::SourceRegistry& Core::source_registry() { return part(source_registry_); }
modules::module_records::ModuleRegistry& Core::module_registry() { return part(module_registry_); }
objects::kind_registry::KindRegistry& Core::kind_registry() { return part(kind_registry_); }
modules::patcher::ModulePatcher& Core::patcher() { return part(patcher_); }
support::core_accessor::PluginHooks& Core::plugin_registry() { return part(plugins_); }
bool Core::should_track(py::handle path) { return part(watcher_).should_track(path); }

// For callers that already hold the path in normal form, as a C++ string.
bool Core::should_track_normal(const std::string& normal_path) {
  return part(watcher_).should_track_normal(normal_path);
}
void Core::add_watched(py::handle glob) { part(watcher_).add_watched(glob); }
// Unlike the accessors above, this one and debugger() hand out the pointer unchecked, so the
// caller has to test it for null.
support::core_accessor::FrameRestarter* Core::frame_restarter() { return frame_restarter_; }
support::core_accessor::Debugger* Core::debugger() { return debugger_; }
// May be None: both reload routes test for that before they touch frames.
py::object Core::frame_manager() { return frame_manager_object; }

void Core::set_plugin_registry(py::object registry) {
  // The C++ view is taken before the object is moved into its field, since the local is empty
  // after the move. The two fields must change together, or C++ calls would reach another registry
  // than Python code does.
  plugins_ = core_parts::plugin_hooks_of(registry, plugin_adapter_);
  plugin_registry_object = std::move(registry);
}

// ---- Construction

void Core::complete_watched_patterns(py::handle config) {
  // When watched_paths is a list, this refers to that very list, so the patterns added below land
  // in the configuration itself, where code that reads watched_paths later finds them.
  py::list watched = config.attr("watched_paths");
  watched.insert(0, py::str(kDefaultPattern));
  std::string extra = utf8_text(engine_settings::env().attr("tovarin_path"));
  py::object cwd = state().os.attr("getcwd")();
  py::object relpath = state().os.attr("path").attr("relpath");
  std::string separator = py::str(state().os.attr("pathsep"));
  std::size_t start = 0;
  // Walks the entries between separators. With ":" as the separator, "lib::src" gives "lib" (0 to
  // 3), an empty entry at 4, and "src" (5 to 8); start then becomes 9, past the size of 8, and the
  // loop ends. An empty setting runs once, with an empty entry.
  while (start <= extra.size()) {
    std::size_t end = extra.find(separator, start);
    if (end == std::string::npos) end = extra.size();
    std::string entry = extra.substr(start, end - start);
    start = end + separator.size();
    if (entry.empty()) continue;  // the empty default and stray separators add nothing
    py::object path = path_of(text_of_utf8(entry));
    // A directory that does not exist at this moment is left out, and creating it later does not
    // bring it back.
    if (!truthy(path.attr("exists")())) continue;
    py::object relative = relpath(path.attr("absolute")(), cwd);
    watched.append(py::str(relative) + py::str(kPatternSuffix));
  }
}

// The order of the steps matters: each part gets the core when it is made and may ask it for parts
// made before. A part moved above one that it reads would meet the exception of part().
void Core::construct() {
  py::object self_obj = self_object();
  // The parts built below reach the core through its contract.
  support::core_accessor::attach(self_obj, *this);
  // From here on root is a path object, whatever the caller gave: the "/" below and the registries
  // rely on that.
  root = path_of(root);
  // The first use loads the user's configuration file, so a failure in that file surfaces here,
  // before any part exists.
  py::object config = Core::config();
  // 1. Watched patterns.
  complete_watched_patterns(config);
  // 2. Banner.
  if (truthy(engine_settings::env().attr("print_logo"))) {
    // On standard error, as everything the engine prints: standard output is the program's.
    // Coloured on a terminal only.
    py::object err = sys_attr("stderr");
    err.attr("write")(text_of_utf8(support::colors::paint(
        utf8_text(product_constant("make_banner")()), constants::kBrandRgb, err) + "\n"));
  }
  // 3. Cache notice.
  const auto home = constants::kHomeDirName;
  // Passed with its length, since a string view need not end in a zero byte. The directory is only
  // looked for here, not made.
  py::object cache_dir = root / py::str(home.data(), home.size());
  if (!truthy(cache_dir.attr("exists")()) && !base::debug_switches().test_kind) {
    diagnostics::msg(kBuildingCache);
  }
  // 4. Created Core.
  if (diagnostics::log_enabled(Level::Info)) {
    // Built inside the level test because the display forms cost work that nobody would read
    // otherwise.
    py::dict data;
    data["root"] = support::display_names::display_path(root);
    data["target"] = target.is_none() ? py::object(py::none()) : target.attr("log_data")();
    data["cwd"] = support::display_names::display_path(state().os.attr("getcwd")());
    diagnostics::log(Level::Info, "Created Core", data);
  }
  // 5. Interrupt handler.
  runtime::register_signal_handler(self_obj.attr("on_sigint"), list_of({py::int_(SIGINT)}), 0);
  // 6-8. Plug-in registry, kind registry (which reads the plug-in registry), patcher.
  core_parts::PluginRegistry plugins = core_parts::make_plugin_registry(self_obj);
  // Object and C++ hooks are both in place before the next line, because the kind registry asks
  // the core for its plug-ins while it is constructed.
  plugin_registry_object = plugins.object;
  plugins_ = plugins.hooks;
  kind_registry_object = py::type::of<objects::kind_registry::KindRegistry>()(self_obj);
  // The object field keeps the instance alive and the pointer only borrows it. The same pairing
  // holds for the patcher, the module registry and the watcher, so an object field must not be
  // replaced without its pointer.
  kind_registry_ = &objects::object_tree::as<objects::kind_registry::KindRegistry>(
      kind_registry_object);
  patcher_object = py::type::of<modules::patcher::ModulePatcher>()(self_obj);
  patcher_ = patcher_object.cast<modules::patcher::ModulePatcher*>();
  // 9. Debugger bridge, frame restarter, frame manager.
  core_parts::DebuggerGroup group = core_parts::make_debugger_group(self_obj);
  debugger_object = group.debugger;
  frame_restarter_object = group.frame_restarter;
  frame_manager_object = group.frame_manager;
  // Plain pointers beside the group's objects, used by C++ callers that want no attribute lookup.
  debugger_ = group.debugger_hooks;
  frame_restarter_ = group.restarter_hooks;
  // 10. The watcher's hooks.
  py::object hooks = source_watcher::hooks_class()(
      py::arg("on_module_file_modified") = self_obj.attr("on_module_file_modified"),
      py::arg("on_other_file_modified") = self_obj.attr("on_other_file_modified"),
      py::arg("on_file_created") = self_obj.attr("on_file_created"),
      py::arg("on_file_deleted") = self_obj.attr("on_file_deleted"),
      py::arg("on_many_files_modified") = self_obj.attr("on_many_files_modified"),
      py::arg("on_file_moved") = self_obj.attr("on_file_moved"),
      py::arg("on_file_event") = self_obj.attr("on_file_event"),
      py::arg("on_module_files_modified") = self_obj.attr("on_module_files_modified"));
  // 11-13. Source registry, module registry, watcher (not started).
  auto sources = std::make_shared<source_model::SourceRegistry>(
      source_model::SourceRegistry::normalise(root));
  // The Python object shares ownership of the registry, so the raw pointer taken next stays valid
  // after the local shared pointer is gone.
  source_registry_object = py::cast(sources);
  source_registry_ = sources.get();
  module_registry_object = py::type::of<modules::module_records::ModuleRegistry>()(root);
  module_registry_ = module_registry_object.cast<modules::module_records::ModuleRegistry*>();
  // Made last, as its hooks lead into the patcher, the registries and the plug-ins. It begins to
  // watch in start_services().
  watcher_object = source_watcher::source_watcher_class()(py::arg("core") = self_obj,
                                                          py::arg("hooks") = hooks);
  watcher_ = &objects::object_tree::as<source_watcher::SourceWatcher>(watcher_object);
  // Saves reach this core by C++ calls while these hooks stay in place.
  watcher_->set_receiver(this, hooks);
  // 14. Publication.
  support::core_accessor::publish(self_obj);
}

// Ctrl-C has three outcomes: ignored once the exit step runs, a plain exit with 0 before the
// program has started, and a KeyboardInterrupt in the program otherwise. end_program() does not
// lower program_running_, so a Ctrl-C while the program's threads end also raises.
void Core::on_sigint(py::handle, py::handle) {
  if (exiting_) return;  // the exit step is under way
  if (!program_running_) runtime::exit_with_code(0);
  // Set before the exception is raised, so that run_main() can tell the user's Ctrl-C from a
  // KeyboardInterrupt that the program raised itself.
  interrupted_ = true;
  PyErr_SetNone(PyExc_KeyboardInterrupt);
  throw py::error_already_set();
}

// ---- Reload of a module file

void Core::reload_module_file(py::handle path) {
  reload_saved(modules::patcher::SavedFile::of_path(path));
}

// Reloads one saved file and lets failures escape: on_saved() catches them and decides what is
// undone. Call it through there unless the caller handles rollback itself.
void Core::reload_saved(const modules::patcher::SavedFile& saved) {
  py::handle path = saved.path;
  // A new list for each reload, so that actions describes the latest one only.
  actions = py::list();
  // The display form of the path costs pseudonyms: made only for a log that someone reads.
  const bool logged = diagnostics::log_enabled(Level::Info);
  const std::string display = logged ? shown(path) : std::string();
  if (logged) log_with_path("File modified \"" + display + "\"", path);
  // One file can be loaded as more than one module, so the entry is a dictionary of records. An
  // empty one means that the program has not imported the file, and the save ends without a hook
  // being called.
  py::dict entry = module_registry().entry(path);
  py::list records;
  for (auto item : entry) records.append(item.second);
  if (records.empty()) {
    if (logged) diagnostics::log(Level::Info, "File \"" + display + "\" not loaded, skipping");
    return;
  }
  // What a rollback of this reload undoes starts here: a failure before the patch must not undo
  // the previous reload.
  patcher().clear();
  // Checked ahead of the hooks, so a refused file gives no before_reload without its after_reload.
  if (refuse_null_bytes(saved)) return;
  call_hook("before_reload", path);
  plugin_registry().before_module_reload(path);
  py::list step;  // the actions that the hooks and the plug-ins hear of
  auto* frames = frame_manager_object.is_none()
                     ? nullptr
                     : &objects::object_tree::as<frames::frame_manager::FrameManager>(
                           frame_manager_object);
  if (frames) {
    // Running module and class bodies of the file switch to its new text themselves.
    step = frames->update_module_frames(records[0]);
    append_all(actions, step);
  }
  // An empty step means that no running module or class body took the new text, and the patcher
  // does the work. Otherwise the file is already up to date in those frames, and patching it as
  // well would apply the same save twice.
  if (step.empty()) {
    step = patcher().reload(saved);
    append_all(actions, step);
    // The updates of running functions go into actions, and so into the printed lines and the log,
    // but not into step: hooks and plug-ins do not hear of them.
    if (frames) append_all(actions, frames->update_frames(step));
  }
  // The user's hook gets the public views, while the plug-ins get the actions themselves.
  py::list views = public_views(step);
  call_hook("after_reload", path, views);
  plugin_registry().after_reload_actions(path, step);
  print_actions();
  if (logged) {
    py::dict data;
    data["actions"] = support::display_names::describe(actions);
    data["file"] = text_of_utf8(display);
    data["module"] = support::display_names::display_dotted(
        objects::object_tree::as<objects::object_tree::BaseObject>(records[0]).full_name());
    diagnostics::log(Level::Info, "Hot reloaded file \"" + display + "\"", data);
  }
  diagnostics::test_hooks::on_reload();
}

void Core::print_actions() {
  // The action lines of a reload, one write: like every line of the engine, on standard error.
  if (!truthy(reload_options().verbose) || actions.empty()) return;
  std::string text;
  for (py::handle action : actions) text += utf8_printable(py::str(action)) + "\n";
  state().sys.attr("stderr").attr("write")(text_of_utf8(text));
}

// True means refused: the message has been printed and the caller must stop. False covers both a
// text without the byte and a file that could not be read.
bool Core::refuse_null_bytes(const modules::patcher::SavedFile& saved) {
  // Declared outside the branch because the reference below may point into it.
  std::string read;
  if (!saved.snapshot) {
    try {
      read = support::disk_cache::read_snapshot(saved.normal).data;
    } catch (const support::disk_cache::FileError&) {
      return false;  // the module update reports a file it cannot read
    }
  }
  const std::string& bytes = saved.snapshot ? saved.snapshot->data : read;
  std::size_t at = bytes.find('\0');
  if (at == std::string::npos) return false;
  std::size_t line = 1 + static_cast<std::size_t>(
                             std::count(bytes.begin(), bytes.begin() + static_cast<long>(at), '\n'));
  runtime::print_stderr("tovarin: " + runtime::console_path(saved.normal) +
                        " holds a NUL byte (line " + std::to_string(line) +
                        "), which Python cannot run; it is not reloaded and the program keeps "
                        "its code. Remove the byte and save again.");
  return true;
}

// The modules that the file's text imports, by their full names (a relative import resolved
// against `module`, a module of a package); none when the text cannot be read or parsed.
static std::set<std::string> imported_names(const modules::patcher::SavedFile& saved,
                                            const std::string& module) {
  std::set<std::string> names;
  py::handle path = saved.path;
  py::object tree;
  try {
    // The bytes as the save was judged by (the parser honours a coding cookie and a BOM).
    py::object text;
    if (saved.snapshot) {
      // Bytes held by the save are preferred to the disk, where a newer save may already have
      // replaced them.
      text = py::bytes(saved.snapshot->data);
    } else {
      py::object file = py::module_::import("tokenize").attr("open")(path);
      text = file.attr("read")();
      file.attr("close")();
    }
    tree = py::module_::import("ast").attr("parse")(text);
  } catch (py::error_already_set& error) {
    // A syntax error or a vanished file only costs the ordering hint: the reload itself reports
    // the problem. An interrupt is not swallowed.
    if (!error.matches(PyExc_Exception)) throw;
    return names;
  }
  py::object ast = py::module_::import("ast");
  // Decides where a relative import starts: one dot means the package itself inside "__init__.py",
  // but the parent inside any other module.
  const bool package = utf8_text(py::str(path)).ends_with("__init__.py");
  // The walk covers the whole tree, so imports inside functions, conditions and try blocks count
  // too.
  for (py::handle node : ast.attr("walk")(tree)) {
    if (is_instance(node, ast.attr("Import"))) {
      for (py::handle alias : node.attr("names")) {
        std::string name = utf8_text(alias.attr("name"));
        // Importing a.b.c imports a and a.b too.
        for (std::size_t dot = name.find('.'); dot != std::string::npos;
             dot = name.find('.', dot + 1)) {
          names.insert(name.substr(0, dot));
        }
        names.insert(name);
      }
    } else if (is_instance(node, ast.attr("ImportFrom"))) {
      int level = node.attr("level").cast<int>();
      py::object given = node.attr("module");
      std::string base;
      if (level > 0) {
        base = module;
        // Each round drops one trailing name. In module "pkg.sub.mod", level 1 gives "pkg.sub" and
        // level 2 gives "pkg". In the package "pkg.sub" itself the count starts at 1, so level 1
        // keeps "pkg.sub".
        for (int up = package ? 1 : 0; up < level; ++up) {
          std::size_t dot = base.rfind('.');
          base = dot == std::string::npos ? std::string() : base.substr(0, dot);
        }
        // "from ..util import x" in "pkg.sub.mod" has level 2 and the module "util", which gives
        // "pkg.util"; "from .. import x" has no module name and stays at "pkg".
        if (!given.is_none()) base += (base.empty() ? "" : ".") + utf8_text(given);
      } else {
        base = utf8_text(given);
      }
      // A relative import that climbs past the top of its package names nothing that could be
      // looked up.
      if (base.empty()) continue;
      // The imported names are added below as "pkg.name" without asking whether they are modules.
      // A function's name does no harm there, since the set is only searched for names of loaded
      // modules.
      names.insert(base);
      // `from pkg import mod` may import a submodule.
      for (py::handle alias : node.attr("names")) names.insert(base + "." + utf8_text(alias.attr("name")));
    }
  }
  return names;
}

// Leaves out files that are not loaded and gives the rest with imported files ahead of their
// importers. The chosen entries are moved out of the argument, so the caller must use the result
// and not the old list.
std::vector<modules::patcher::SavedFile> Core::in_import_order(
    std::vector<modules::patcher::SavedFile>& files) {
  // The loaded ones only: a file the program never imported (or no longer has) takes no part.
  std::vector<std::pair<modules::patcher::SavedFile*, std::string>> loaded;  // file, module name
  // Pointers to the elements of files are stored here, so that vector must not grow or shrink
  // while loaded is in use.
  for (auto& saved : files) {
    py::dict entry = module_registry().entry(saved.path);
    if (entry.empty()) {
      if (diagnostics::log_enabled(Level::Info)) {
        diagnostics::log(Level::Info, "File \"" + shown(saved.path) + "\" not loaded, skipping");
      }
      continue;
    }
    // A file loaded under several names takes part under the first one; imports by its other names
    // do not count in the ordering.
    py::object record = py::reinterpret_borrow<py::object>(entry.begin()->second);
    loaded.emplace_back(&saved,
                        utf8_text(objects::object_tree::as<objects::object_tree::BaseObject>(record)
                                      .full_name()));
  }
  // The files a file imports, by its live text or by its new one, come before it (the order
  // the program loaded them otherwise).
  auto& sources = source_registry();
  std::vector<std::set<std::string>> new_imports;
  // new_imports runs parallel to loaded: the same index means the same file in both.
  for (const auto& [saved, name] : loaded) new_imports.push_back(imported_names(*saved, name));
  // True when file `of` imports file `other`. The old imports matter as well as the new, since a
  // save may just have removed or added one.
  auto imports = [&](std::size_t of, std::size_t other) {
    const std::string& name = loaded[other].second;
    auto key = sources.lookup(loaded[of].first->normal);
    return (key && key->import_set.count(name) > 0) || new_imports[of].contains(name);
  };
  // The file's place among the source registry's paths, or the number of paths when it has none,
  // which sorts it behind the known ones. The sort is stable, so unknown files keep their order
  // from the save.
  auto position = [&](std::size_t i) {
    const std::string& normal = loaded[i].first->normal;
    const auto& items = sources.keys_by_path.items();
    for (std::size_t at = 0; at < items.size(); ++at) {
      if (items[at].first == normal) return at;
    }
    return items.size();
  };
  std::vector<std::size_t> order(loaded.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return position(a) < position(b); });
  std::vector<modules::patcher::SavedFile> sorted;
  std::vector<bool> placed(loaded.size(), false);
  // Each pass places the files whose saved imports are already placed. If a imports b and the load
  // order is a, b, the first pass skips a and places b, and the second places a. For a ring a to b
  // to c to a nobody is ready: a goes first by load order, then c, whose import is placed, and
  // then b.
  while (sorted.size() < loaded.size()) {
    bool progressed = false;
    for (std::size_t i : order) {
      if (placed[i]) continue;
      bool ready = true;
      for (std::size_t j : order) {
        // Two files that import each other do not hold each other back, so load order decides
        // between them. Only longer rings reach the fallback below.
        if (j != i && !placed[j] && imports(i, j) && !imports(j, i)) ready = false;
      }
      if (!ready) continue;
      placed[i] = true;
      // Moving is fine because imports() reads the paths of unplaced files only, and position() is
      // no longer called after the sort.
      sorted.push_back(std::move(*loaded[i].first));
      progressed = true;
    }
    if (progressed) continue;
    // An import cycle: its first file in load order goes first.
    for (std::size_t i : order) {
      if (placed[i]) continue;
      placed[i] = true;
      sorted.push_back(std::move(*loaded[i].first));
      break;
    }
  }
  return sorted;
}

namespace {

py::list paths_of(const std::vector<modules::patcher::SavedFile>& files) {
  py::list paths;
  for (const auto& saved : files) paths.append(saved.path);
  return paths;
}

}  // namespace

// Expects a non-empty list of loaded files in import order, as on_saved_together() prepares it.
// Failures escape to that caller, which undoes the group as one.
void Core::reload_module_files(const std::vector<modules::patcher::SavedFile>& files) {
  actions = py::list();
  patcher().clear();
  py::list paths = paths_of(files);
  for (const auto& saved : files) {
    // One bad file stops the whole group: its neighbours may rely on the change it holds. The
    // check covers all files before the first hook, so nothing has to be undone here.
    if (refuse_null_bytes(saved)) {
      runtime::print_stderr("tovarin: " + shown_files(paths) +
                            " were saved together: none of them is reloaded.");
      return;
    }
  }
  const bool logged = diagnostics::log_enabled(Level::Info);
  for (py::handle path : paths) {
    if (logged) log_with_path("File modified \"" + shown(path) + "\"", path);
    // Every file's hook runs before the first change, so all of them still see the old program.
    call_hook("before_reload", path);
    plugin_registry().before_module_reload(path);
  }
  // One call for all files gives one set of actions, which a single rollback can undo.
  py::list step = patcher().reload_all(files);
  append_all(actions, step);
  if (!frame_manager_object.is_none()) {
    auto& frames = objects::object_tree::as<frames::frame_manager::FrameManager>(
        frame_manager_object);
    append_all(actions, frames.update_frames(step));
  }
  py::list views = public_views(step);
  // Each file's hook receives the views of the whole group, not those of its own file alone.
  for (py::handle path : paths) call_hook("after_reload", path, views);
  // The plug-ins hear once for the group, under its first path, since step already holds the
  // actions of all files.
  plugin_registry().after_reload_actions(paths[0], step);
  print_actions();
  if (logged) {
    for (py::handle path : paths) {
      diagnostics::log(Level::Info, "Hot reloaded file \"" + shown(path) + "\"",
                       path_data(path));
    }
  }
  diagnostics::test_hooks::on_reload();
}

// The entry for Python callers, which hold paths; C++ callers with SavedFile values go straight to
// on_saved_together().
void Core::on_module_files_modified(py::handle paths) {
  std::vector<modules::patcher::SavedFile> files;
  for (py::handle path : paths) files.push_back(modules::patcher::SavedFile::of_path(path));
  on_saved_together(files);
}

void Core::on_saved_together(std::vector<modules::patcher::SavedFile>& files) {
  std::vector<modules::patcher::SavedFile> ordered = in_import_order(files);
  // Nothing that the program has loaded was saved.
  if (ordered.empty()) return;
  if (ordered.size() == 1) {
    // A single loaded file takes the ordinary route, with its own handling of running frames and
    // its own messages, even if it was saved along with files that are not loaded.
    on_saved(ordered[0]);
    return;
  }
  py::list loaded = paths_of(ordered);
  try {
    // The catch below takes Python errors only, which is why the work runs inside
    // as_python_error().
    as_python_error([&] { reload_module_files(ordered); });
  } catch (py::error_already_set& error) {
    py::object exc = errors::exception_of(error);
    // The tests go from the engine's own error classes to the general one. With the test for
    // Exception first, an expected outcome would be reported as an internal error.
    if (is_instance(exc, errors::unpatchable_change_error())) {
      handle_desync(loaded, exc.attr("details"));
    } else if (is_instance(exc, errors::user_code_failure()) ||
               is_instance(exc, errors::guarded_failure())) {
      // The failure has been shown: all the files go back together.
      roll_back_all(loaded);
      py::object cause = attr_or_none(exc, "__cause__");
      // An explicit "raise ... from" leaves a __cause__; otherwise the exception that was being
      // handled serves as the reason, and with neither the message names none.
      if (cause.is_none()) cause = attr_or_none(exc, "__context__");
      std::string why = cause.is_none() ? std::string() : " (" + errors::one_line(cause) + ")";
      runtime::print_stderr("tovarin: " + shown_files(loaded) +
                            " were saved together and their reload failed" + why +
                            "; the changes of all of them are undone and the program keeps its "
                            "code.");
    } else if (error.matches(PyExc_Exception)) {
      {
        // The inner block ends before handle_desync(), which may leave the process for a full
        // reload.
        errors::HandlingException handling(exc);
        errors::report_internal_error(exc);
      }
      handle_desync(loaded, reason("Unexepected error"));
    } else {
      show_stopped_reload(exc, loaded);
      roll_back_all(loaded);
    }
  }
}

// The hooks run for each file but rollback() only once, as the patcher holds the executed actions
// of the whole group.
void Core::roll_back_all(py::handle paths) {
  py::list views;
  try {
    views = public_views(patcher().executed);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    // The views only inform the hooks; failing to make them must not keep the changes in the
    // program, so the hooks get an empty list.
    views = py::list();
  }
  for (py::handle path : paths) call_hook("before_rollback", path, views);
  patcher().rollback();
  for (py::handle path : paths) call_hook("after_rollback", path, views);
}

void Core::on_module_file_modified(py::handle path) {
  on_saved(modules::patcher::SavedFile::of_path(path));
}

// Reloads one file and settles each way it can end: an unpatchable change or an internal error
// goes to handle_desync(), while failed user code, a refused frame restart and a stopped reload
// are rolled back. In these cases nothing is thrown on to the caller.
void Core::on_saved(const modules::patcher::SavedFile& saved) {
  py::handle path = saved.path;
  try {
    as_python_error([&] { reload_saved(saved); });
  } catch (py::error_already_set& error) {
    py::object exc = errors::exception_of(error);
    if (is_instance(exc, errors::unpatchable_change_error())) {
      // The error carries the reason and the name of the class or function, which with_reason()
      // puts into the notice.
      handle_desync(list_of({path}), exc.attr("details"));
    } else if (is_instance(exc, errors::user_code_failure()) ||
               is_instance(exc, errors::guarded_failure())) {
      // The failure has been shown; what the reload changed before it is undone.
      roll_back(path);
    } else if (is_instance(exc, errors::frame_restart_refused())) {
      // A frame that cannot restart is an outcome of the save, not a failure of the engine.
      std::string notice = runtime::replace_all(std::string(constants::kFrameRestartRefusedNotice),
                                                "{frame}", utf8_text(exc.attr("frame")));
      runtime::print_stderr(
          runtime::replace_all(std::move(notice), "{reason}", utf8_text(exc.attr("reason"))));
      roll_back(path);
    } else if (error.matches(PyExc_Exception)) {
      {
        errors::HandlingException handling(exc);
        errors::report_internal_error(exc);
      }
      handle_desync(list_of({path}), reason("Unexepected error"));
    } else {
      // KeyboardInterrupt, SystemExit or another BaseException that the new code raised: it
      // cannot end the program from the reload's thread.
      show_stopped_reload(exc, list_of({path}));
      roll_back(path);
    }
  }
}

// Only prints. Both callers roll back right after it, which the message already announces.
void Core::show_stopped_reload(py::handle exc, py::handle paths) {
  errors::format_user_exception(exc);
  std::string names;
  for (py::handle path : paths) {
    if (!names.empty()) names += ", ";
    names += runtime::console_path(fspath_text(path));
  }
  runtime::print_stderr("tovarin: the new code of " + names + " raised " +
                        type_name(py::type::of(exc)) +
                        ", which does not end the program from a reload; its changes are undone "
                        "and the program keeps its code.");
}

// Undoes the latest reload between the two hooks. reload_saved() clears the patcher before it
// starts, so after an early failure there is little or nothing in it to undo.
void Core::roll_back(py::handle path) {
  auto& module_patcher = patcher();
  py::list views;
  try {
    // Read ahead of the rollback, so that both hooks receive the same list of what was executed.
    views = public_views(module_patcher.executed);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    py::object exc = errors::exception_of(error);
    errors::HandlingException handling(exc);
    diagnostics::log(Level::Error, "The public views of the rolled-back actions failed",
                     py::none(), /*with_traceback=*/true);
    views = py::list();
  }
  call_hook("before_rollback", path, views);
  module_patcher.rollback();
  call_hook("after_rollback", path, views);
}

// ---- Desync, rollback and full reload

void Core::on_many_files_modified(py::handle paths) {
  diagnostics::log(Level::Info, "Multiple files edited at once");
  on_module_files_modified(paths);
}

void Core::on_file_moved(py::handle source, py::handle destination) {
  log_with_path("File moved", source);
  // A file that the program did not load can move without a word on the console.
  if (module_registry().entry(source).empty()) return;
  runtime::print_stderr("tovarin: " + runtime::console_path(fspath_text(source)) +
                        " was renamed to " + runtime::console_path(fspath_text(destination)) +
                        "; the program keeps the code it last loaded from it, and the new name "
                        "loads when the program imports it or starts again.");
}

// Does nothing by itself, but construct() looks the method up as one of the watcher's hooks, so it
// has to exist.
void Core::on_file_event(py::handle) {}

// Ends this process so that the supervisor can start the program again. The hook and the notice
// come first because nothing after the exit would run.
void Core::full_reload(py::handle paths, py::handle details) {
  call_hook("before_full_reload", py::list(borrow(paths)));
  diagnostics::msg(with_reason(constants::kFullReloadNotice, details), logged_details(details),
                   /*print_stderr=*/true);
  diagnostics::test_hooks::pause();
  // Must precede the exit: a program may end with the same code on its own, and the written
  // request is what tells the two apart.
  request_full_reload();
  runtime::exit_with_code(constants::kFullReloadExitCode);
}

void Core::handle_desync(py::handle paths, py::handle details) {
  // With the option on, nothing is rolled back, as the process with its half-changed state is
  // about to end.
  if (truthy(reload_options().full_reload_on_desync)) {
    full_reload(paths, details);
    return;
  }
  // Undoes the reload without the rollback hooks, which belong to roll_back() and roll_back_all().
  patcher().rollback();
  std::string files = shown_files(paths);
  std::string notice = with_reason(constants::kDesyncRollbackNotice, details);
  if (!files.empty()) notice += " [" + files + "]";
  diagnostics::msg(notice, logged_details(details), /*print_stderr=*/true);
}

void Core::on_file_created(py::handle path) { log_with_path("File created", path); }

void Core::on_file_deleted(py::handle path) {
  log_with_path("File delete", path);
  // A deleted file matters to the user only if its code is still running.
  if (module_registry().entry(path).empty()) return;
  runtime::print_stderr("tovarin: " + runtime::console_path(fspath_text(path)) +
                        " was deleted; the program keeps the code it last loaded from it.");
}

void Core::on_other_file_modified(py::handle path) {
  try {
    notify_other_file_modified(path);
  } catch (py::error_already_set& error) {
    // A guarded failure ends here and the watcher goes on; every other error is passed to the
    // caller.
    if (!is_instance(errors::exception_of(error), errors::guarded_failure())) throw;
  }
}

void Core::notify_other_file_modified(py::handle path) {
  plugin_registry().on_other_file_modified(path);
}

// ---- Start, main loop and exit

void Core::run_on_start() {
  errors::internal_error_guard(
      [&] {
        // The user's own: it holds the cache key and the compiled code of frame reloading.
        py::object home = product_constant("HOME_DIR");
        // Stays empty while the directory is usable; any text in it ends the start with code 1.
        std::string problem;
        try {
          // The mode keeps other users out of a directory made here. exist_ok accepts one that is
          // already there and leaves its mode alone, which is why access is tested separately.
          home.attr("mkdir")(py::arg("mode") = 0700, py::arg("parents") = true,
                             py::arg("exist_ok") = true);
          py::object os = borrow(state().os);
          // Creating a file in a directory takes both the write and the search permission.
          if (!truthy(os.attr("access")(home, os.attr("W_OK") | os.attr("X_OK")))) {
            problem = "it cannot be written";
          }
        } catch (py::error_already_set& error) {
          if (!error.matches(PyExc_OSError)) throw;
          py::object reason = attr_or_none(error.value(), "strerror");
          problem = reason.is_none() ? errors::one_line(error.value()) : text_of(reason);
          // Replaces the system's "File exists", which would not explain why an existing path is a
          // problem.
          if (error.matches(PyExc_FileExistsError)) problem = "it is a file, not a directory";
        }
        if (!problem.empty()) {
          runtime::print_stderr("tovarin: cannot use " + fspath_text(home) + " (" + problem +
                                "): the engine keeps its per-user cache there. Remove or repair "
                                "it, or set HOME to another directory.");
          runtime::exit_with_code(1);
        }
      },
      /*critical=*/true, [this] { on_exit(); });
  // The program's own argument list, not a copy: a change made by the hook is the program's.
  errors::fatal_user_code_guard(/*critical=*/true,
                                [&] { config().attr("on_start")(state().sys.attr("argv")); });
}

// Services come before the program, so that saves made during its first moments are already seen.
// A failure among them is critical.
void Core::start() {
  errors::internal_error_guard([&] { start_services(); }, /*critical=*/true);
  run_main();
}

void Core::start_services() {
  // Records the trace function in force before the plug-ins, the watcher and the program get a
  // chance to set another.
  runtime::trace_control().attr("save_trace")(state().sys.attr("gettrace")());
  diagnostics::test_hooks::on_start();
  // Ahead of the watcher, because a save can reach the plug-ins as soon as watching begins.
  plugin_registry().start();
  try {
    part(watcher_).start();
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_OSError)) throw;
    // An OSError may carry no number, and limit_notice() gives an empty text for numbers it does
    // not know; both cases are thrown on. ENOSPC, for example, becomes the notice about
    // max_user_watches and a plain exit with 1.
    py::object number = attr_or_none(error.value(), "errno");
    std::string notice =
        number.is_none() ? std::string() : observer::limit_notice(number.cast<int>());
    if (notice.empty()) throw;
    diagnostics::msg(notice, py::none(), /*print_stderr=*/true);
    runtime::exit_with_code(1);
  }
}

void Core::warn_if_unwatched() {
  py::object file = attr_or_none(target, "file");
  // A target without a file has nothing that could be watched.
  if (file.is_none()) return;
  py::object os = borrow(state().os);
  py::object absolute = os.attr("path").attr("abspath")(file);
  if (should_track(absolute)) return;
  std::string shown = fspath_text(absolute);
  // Links are resolved on both sides, so a root reached through a link is not taken for another
  // directory. With root "/work/app", the file "/work/tools/run.py" gives "../tools/run.py" and
  // counts as outside, while "/work/app/build/run.py" gives "build/run.py" and must match an
  // ignored path.
  py::object relative = os.attr("path").attr("relpath")(
      os.attr("path").attr("realpath")(absolute), os.attr("path").attr("realpath")(root));
  if (utf8_text(relative).starts_with("..")) {
    runtime::print_stderr("tovarin: " + shown + " is not watched: it lies outside the working "
                          "directory " + fspath_text(root) + ". Start tovarin in the project's "
                          "directory, or add " + fspath_text(os.attr("path").attr("dirname")(
                          absolute)) + " to TOVARIN_PATH, to reload its changes.");
  } else {
    runtime::print_stderr("tovarin: " + shown + " is not watched: it matches an ignored path "
                          "(see \"What is watched\" in the README); its changes are not "
                          "reloaded.");
  }
}

void Core::run_main() {
  // Goes in before the target runs, since import hooks do not see modules imported earlier.
  errors::internal_error_guard([] { modules::import_hooks::install_import_hooks(); },
                               /*critical=*/true);
  // Not marked critical, as this only produces a warning.
  errors::internal_error_guard([this] { warn_if_unwatched(); });
  try {
    // Raised before the call, so that Ctrl-C from the program's first instruction on becomes a
    // KeyboardInterrupt and not a silent exit.
    program_running_ = true;
    target.attr("run")();
  } catch (py::error_already_set& error) {
    // This chain relies on end_program() not coming back: otherwise one ending would run on into
    // the tests for the next.
    if (error.matches(PyExc_KeyboardInterrupt)) {
      // Ctrl-C is a normal end; a KeyboardInterrupt the program raised itself is its uncaught
      // exception, shown as plain Python shows it.
      if (interrupted_) end_program(0);
      errors::format_user_exception(errors::exception_of(error));
      end_program(1);
    }
    // The failure has been shown by the guard that raised it, so only the exit code is left to
    // give.
    if (is_instance(error.value(), errors::user_code_failure())) end_program(1);
    // sys.exit() of the program: its code, as the interpreter takes it.
    if (error.matches(PyExc_SystemExit)) end_program(exit_code_of(error.value()));
    throw;
  }
  end_program(0);
}

void Core::end_program(int code) {
  // As the interpreter's own shutdown does: the non-daemon threads end (the watcher keeps
  // reloading meanwhile), then the exit handlers run.
  try {
    try {
      // Waits for the program's non-daemon threads, as Python does at its end; without it the exit
      // below would cut them off.
      state().threading.attr("_shutdown")();
    } catch (py::error_already_set& error) {
      // Ctrl-C while the program's threads end: the exit handlers still run.
      if (!error.matches(PyExc_KeyboardInterrupt)) throw;
    }
    // Called by hand because the process leaves through the engine's own exit step. A failure here
    // is logged and does not change the exit code.
    state().atexit.attr("_run_exitfuncs")();
  } catch (py::error_already_set& error) {
    py::object exc = errors::exception_of(error);
    errors::HandlingException handling(exc);
    diagnostics::log(Level::Error, "The program's shutdown failed", py::none(), true);
  }
  // Set only now, so that Ctrl-C still works while threads and exit handlers run, and is ignored
  // once the last step has begun.
  exiting_ = true;
  runtime::exit_with_code(code);
}

void Core::on_exit() {
  diagnostics::log(Level::Info, "On exit");
  // Tested instead of fetched through part(), because an exit may come when the watcher is absent.
  // It stops first, so that no new reload starts during the flushes.
  if (watcher_) watcher_->stop();
  // Crash reports still queued are sent before the process ends (at most 2 s).
  try {
    diagnostics::crash_reporter::flush_reports(diagnostics::crash_reporter::kExitFlushTimeout);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    diagnostics::log(Level::Debug, "Flushing the crash reports failed");
  }
  // Last, so that the records of the steps above are written as well.
  diagnostics::flush(/*blocking=*/true);
}

int Core::traverse(visitproc visit, void* arg) const {
  for (const py::object* ref :
       {&root, &target, &patcher_object, &frame_manager_object, &frame_restarter_object,
        &watcher_object, &kind_registry_object, &source_registry_object, &module_registry_object,
        &plugin_registry_object, &debugger_object}) {
    if (int error = visit_ref(*ref, visit, arg)) return error;
  }
  // Visited apart from the others because it is a py::list, and a braced list in a range loop
  // needs elements of one type.
  if (int error = visit_ref(actions, visit, arg)) return error;
  return PyRecord::traverse(visit, arg);
}

void Core::clear_references() {
  // The raw pointers go first: releasing the objects below can run Python code that calls back
  // into the core, and part() then throws instead of following a pointer to a freed part.
  source_registry_ = nullptr;
  module_registry_ = nullptr;
  kind_registry_ = nullptr;
  patcher_ = nullptr;
  watcher_ = nullptr;
  plugins_ = nullptr;
  // Dropped after plugins_, which plugin_hooks_of() may have pointed at this adapter.
  plugin_adapter_.reset();
  frame_restarter_ = nullptr;
  debugger_ = nullptr;
  for (py::object* ref : {&target, &patcher_object, &frame_manager_object,
                          &frame_restarter_object, &watcher_object, &kind_registry_object,
                          &source_registry_object, &module_registry_object,
                          &plugin_registry_object, &debugger_object}) {
    *ref = py::none();
  }
  // An empty list and not None, since print_actions() and the reloads treat the field as a list.
  actions = py::list();
}

py::handle core_class() { return state().core_class; }

// The request is copied, so the caller's buffer may go away. The descriptor is only stored and
// must stay open until a full reload writes to it; a negative one switches the request off.
void set_full_reload_channel(int fd, std::string_view request) {
  full_reload_fd = fd;
  full_reload_request = std::string(request);
}

}  // namespace vessik::core::reload_core
