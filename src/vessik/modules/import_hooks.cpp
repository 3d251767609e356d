#include "vessik/modules/import_hooks.h"

#include <optional>
#include <string>
#include <vector>

#include "vessik/base/engine_state.h"
#include "vessik/base/interpreter.h"
#include "vessik/diagnostics/errors.h"
#include "vessik/diagnostics/log.h"
#include "vessik/modules/module_records.h"
#include "vessik/pyclass.h"  // super_of
#include "vessik/pyutil.h"
#include "vessik/source_model/registry.h"
#include "vessik/source_model/source_file.h"
#include "vessik/support/core_accessor.h"
#include "vessik/support/display_names.h"
#include "vessik/support/names_and_paths.h"

namespace vessik::modules::import_hooks {

detail::State& detail::state() { return base::engine_state<detail::State>(); }

namespace {

using detail::state;

namespace core_accessor = support::core_accessor;
namespace errors = diagnostics::errors;
using module_records::ModuleObject;
using objects::object_tree::as;

constexpr const char* kMainName = "__main__";

py::handle builtins_module() { return state().builtins; }

py::handle str_type() { return reinterpret_cast<PyObject*>(&PyUnicode_Type); }

bool text_is(py::handle obj, std::string_view text) { return utf8_text(py::str(obj)) == text; }

void set_hooks_installed(bool value) {
  state().hooks_installed = value;
  if (state().module) state().module.attr("hooks_installed") = py::bool_(value);
}

[[noreturn]] void unsupported(const std::string& what) {
  PyErr_SetString(PyExc_RuntimeError, ("Unsupported interpreter: " + what).c_str());
  throw py::error_already_set();
}

// What the hooks and the module records use of the interpreter's import system.
void check_import_system() {
  py::object bootstrap = py::module_::import("importlib._bootstrap");
  if (!has_attr(bootstrap, "_call_with_frames_removed")) {
    unsupported("importlib._bootstrap has no _call_with_frames_removed");
  }
  py::object finder = py::module_::import("importlib.machinery").attr("FileFinder")(".");
  if (!PyList_Check(attr_or_none(finder, "_loaders").ptr())) {
    unsupported("the file finder keeps no list of loaders (FileFinder._loaders)");
  }
}

std::string normalised(py::handle path) { return utf8_text(state().abspath(path)); }

std::string resolved(py::handle path) { return utf8_text(real_path(path)); }

// Computed by the installation, before the tracking path hook is in place.
const std::vector<std::string>& library_dirs() {
  if (state().library_dirs) return *state().library_dirs;
  py::list dirs;
  py::dict paths = py::module_::import("sysconfig").attr("get_paths")();
  for (const char* key : {"stdlib", "platstdlib", "purelib", "platlib"}) {
    if (paths.contains(key)) dirs.append(paths[key]);
  }
  py::object site = py::module_::import("site");
  if (py::object packages = attr_or_none(site, "getsitepackages"); !packages.is_none()) {
    for (py::handle dir : packages()) dirs.append(dir);
  }
  if (py::object user = attr_or_none(site, "getusersitepackages"); !user.is_none()) {
    dirs.append(user());
  }
  dirs.append(py::str(support::runtime_utils::package_dir()));
  std::vector<std::string> result;
  for (py::handle dir : dirs) {
    if (!PyUnicode_Check(dir.ptr())) continue;
    result.push_back(normalised(dir));
    result.push_back(resolved(dir));
  }
  state().library_dirs = std::move(result);
  return *state().library_dirs;
}

bool at_or_inside(const std::string& path, const std::vector<std::string>& dirs) {
  for (const auto& dir : dirs) {
    if (path == dir || support::runtime_utils::is_inside(path, dir)) return true;
  }
  return false;
}

// The finder of the wrapped hook, with the tracking loader first for ".py" files unless the
// directory is a library's.
py::object tracking_path_hook(py::handle wrapped, py::handle path) {
  py::object finder = wrapped(path);
  if (is_library_dir(path)) return finder;
  py::object loaders = attr_or_none(finder, "_loaders");
  if (PyList_Check(loaders.ptr())) {
    py::tuple pair = py::make_tuple(py::str(".py"), state().loader_class);
    if (PyList_Insert(loaders.ptr(), 0, pair.ptr()) < 0) throw py::error_already_set();
  }
  return finder;
}

// What follows every import: the plug-in registry of a running core hears of what it gave,
// unless it knows that module already or that is one of the engine's own modules.
void after_import(PyObject* result) {
  // Installed only by a running core; without one there is no plug-in registry to tell.
  auto* core = core_accessor::running_if_ready();
  if (!core) return;
  core_accessor::PluginHooks& registry = core->plugin_registry();
  if (registry.knows_module(result)) return;
  py::object held;
  PyObject* name = module_dict_name(result);
  if (!name) {
    held = name_attr(result);
    if (!held || held.is_none()) return;
    name = held.ptr();
  }
  if (PyUnicode_Check(name)) {
    Py_ssize_t engine =
        PyUnicode_Tailmatch(name, state().engine_prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (engine < 0) throw py::error_already_set();
    if (engine) return;
  }
  registry.on_module_loaded(result);
}

// builtins.__import__ while the hooks are installed: the interpreter's import, then the plug-in
// registry hears of the result. Called for every import statement of the program, most of them
// of modules loaded long before: the interpreter's own import function is called directly with
// the positional arguments that the import statement passes, anything else goes through the
// function found at load.
PyObject* tracking_import(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* result = nullptr;
  if (state().interpreter_import && !kwnames && nargs >= 1 && nargs <= 5 &&
      (nargs < 5 || PyLong_CheckExact(args[4]))) {
    int level = 0;
    if (nargs == 5) {
      level = interpreter::long_as_int(args[4]);
      if (level == -1 && PyErr_Occurred()) return nullptr;
    }
    result = PyImport_ImportModuleLevelObject(args[0], nargs > 1 ? args[1] : nullptr,
                                              nargs > 2 ? args[2] : nullptr,
                                              nargs > 3 ? args[3] : nullptr, level);
  } else {
    result =
        PyObject_Vectorcall(state().saved_import.ptr(), args, static_cast<size_t>(nargs), kwnames);
  }
  if (!result) return nullptr;
  if (!ran_for_c_call([&] { after_import(result); })) {
    Py_DECREF(result);
    return nullptr;
  }
  return result;
}

}  // namespace

namespace detail {

PyMethodDef tracking_import_def = {
    "tracking_import",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&tracking_import)),
    METH_FASTCALL | METH_KEYWORDS,
    "tracking_import($module, /, name, globals=None, locals=None, fromlist=(), level=0)\n--\n\n"
    "The interpreter's import, then the plug-in registry hears of the module."};

// Whether `function` is the interpreter's own builtins.__import__.
bool is_interpreter_import(py::handle function) {
  if (!PyCFunction_Check(function.ptr())) return false;
  auto* builtin = reinterpret_cast<PyCFunctionObject*>(function.ptr());
  return builtin->m_ml && std::string_view(builtin->m_ml->ml_name) == "__import__" &&
         builtin->m_self == state().builtins.ptr();
}

}  // namespace detail

namespace {

// ---- The loader

// The one normal form of a source path (absolute, links resolved) that the registries, the
// watcher and the reload core share.
py::object path_of_module_file(py::handle module) {
  return path_object(source_model::SourceRegistry::normalise(module.attr("__file__")));
}

bool refused(py::handle record) {
  auto file = as<ModuleObject>(record).source_file();
  return file && file->refusal;
}

// A tracked file that the source model could not take (unreadable, undecodable, not parsed): the
// import fails as it would without the engine, with the interpreter's own error for the file's
// bytes, and the module gets no record. Should the interpreter take bytes that the source model
// refused, the module runs untracked instead.
void raise_refusal(py::handle loader, py::handle module, py::handle record) {
  auto& module_record = as<ModuleObject>(record);
  auto file = module_record.source_file();
  py::object error = file->refusal;
  core_accessor::running().module_registry().remove(record);
  if (!is_instance(error, PyExc_OSError)) {
    error = source_model::interpreter_error(file->bytes(), file->path);
    if (!error) {
      if (diagnostics::log_enabled(diagnostics::Level::Warning)) {
        py::dict data;
        data["file"] = text_of_utf8(support::display_names::registry().shorten_name(file->path));
        diagnostics::log(diagnostics::Level::Warning,
                         "The source model refused a file that the interpreter compiles; it runs "
                         "untracked", data);
      }
      super_of(state().loader_class, loader).attr("exec_module")(module);
      return;
    }
  }
  raise(error);
}

}  // namespace

namespace detail {

void loader_init(py::handle self, py::args args, py::kwargs kwargs) {
  py::object as_main = py::bool_(false);
  if (kwargs.contains("as_main")) {
    as_main = py::bool_(truthy(kwargs["as_main"]));
    PyDict_DelItemString(kwargs.ptr(), "as_main");
  }
  py::object init = super_of(state().loader_class, self).attr("__init__");
  PyObject* done = PyObject_Call(init.ptr(), args.ptr(), kwargs.ptr());
  if (!done) throw py::error_already_set();
  Py_DECREF(done);
  self.attr("as_main") = as_main;
}

bool loader_should_track(py::handle path) {
  if (utf8_text(path.attr("suffix")) == ".pyc") return false;
  auto* core = core_accessor::running_if_ready();
  return core && core->should_track(path);
}

void loader_exec_module(py::handle self, py::handle module) {
  py::object path = path_of_module_file(module);
  py::object as_main_flag = optional_attr(self, "as_main");
  const bool as_main = as_main_flag && truthy(as_main_flag);
  if (!loader_should_track(path)) {
    if (as_main) module.attr("__name__") = state().alias_class(module.attr("__name__"));
    super_of(state().loader_class, self).attr("exec_module")(module);
    return;
  }
  py::object record = errors::internal_error_guard(
      [&] {
        py::object made = core_accessor::running().module_registry().create(module, path);
        {
          source_model::RefusalsToImporter to_importer;
          as<ModuleObject>(made).preprocess();
        }
        if (refused(made)) return made;
        py::object name = module.attr("__name__");
        if (as_main || equal(name, py::str(kMainName))) {
          module.attr("__name__") = state().probe_class(name, made);
        }
        return made;
      },
      /*critical=*/true);
  auto& module_record = as<ModuleObject>(record);
  if (refused(record)) {
    raise_refusal(self, module, record);
    return;
  }
  // The module's own code runs outside the guard: its exceptions reach the importer unchanged.
  try {
    module_record.run();
  } catch (py::error_already_set&) {
    // A text that does not compile never ran: the module is not loaded.
    if (module_record.code.is_none()) core_accessor::running().module_registry().remove(record);
    throw;
  }
  errors::internal_error_guard([&] { module_record.source_file()->process(); },
                               /*critical=*/true);
}

// ---- The main module's names

py::object new_text(py::handle cls, py::handle text) {
  return str_type().attr("__new__")(cls, text);
}

py::object reduce_to_text(py::handle self) {
  // Pickled as the plain text: the instance's own state (the probe's record) stays behind.
  PyObject* text = PyObject_Str(self.ptr());  // an exact str copy of the text
  if (!text) throw py::error_already_set();
  return py::make_tuple(str_type(), py::make_tuple(py::reinterpret_steal<py::object>(text)));
}

// The main module's name equals its own text as well (its dotted name when the program runs as
// a module), which is also what it hashes as: pickle and typing find the module in sys.modules
// by the __module__ of its objects.
bool same_text(py::handle self, py::handle other) {
  if (!PyUnicode_Check(other.ptr())) return false;
  int order = PyUnicode_Compare(self.ptr(), other.ptr());
  if (order == -1 && PyErr_Occurred()) throw py::error_already_set();
  return order == 0;
}

bool probe_equals(py::handle self, py::handle other) {
  if (!truthy(self.attr("entered")) && !is_instance_of(other, state().probe_class) &&
      equal(other, py::str(kMainName))) {
    self.attr("entered") = py::bool_(true);
    auto& record = as<ModuleObject>(self.attr("module"));
    record.source_file()->process();
    if (diagnostics::log_enabled(diagnostics::Level::Info)) {
      py::dict data;
      data["file"] =
          text_of_utf8(support::display_names::registry().shorten_name(text_of(record.path)));
      diagnostics::log(diagnostics::Level::Info, "Entering __main__", data);
    }
  }
  return text_is(other, kMainName) || same_text(self, other);
}

}  // namespace detail

bool is_library_dir(py::handle path_entry) {
  std::string text = utf8_text(py::str(path_entry));
  if (text.find("site-packages") != std::string::npos) return true;
  if (text.find("python3") != std::string::npos) return true;
  const auto& dirs = library_dirs();
  return at_or_inside(normalised(py::str(path_entry)), dirs) ||
         at_or_inside(resolved(py::str(path_entry)), dirs);
}

void install_import_hooks() {
  builtins_module().attr("__import__") = state().tracking_import;
  if (state().hooks_installed) return;
  check_import_system();
  library_dirs();
  py::list path_hooks = py::module_::import("sys").attr("path_hooks");
  std::optional<std::size_t> position;
  for (std::size_t i = 0; i < py::len(path_hooks); ++i) {
    // An entry without a text name (a callable object some library added) is not the finder's.
    py::object name = attr_or_none(path_hooks[i], "__name__");
    if (PyUnicode_Check(name.ptr()) && utf8_text(name).find("FileFinder") != std::string::npos) {
      position = i;
      break;
    }
  }
  if (!position) unsupported("sys.path_hooks holds no file finder hook");
  py::object wrapped = path_hooks[*position];
  path_hooks[*position] = py::cpp_function(
      [wrapped](py::object path) { return tracking_path_hook(wrapped, path); },
      py::name("tracking_path_hook"), py::arg("path"));
  py::module_::import("sys").attr("path_importer_cache").attr("clear")();
  py::module_::import("importlib").attr("invalidate_caches")();
  set_hooks_installed(true);
}

void restore_builtin_import() { builtins_module().attr("__import__") = state().saved_import; }

py::handle tracking_source_loader_class() { return state().loader_class; }
py::handle main_name_probe_class() { return state().probe_class; }
py::handle main_name_alias_class() { return state().alias_class; }

}  // namespace vessik::modules::import_hooks
