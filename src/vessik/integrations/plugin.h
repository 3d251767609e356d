// tovarin.vessik.integrations.plugin: the base of the framework plug-ins and of their mementos,
// and the small class-building helpers that every plug-in module shares.
//
// `Plugin` is a data class (identity equality) whose hooks all do nothing: the plug-in registry
// creates a plug-in when the program loads a module of its framework and calls its hooks around
// module loads and reloads; a concrete plug-in overrides the hooks it needs. `PluginMemento` is the
// memento a plug-in takes when an injected frame starts (logging "Creating memento", "Restoring
// memento" and "Cleaning up memento"); it remembers its plug-in.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <string_view>

#include "vessik/pyclass.h"

namespace vessik::support::core_accessor {
class CoreContract;  // support/core_accessor.h
}  // namespace vessik::support::core_accessor

namespace vessik::integrations {

namespace py = pybind11;

// ---- Helpers for the plug-in modules

// A plug-in class (a data class that equals only itself) built and bound in its module.
py::object build_plugin_class(PyClass& cls);
// A C++ function stored on a class binds the instance like a method (PyInstanceMethod).
py::object as_method(py::object function);
// The module `name` when the program has loaded it (its entry in sys.modules), else none.
py::object loaded_module(const char* name);
// The framework module `name`, imported when it is not loaded yet; none when it cannot be
// imported (ImportError). The import bypasses the wrapped import function, so the engine's own
// imports are not reported to the plug-ins.
py::object framework_module(const char* name);
// Whether the plug-in has done the step that the instance attribute `name` marks (set to true
// once it is done); a plug-in without the attribute has not.
bool step_done(py::handle plugin, const char* name);
// The contract of the core that made the plug-in's registry.
support::core_accessor::CoreContract& core_of(py::handle plugin);
// Whether the user's function whose frame is starting (the innermost frame of code with a
// frame-reload header) holds a line breakpoint of the IDE's debugger that `core` reaches: one
// in its file that names it, or a debug adapter's (which names no function) within its lines.
// Asked at the start of every function while a database plug-in is active: file names are
// resolved once.
bool frame_has_breakpoint(support::core_accessor::CoreContract& core);

// The plug-in's child logger logs the message at INFO.
void log_info(py::handle plugin, const std::string& message);
// Runs one of the engine's own steps under the internal-error guard: a failure in it is reported
// and the result is false, so that the caller goes on without it.
bool guarded_step(const std::function<void()>& step);

// ---- Helpers for the database mementos

// The user's function whose frame is starting, or whose memento is being restored or cleaned up:
// the innermost frame that runs code with a frame-reload header, shown as its qualified name and
// file ("add_row in app.py", the file relative to the working directory when it is below it);
// "a function" when no such frame runs.
std::string shown_function();
// A memento's step on the user's database failed with `error` (an Exception): the log gets
// `log_message` at ERROR with the traceback, and the user sees `notice` in red, its "{function}"
// replaced by shown_function() and its "{error}" by the error's type and first line. The user's
// program goes on.
void report_database_failure(std::string_view log_message, std::string_view notice,
                             const py::error_already_set& error);
// Runs `step`; an Exception from it is reported with report_database_failure and false comes
// back. Other BaseExceptions pass.
bool database_step(std::string_view log_message, std::string_view notice,
                   const std::function<void()>& step);

// A context manager whose entry runs `enter` (when given) and gives back `pair`, and whose exit
// runs `leave` once after an entry, also when the block raised; it never suppresses.
py::object pair_guard(py::object pair, std::function<void()> enter = nullptr,
                      std::function<void()> leave = nullptr);

namespace plugin {

namespace detail {
// The module's classes and the objects they use, set by its initialisation.
struct State {
  py::handle import_module;  // importlib.import_module
  py::handle sys_modules;
  py::handle plugin;
  py::handle memento;
};
State& state();

// The guard that pair_guard makes (`PairGuard`).
struct PairGuard {
  py::object pair;
  std::function<void()> enter;
  std::function<void()> leave;
  bool entered = false;

  py::object enter_guard();
  bool exit_guard();
};

// The plug-in base's methods.
void plugin_post_init(py::object self);
bool plugin_frame_has_breakpoint(py::object self);
bool plugin_is_module(py::object self, py::object module, py::object name);
}  // namespace detail

// The classes, valid once the module is initialised.
py::handle plugin_class();
py::handle memento_class();

void init(py::module_& m);

}  // namespace plugin

}  // namespace vessik::integrations
