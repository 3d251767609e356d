#include "vessik/frames/frame_restarter.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vessik/base/engine_state.h"
#include "vessik/base/interpreter.h"
#include "vessik/base/product.h"
#include "vessik/base/switch_values.h"
#include "vessik/debugger/backend.h"
#include "vessik/debugger/bridge.h"
#include "vessik/diagnostics/errors.h"
#include "vessik/diagnostics/log.h"
#include "vessik/frames/frame_jump.h"
#include "vessik/frames/frame_metadata.h"
#include "vessik/frames/frame_names.h"
#include "vessik/frames/injection.h"
#include "vessik/pyutil.h"
#include "vessik/source_model/symbols.h"
#include "vessik/support/core_accessor.h"
#include "vessik/support/display_names.h"
#include "vessik/support/interpreter_frames.h"
#include "vessik/support/names_and_paths.h"
#include "vessik/support/source_text.h"
#include "vessik/support/stderr_filter.h"

namespace vessik::frames::frame_restarter {

namespace detail {
State& state() { return base::engine_state<State>(); }
}  // namespace detail

namespace {

namespace errors = diagnostics::errors;
using diagnostics::Level;
using frame_metadata::Names;

using detail::state;

constexpr const char* kHookNames[] = {"create_function_memento", "create_module_memento",
                                      "create_class_memento"};
constexpr const char* kFactoryNames[] = {"create_function_mementos", "create_module_mementos",
                                         "create_class_mementos"};
constexpr const char* kCacheName = "bytecode";

py::str text(std::string_view value) { return text_of_utf8(value); }

// ---- the memento factories: plain C functions, so that the call in every header costs no more
// than a built-in's. As methods of the class they take the restarter as self; bound into the
// builtins they take a capsule that holds the restarter (and keeps its object alive), so that the
// fast path looks nothing up.

template <MementoKind kind>
PyObject* run_factory(FrameRestarter* restarter) {
  PyObject* made = nullptr;
  if (!ran_for_c_call([&] { made = restarter->create_mementos(kind).release().ptr(); })) {
    return nullptr;
  }
  return made;
}

template <MementoKind kind>
PyObject* method_factory(PyObject* self, PyObject*) {
  auto* restarter = dynamic_cast<FrameRestarter*>(objects::PyRecord::of(self));
  if (!restarter) {
    PyErr_SetString(PyExc_TypeError, "a memento factory of a FrameRestarter");
    return nullptr;
  }
  return run_factory<kind>(restarter);
}

constexpr const char* kCapsuleName = "tovarin.vessik.frames.frame_restarter.factories";

struct BoundFactories {
  PyObject* restarter_object;  // a strong reference
  FrameRestarter* restarter;
};

void release_bound_factories(PyObject* capsule) {
  auto* bound = static_cast<BoundFactories*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  if (!bound) {
    PyErr_Clear();
    return;
  }
  Py_DECREF(bound->restarter_object);
  delete bound;
}

// ---- what every header calls: plain C functions bound into the builtins with a capsule that
// holds the restarter (and keeps its object alive), so that the fast path looks nothing up.

FrameRestarter* bound_restarter(PyObject* capsule) {
  auto* bound = static_cast<BoundFactories*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  return bound ? bound->restarter : nullptr;
}

std::unordered_map<const void*, PyObject*>& frame_mementos() { return state().frame_mementos; }

// Whether the frame's locals mapping, as it stands, holds the mode local (written there by the
// jump to the reload handler). Nothing is refreshed: a function frame whose locals nobody asked
// for has no mapping, and so no mode.
int has_mode(PyObject* locals, PyObject* mode_name) {
  if (!locals) return 0;
  if (PyDict_CheckExact(locals)) {
    if (PyDict_GetItemWithError(locals, mode_name)) return 1;
    return PyErr_Occurred() ? -1 : 0;
  }
  PyObject* value = PyObject_GetItem(locals, mode_name);
  if (value) {
    Py_DECREF(value);
    return 1;
  }
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
  PyErr_Clear();
  return 0;
}

// The header's first call: true when the frame was sent back to its header with a mode;
// otherwise the frame's mementos are taken (none for a generator, which can never restart and
// may stay suspended for good) and false is returned.
template <MementoKind kind>
PyObject* builtin_enter(PyObject* capsule, PyObject* mode_name) {
  FrameRestarter* restarter = bound_restarter(capsule);
  if (!restarter) return nullptr;
  const auto frame = support::runtime_utils::running_frame();
  const int mode = has_mode(frame.locals, mode_name);
  if (mode < 0) return nullptr;
  if (mode) Py_RETURN_TRUE;
  if (!frame.key) Py_RETURN_FALSE;
  // The common case, at every call of every function: no plug-in takes mementos.
  bool may_take = false;
  if (!ran_for_c_call([&] { may_take = restarter->may_take_mementos(kind, frame.code); })) {
    return nullptr;
  }
  if (!may_take) Py_RETURN_FALSE;
  if (frame.code && (frame.code->co_flags & frame_jump::kGeneratorFlags)) {
    // A generator may stay suspended for good: no clean-up at its end can be relied on.
    if (!ran_for_c_call([&] {
          if constexpr (kind == MementoKind::Function) restarter->refuse_mementos(frame.code);
        })) {
      return nullptr;
    }
    Py_RETURN_FALSE;
  }
  PyObject* mementos = run_factory<kind>(restarter);
  if (!mementos) return nullptr;
  if (PyList_Check(mementos) && PyList_GET_SIZE(mementos) == 0) {
    Py_DECREF(mementos);
    Py_RETURN_FALSE;
  }
  auto& table = frame_mementos();
  auto [entry, made] = table.try_emplace(frame.key, mementos);
  if (!made) {
    // The frame entered its header again without a mode: its earlier mementos end now.
    auto earlier = py::reinterpret_steal<py::object>(entry->second);
    entry->second = mementos;
    try {
      restarter->cleanup_mementos(earlier);
    } catch (py::error_already_set& error) {
      error.restore();
      return nullptr;
    }
  }
  Py_RETURN_FALSE;
}

// The mementos that the running frame took on entry (a new empty list when it took none).
PyObject* builtin_frame_mementos(PyObject*, PyObject*) {
  const auto frame = support::runtime_utils::running_frame();
  auto& table = frame_mementos();
  auto found = table.find(frame.key);
  if (found == table.end()) return PyList_New(0);
  return Py_NewRef(found->second);
}

// The header's `finally`: the running frame's mementos are cleaned up, exactly once. A memento
// whose clean-up fails is reported; the frame ends as it would have (its own exception, if
// any, goes on).
PyObject* builtin_exit(PyObject* capsule, PyObject*) {
  auto& table = frame_mementos();
  if (table.empty()) Py_RETURN_NONE;
  const auto frame = support::runtime_utils::running_frame();
  auto found = table.find(frame.key);
  if (found == table.end()) Py_RETURN_NONE;
  auto mementos = py::reinterpret_steal<py::object>(found->second);
  table.erase(found);
  FrameRestarter* restarter = bound_restarter(capsule);
  if (!restarter) return nullptr;
  if (!ran_for_c_call([&] { restarter->end_mementos(mementos); })) return nullptr;
  Py_RETURN_NONE;
}

#define VESSIK_FACTORY(kind, function, index, doc) \
  {kFactoryNames[index], &function<MementoKind::kind>, METH_NOARGS, doc}

constexpr const char* kFactoryDocs[] = {
    "The plug-ins' mementos for a function that starts.",
    "The plug-ins' mementos for a module body that starts.",
    "The plug-ins' mementos for a class body that starts."};

}  // namespace

PyMethodDef detail::method_factories[3] = {
    VESSIK_FACTORY(Function, method_factory, 0, kFactoryDocs[0]),
    VESSIK_FACTORY(Module, method_factory, 1, kFactoryDocs[1]),
    VESSIK_FACTORY(Class, method_factory, 2, kFactoryDocs[2]),
};

namespace {

PyMethodDef kHeaderCalls[] = {
    {"__create_function_mementos__", &builtin_enter<MementoKind::Function>, METH_O,
     "A function's header starts: true when the frame was sent back with a mode, else its "
     "mementos are taken."},
    {"__create_module_mementos__", &builtin_enter<MementoKind::Module>, METH_O,
     "A module body's header starts: true when the frame was sent back with a mode, else its "
     "mementos are taken."},
    {"__create_class_mementos__", &builtin_enter<MementoKind::Class>, METH_O,
     "A class body's header starts: true when the frame was sent back with a mode, else its "
     "mementos are taken."},
    {"__qm_frame_mementos__", &builtin_frame_mementos, METH_NOARGS,
     "The mementos that the running frame took when it started."},
    {"__qm_exit__", &builtin_exit, METH_NOARGS,
     "The running frame ends: its mementos are cleaned up."},
};
#undef VESSIK_FACTORY

// ---- logging

std::string shown_path(py::handle path) {
  return support::display_names::registry().shorten_name(text_of(path));
}

std::string shown_name(py::handle name) {
  return support::display_names::registry().pseudonym(text_of(name));
}

// ---- compile

// Definitions of the file (functions and classes, not the module itself) by their first line,
// decorators included; the later of two on one line wins.
std::map<std::int64_t, Names> definitions_by_line(const source_model::ModuleKey& key) {
  using source_model::SymbolType;
  std::map<std::int64_t, Names> by_line;
  for (const auto& [path, symbol] : key.collect_all()) {
    const SymbolType type = symbol->type();
    if (type != SymbolType::ScopeKey && type != SymbolType::DefinitionKey &&
        type != SymbolType::FunctionKey && type != SymbolType::ClassKey) {
      continue;
    }
    if (symbol->is_foreign() || !symbol->span || !symbol->span->first_line) continue;
    by_line[*symbol->span->first_line] = Names{symbol->full_name, symbol->relative_name()};
  }
  return by_line;
}

source_model::ModuleKeyPtr module_key_of(py::handle symbol_table) {
  auto key = std::dynamic_pointer_cast<source_model::ModuleKey>(
      source_model::symbol_ptr(symbol_table));
  if (!key) raise_error(PyExc_TypeError, "compile_injected_module expects a module's symbol table");
  if (!key->span) raise_error(PyExc_ValueError, "the module's symbol table carries no text");
  return key;
}

py::object compiled(py::handle source, py::handle filename, py::handle flags) {
  return py::reinterpret_borrow<py::object>(state().compile)(
      source, filename, "exec", flags, py::arg("dont_inherit") = true);
}

// ---- frames

// Raises FrameRestartRefused for the record's frame: the frame as the console names it (its
// function, its file and line) and the reason.
[[noreturn]] void raise_refusal(py::handle frame, py::handle record, const std::string& reason) {
  py::object code = frame.attr("f_code");
  std::string subject = utf8_text(code.attr("co_qualname"));
  if (subject == "<module>") subject = "the module body";
  const std::string shown = support::runtime_utils::console_path(fspath_text(record.attr("path")));
  py::object exc = py::reinterpret_borrow<py::object>(errors::frame_restart_refused())(text(reason));
  exc.attr("frame") = text(subject + " (" + shown + ", line " +
                           std::to_string(PyFrame_GetLineNumber(
                               reinterpret_cast<PyFrameObject*>(frame.ptr()))) +
                           ")");
  exc.attr("reason") = text(reason);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

void write_mode(py::handle frame, std::string_view mode) {
  frame.attr("f_locals")[state().mode_local] = text(mode);
  support::runtime_utils::locals_to_fast(frame);
}

}  // namespace

// ---- FrameRestarter

void FrameRestarter::post_init() {
  py::object self = self_object();
  mark_dont_trace();
  auto* bound = new BoundFactories{py::object(self).release().ptr(), this};
  auto capsule = py::reinterpret_steal<py::object>(
      PyCapsule_New(bound, kCapsuleName, &release_bound_factories));
  if (!capsule) {
    Py_DECREF(bound->restarter_object);
    delete bound;
    throw py::error_already_set();
  }
  for (PyMethodDef& definition : kHeaderCalls) {
    auto call = py::reinterpret_steal<py::object>(
        PyCFunction_NewEx(&definition, capsule.ptr(), nullptr));
    if (!call) throw py::error_already_set();
    state().builtins.attr(definition.ml_name) = call;
  }
  state().builtins.attr(text(names::kSysName)) = state().sys;
  // The built-ins that headers call under these names where a module binds `locals` or
  // `globals` itself.
  for (auto [alias, name] : {std::pair{injection::kEngineNames.locals, "locals"},
                             std::pair{injection::kEngineNames.globals, "globals"}}) {
    state().builtins.attr(text(alias)) = state().builtins.attr(name);
  }
  // In the per-user directory, never below the project: bytecode is code that will run.
  py::object home;
  try {
    home = state().path_class.attr("home")();
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_RuntimeError) && !error.matches(PyExc_KeyError)) throw;
    diagnostics::log(Level::Warning, "No home directory: injected bytecode is not cached");
    return;
  }
  cache = py::reinterpret_borrow<py::object>(frame_metadata::bytecode_cache_class())(
      home, py::arg("name") = kCacheName);
}

void FrameRestarter::mark_dont_trace() { debugger::backend::mark_engine_untraced(); }

py::object FrameRestarter::active_plugins() {
  if (!plugin_registry_) {
    PyObject* registry = nullptr;
    if (interpreter::lookup_attr(core.ptr(), state().plugin_registry.ptr(), &registry) < 0) {
      throw py::error_already_set();
    }
    plugin_registry_ = registry ? py::reinterpret_steal<py::object>(registry) : py::none();
    registry_ = dynamic_cast<support::core_accessor::PluginHooks*>(
        objects::PyRecord::of(plugin_registry_.ptr()));
  }
  // The engine's own registry is read directly: this runs at the start of every injected frame.
  if (registry_) return registry_->plugins();
  PyObject* plugins = nullptr;
  if (interpreter::lookup_attr(plugin_registry_.ptr(), state().active_plugins.ptr(), &plugins) < 0) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(plugins);
}

namespace {

// When a plug-in's function hook is asked, as its class says (`function_mementos`): false,
// never (it takes none); "at breakpoints", only for a function that holds a breakpoint; otherwise
// (a plug-in that does not say) at every function.
enum class Asked { Always, AtBreakpoints, Never };

Asked function_hook_asked(py::handle plugin) {
  // Kept for the last class asked while its attributes stay as they were (its version tag): the
  // active plug-ins are few, and this runs at every call of every function.
  static PyTypeObject* last_type = nullptr;
  static unsigned int last_version = 0;
  static Asked last_asked = Asked::Always;
  PyTypeObject* type = Py_TYPE(plugin.ptr());
  const bool versioned = PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
  if (versioned && type == last_type && interpreter::type_version(type) == last_version) {
    return last_asked;
  }
  PyObject* value = nullptr;
  if (interpreter::lookup_attr(reinterpret_cast<PyObject*>(type), state().function_mementos.ptr(),
                           &value) < 0) {
    throw py::error_already_set();
  }
  Asked asked = Asked::Always;
  if (value == Py_False) {
    asked = Asked::Never;
  } else if (value && PyUnicode_Check(value) &&
             PyUnicode_CompareWithASCIIString(value, names::kAtBreakpoints) == 0) {
    asked = Asked::AtBreakpoints;
  }
  Py_XDECREF(value);
  if (PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) {
    last_type = type;
    last_version = interpreter::type_version(type);
    last_asked = asked;
  }
  return asked;
}

}  // namespace

support::core_accessor::Debugger* FrameRestarter::core_debugger() {
  // Looked up once per core: this runs at the start of every function while a database plug-in
  // is active. A test's own core, which the contract does not know, has no debugger.
  if (!contract_known_) {
    try {
      contract_ = &support::core_accessor::contract_of(core);
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_TypeError)) throw;
      contract_ = nullptr;
    }
    contract_known_ = true;
  }
  return contract_ ? contract_->debugger() : nullptr;
}

bool FrameRestarter::may_take_mementos(MementoKind kind, PyCodeObject* code) {
  py::object plugins = active_plugins();
  if (!plugins) return false;
  if (!PyList_Check(plugins.ptr())) return true;
  const Py_ssize_t size = PyList_GET_SIZE(plugins.ptr());
  if (size == 0) return false;
  if (kind != MementoKind::Function || !code) return true;
  // Without a copy of the list or any new object: this runs at every call of every function.
  bool at_breakpoints = false;
  for (Py_ssize_t i = 0; i < size; ++i) {
    const Asked asked = function_hook_asked(PyList_GET_ITEM(plugins.ptr(), i));
    if (asked == Asked::Always) return true;
    at_breakpoints = at_breakpoints || asked == Asked::AtBreakpoints;
  }
  return at_breakpoints && debugger::bridge::code_has_breakpoint(
                               core_debugger(), reinterpret_cast<PyObject*>(code));
}

void FrameRestarter::refuse_mementos(PyCodeObject* code) {
  auto* object = reinterpret_cast<PyObject*>(code);
  if (told_.count(object)) return;
  py::object plugins = active_plugins();
  if (!plugins || !PyList_Check(plugins.ptr()) || PyList_GET_SIZE(plugins.ptr()) == 0 ||
      !debugger::bridge::code_has_breakpoint(core_debugger(), object)) {
    return;
  }
  bool would_take = false;
  for (py::handle plugin : py::list(plugins)) {
    if (function_hook_asked(plugin) == Asked::AtBreakpoints &&
        truthy(attr_or_none(plugin, "takes_function_mementos")())) {
      would_take = true;
      break;
    }
  }
  if (!would_take) return;
  // Once per function (its code objects are kept).
  told_.insert(py::reinterpret_borrow<py::object>(object).release().ptr());
  const std::string function =
      utf8_text(py::handle(code->co_qualname)) + " in " +
      support::runtime_utils::console_path(fspath_text(py::handle(code->co_filename)));
  diagnostics::log(Level::Info, "No memento for a generator");
  support::runtime_utils::print_stderr(
      support::runtime_utils::replace_all(std::string(base::kNoMementoNotice), "{function}",
                                          function));
}

py::list FrameRestarter::create_mementos(MementoKind kind) {
  const int index = static_cast<int>(kind);
  py::list mementos;
  py::handle failing = core;
  try {
    py::object plugins = active_plugins();
    if (!plugins || (PyList_Check(plugins.ptr()) && PyList_GET_SIZE(plugins.ptr()) == 0)) {
      return mementos;
    }
    // Whether the function holds a breakpoint, asked once for the plug-ins that take function
    // mementos only then (the database plug-ins): their hooks are not called for the other
    // functions, which are nearly all of the program's calls.
    std::optional<bool> holds_breakpoint;
    for (py::handle plugin : py::list(plugins)) {
      failing = plugin;
      const Asked asked =
          kind == MementoKind::Function ? function_hook_asked(plugin) : Asked::Always;
      if (asked == Asked::Never) continue;
      if (asked == Asked::AtBreakpoints) {
        if (!holds_breakpoint) {
          auto* code = reinterpret_cast<PyObject*>(support::runtime_utils::running_frame().code);
          holds_breakpoint = debugger::bridge::code_has_breakpoint(core_debugger(), code);
        }
        if (!*holds_breakpoint) continue;
      }
      py::object memento = plugin.attr(kHookNames[index])();
      if (truthy(memento)) mementos.append(memento);
    }
    return mementos;
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    report_hook_failure(failing, kind, error);
  }
  // The frame runs without mementos: those taken before the failure are released.
  for (py::handle memento : mementos) {
    try {
      memento.attr("cleanup")();
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_Exception)) throw;
      report_hook_failure(py::type::handle_of(memento), kind, error);
    }
  }
  return py::list();
}

void FrameRestarter::report_hook_failure(py::handle plugin, MementoKind kind,
                                         py::error_already_set& error) {
  if (!reported_.insert({plugin.ptr(), static_cast<int>(kind)}).second) {
    diagnostics::log(Level::Debug, "A memento hook failed again; the frame runs without mementos");
    return;
  }
  try {
    errors::internal_error_guard([&] { throw error; });
  } catch (py::error_already_set& guarded) {
    if (!guarded.matches(errors::guarded_failure())) throw;
  }
}

void FrameRestarter::cleanup_mementos(py::handle mementos) {
  for (py::handle memento : mementos) memento.attr("cleanup")();
}

void FrameRestarter::end_mementos(py::handle mementos) {
  // The frame's own exception, when it ends with one, is kept across the clean-ups.
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  for (py::handle memento : mementos) {
    try {
      memento.attr("cleanup")();
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_Exception)) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        throw;
      }
      report_cleanup_failure(error);
    }
  }
  PyErr_Restore(type, value, traceback);
}

void FrameRestarter::report_cleanup_failure(py::error_already_set& error) {
  try {
    errors::internal_error_guard([&] { throw error; });
  } catch (py::error_already_set& guarded) {
    if (!guarded.matches(errors::guarded_failure())) throw;
  }
}

py::object FrameRestarter::compile_injected_module(py::handle symbol_table) {
  if (base::is_set(base::debug_switches().dev.fail_injection)) {
    PyErr_SetString(PyExc_RuntimeError, "Injection Error");
    throw py::error_already_set();
  }
  auto key = module_key_of(symbol_table);
  py::str path = text(key->path);
  if (diagnostics::log_enabled(Level::Debug)) {
    diagnostics::log(Level::Debug,
                     "Injecting " + support::display_names::registry().shorten_name(key->path));
  }
  py::object path_object = state().path_class(path);
  if (!cache.is_none()) {
    py::object entry = cache.attr("load")(path_object);
    if (truthy(entry) && frame_metadata::entry_matches(entry, key->content_hash)) {
      try {
        return entry.attr("load")();
      } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        diagnostics::log(Level::Debug, "Ignored cached bytecode that does not load");
      }
    }
  }
  const auto& lines = key->span->line_list();
  py::str source = text(
      support::source_text::join_lines(lines, 1, static_cast<std::int64_t>(lines.size())));
  py::object tree = injection::inject_tree(compiled(source, path, state().only_ast));
  const auto by_line = definitions_by_line(*key);
  py::object code = frame_metadata::with_metadata(
      compiled(tree, path, py::int_(0)),
      [&](std::int64_t line) -> std::optional<Names> {
        auto found = by_line.find(line);
        if (found == by_line.end()) return std::nullopt;
        return found->second;
      },
      Names{key->full_name, key->relative_name()});
  if (!cache.is_none()) {
    cache.attr("store")(frame_metadata::dump_bytecode(path_object, code, text(key->content_hash)));
  }
  return code;
}

py::object FrameRestarter::compile_injected_statements(py::handle symbol_table,
                                                       py::handle tree) {
  auto key = module_key_of(symbol_table);
  py::str path = text(key->path);
  py::object injected =
      injection::inject_tree(py::reinterpret_borrow<py::object>(tree));
  const auto by_line = definitions_by_line(*key);
  return frame_metadata::with_metadata(
      compiled(injected, path, py::int_(0)),
      [&](std::int64_t line) -> std::optional<Names> {
        auto found = by_line.find(line);
        if (found == by_line.end()) return std::nullopt;
        return found->second;
      },
      Names{key->full_name, key->relative_name()});
}

void FrameRestarter::jump_to_reload_handler(py::handle record) {
  if (base::is_set(base::debug_switches().dev.fail_frame_reload)) {
    PyErr_SetString(PyExc_RuntimeError, "Frame Reload Error");
    throw py::error_already_set();
  }
  py::object frame = record.attr("py_obj");
  py::object target = record.attr("code").attr("first_line");
  if (diagnostics::log_enabled(Level::Info)) {
    py::dict data;
    data["file"] = text(shown_path(record.attr("path")));
    data["frame_name"] = text(shown_name(record.attr("full_name")));
    data["last_f_lineno"] = record.attr("line");
    data["jump_line_no"] = target;
    diagnostics::log(Level::Info, "Jumping to reload handler", data);
  }
  ensure_restartable(record);
  write_mode(frame, names::frame_mode::kRestart);
  try {
    frame_jump::move_to_line(frame, target);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ValueError)) throw;
    refuse(record, "the interpreter refuses to move it (" +
                       errors::one_line(errors::exception_of(error)) + ")");
  }
  record.attr("stop_tracing")();
}

void FrameRestarter::ensure_restartable(py::handle record) {
  const std::string reason =
      frame_jump::why_not_movable(record.attr("py_obj"), record.attr("thread_id"));
  if (!reason.empty()) refuse(record, reason);
}

// A frame that cannot be restarted goes on with its old code, marked stale; the refusal is the
// reload's expected outcome (the core rolls the reload back and tells the user why).
void FrameRestarter::refuse(py::handle record, const std::string& reason) {
  py::object frame = record.attr("py_obj");
  write_mode(frame, names::frame_mode::kStale);
  if (diagnostics::log_enabled(Level::Error)) {
    py::dict data;
    data["jump_to_f_lineno"] = record.attr("code").attr("first_line");
    data["file"] = text(shown_path(record.attr("path")));
    data["frame_name"] = text(shown_name(record.attr("full_name")));
    data["reason"] = text(reason);
    diagnostics::log(Level::Error, "Couldn't jump", data);
  }
  raise_refusal(frame, record, reason);
}

int FrameRestarter::traverse(visitproc visit, void* arg) const {
  for (const py::object* ref : {&core, &debugger, &cache, &plugin_registry_}) {
    if (int error = objects::visit_ref(*ref, visit, arg)) return error;
  }
  return 0;
}

void FrameRestarter::clear_references() {
  for (py::object* ref : {&core, &debugger, &cache, &plugin_registry_}) *ref = py::none();
  registry_ = nullptr;
  forget_contract();
  reported_.clear();
  for (PyObject* code : told_) Py_DECREF(code);
  told_.clear();
}

py::object make_frame_restarter(py::handle core, py::handle debugger) {
  return py::reinterpret_borrow<py::object>(state().restarter_class)(core, debugger);
}

support::core_accessor::FrameRestarter* restarter_of(py::handle restarter) {
  return dynamic_cast<FrameRestarter*>(objects::PyRecord::of(restarter.ptr()));
}

}  // namespace vessik::frames::frame_restarter
