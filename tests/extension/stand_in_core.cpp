// The stand-in for the reload core under which the engine's own tests and benchmarks load and
// reload modules.
//
// StandInCore(root, kinds=(), sources=None, tracks=None, on_exit=None, plugins=None) implements
// the core contract (support/core_accessor.h) with the engine's real parts, built in the core's
// order: a plug-in registry of the given kinds (`plugin_registry.kinds`, a list that tests may
// change, and `plugin_registry.loaded`, every module handed to it), or the engine's own that
// `plugins(core)` makes (the class PluginRegistry), the kind registry, the patcher, the source
// registry (rooted at `sources`, the root by default) and the module registry. Its watcher
// tracks the files under the root, or asks `tracks(path)`, and keeps the patterns that plug-ins
// add in `watched`; `on_exit()` is called by the exit step. `debugger` and `frame_restarter`
// are none or objects of the test's own with `initial_breakpoint_files`, `global_debugger` and
// `breakpoints_by_file()` (a debugger bridge will do) and `compile_injected_module(symbol)`.
// `publish()` makes it the running core; tests that publish run in a fresh interpreter.
//
// The engine keeps its symbols to itself (hidden visibility), and this module links none of the
// engine's code: a second copy would hold a second, empty copy of the engine's state. It reaches
// the engine at run time only: it builds the parts through the engine's Python classes, finds
// their C++ objects through pybind11's registry of types (which every module of the process
// shares), attaches and publishes itself through the capsule that the engine's core accessor
// module publishes, and implements the contract's interfaces, whose code lives in the header.
// The engine's headers serve for their declarations only: no engine function is called.
#include "stand_in_core.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vessik/integrations/plugin_registry.h"
#include "vessik/support/core_accessor.h"

namespace {

namespace core_accessor = vessik::support::core_accessor;
using vessik::integrations::plugin_registry::PluginRegistry;
using vessik::modules::module_records::ModuleRegistry;
using vessik::modules::patcher::ModulePatcher;
using vessik::objects::kind_registry::KindRegistry;
using vessik::source_model::SourceRegistry;

// Failures leave as Python errors, the one currency of failures in the engine's C++ calls.
[[noreturn]] void raise_error(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

bool truthy(py::handle obj) {
  int result = PyObject_IsTrue(obj.ptr());
  if (result < 0) throw py::error_already_set();
  return result != 0;
}

py::object engine_class(const char* module, const char* name) {
  return py::module_::import(module).attr(name);
}

// The C++ object inside an instance of the engine's pybind11 class `cls` (or of a subclass).
void* engine_object(py::handle obj, py::handle cls, const char* what) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  py::detail::type_info* info = py::detail::get_type_info(type);
  if (info && PyObject_TypeCheck(obj.ptr(), type)) {
    auto v_h = reinterpret_cast<py::detail::instance*>(obj.ptr())->get_value_and_holder(info, false);
    if (v_h && v_h.value_ptr()) return v_h.value_ptr();
  }
  raise_error(PyExc_TypeError, std::string(what) + ": not an instance of the engine's " +
                                   reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_name);
}

template <typename T>
T* engine_part(py::handle obj, const char* module, const char* name) {
  return static_cast<T*>(engine_object(obj, engine_class(module, name), name));
}

// The engine's entry points for a core of another module.
const core_accessor::CoreInterface& engine() {
  static const core_accessor::CoreInterface* interface = nullptr;
  if (!interface) {
    py::object capsule =
        engine_class("tovarin.vessik.support.core_accessor", "_core_interface");
    auto* found = static_cast<const core_accessor::CoreInterface*>(
        PyCapsule_GetPointer(capsule.ptr(), core_accessor::kCoreInterfaceCapsule));
    if (!found) throw py::error_already_set();
    if (found->size != sizeof(core_accessor::CoreInterface)) {
      raise_error(PyExc_ImportError,
                  "vessik_testing was built for another build of tovarin.vessik: "
                  "run scripts/setup again");
    }
    interface = found;
  }
  return *interface;
}

void checked(bool done) {
  if (!done) throw py::error_already_set();
}

// The components of a path text split at "/", without empty and "." components.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// Whether `dir` is a proper ancestor of `path`, component by component as the texts stand.
bool is_inside(std::string_view path, std::string_view dir) {
  if (path.substr(0, 1) != "/" || dir.substr(0, 1) != "/") return false;
  auto file_parts = components(path);
  auto dir_parts = components(dir);
  if (file_parts.size() <= dir_parts.size()) return false;
  for (std::size_t i = 0; i < dir_parts.size(); ++i) {
    if (file_parts[i] != dir_parts[i]) return false;
  }
  return true;
}

// The plug-in registry of the stand-in: the kinds it was given, the modules it was handed.
class StandInPlugins : public core_accessor::PluginHooks {
 public:
  py::list kinds;
  py::list loaded;

  void on_module_loaded(py::handle module) override { loaded.append(module); }
  py::list all_value_comparers() override { return py::list(kinds); }
  void before_module_reload(py::handle) override {}
  void after_reload_actions(py::handle, py::handle) override {}
  void on_other_file_modified(py::handle) override {}
  void start() override {}
  py::object plugins() override { return py::list(); }
};

// A frame restarter or debugger of the test's own, asked through the contract.
class TestFrameRestarter : public core_accessor::FrameRestarter {
 public:
  py::object target = py::none();
  py::object compile_injected_module(py::handle symbol_table) override {
    return target.attr("compile_injected_module")(symbol_table);
  }
  py::object compile_injected_statements(py::handle symbol_table, py::handle tree) override {
    if (py::hasattr(target, "compile_injected_statements")) {
      return target.attr("compile_injected_statements")(symbol_table, tree);
    }
    return py::module_::import("builtins")
        .attr("compile")(tree, py::str(symbol_table.attr("path")), py::str("exec"),
                         py::arg("dont_inherit") = true);
  }
};

class TestDebugger : public core_accessor::Debugger {
 public:
  py::object target = py::none();
  bool had_breakpoints(py::handle path) override {
    // As the debugger bridge answers: the file's real path among its initial files.
    py::object os = py::module_::import("os");
    py::object real = engine_class("pathlib", "Path")(
        os.attr("path").attr("realpath")(os.attr("fspath")(path)));
    int found = PySequence_Contains(target.attr("initial_breakpoint_files").ptr(), real.ptr());
    if (found < 0) throw py::error_already_set();
    return found != 0;
  }
  py::dict breakpoints_by_file() override {
    if (!truthy(target.attr("global_debugger"))) return py::dict();
    return target.attr("breakpoints_by_file")();
  }
};

class StandInCore : public core_accessor::CoreContract {
 public:
  // The constructor's arguments.
  py::object root = py::none();
  py::object kinds = py::tuple();
  py::object sources = py::none();
  py::object tracks = py::none();
  py::object exit_step = py::none();  // `on_exit`
  py::object plugins = py::none();    // makes the plug-in registry from the core, or none
  py::list watched;                   // the patterns that plug-ins added to the watcher

  // The parts; the Python objects hold the typed ones.
  py::object plugins_object = py::none();
  py::object kind_registry_object = py::none();
  py::object patcher_object = py::none();
  py::object source_registry_object = py::none();
  py::object module_registry_object = py::none();
  py::object frame_manager_object = py::none();  // a test's own, or none
  TestFrameRestarter restarter;
  TestDebugger debugger_part;
  // The engine's own bridge's view when the debugger is one (held by the target).
  core_accessor::Debugger* bridge_view_ = nullptr;

  // Builds the parts, in the core's order, once the Python object `self` holds this core.
  void build(py::handle self) {
    root = engine_class("pathlib", "Path")(py::module_::import("os").attr("fspath")(root));
    checked(engine().attach(self.ptr(), this));
    if (plugins.is_none()) {
      plugins_object = py::cast(new StandInPlugins(), py::return_value_policy::take_ownership);
      auto* stand_in = plugins_object.cast<StandInPlugins*>();
      stand_in->kinds = py::list(kinds);
      plugins_ = stand_in;
    } else {
      plugins_object = plugins(self);
      plugins_ = plugin_hooks_of(plugins_object);
    }
    kind_registry_object =
        engine_class("tovarin.vessik.objects.kind_registry", "KindRegistry")(self);
    kind_registry_ = engine_part<KindRegistry>(
        kind_registry_object, "tovarin.vessik.objects.kind_registry", "KindRegistry");
    patcher_object = engine_class("tovarin.vessik.modules.patcher", "ModulePatcher")(self);
    patcher_ = engine_part<ModulePatcher>(patcher_object, "tovarin.vessik.modules.patcher",
                                          "ModulePatcher");
    source_registry_object = engine_class("tovarin.vessik.source_model.registry",
                                          "SourceRegistry")(sources.is_none() ? root : sources);
    source_registry_ = engine_part<SourceRegistry>(
        source_registry_object, "tovarin.vessik.source_model.registry", "SourceRegistry");
    module_registry_object =
        engine_class("tovarin.vessik.modules.module_records", "ModuleRegistry")(root);
    module_registry_ = engine_part<ModuleRegistry>(
        module_registry_object, "tovarin.vessik.modules.module_records", "ModuleRegistry");
  }

  SourceRegistry& source_registry() override { return *part(source_registry_); }
  ModuleRegistry& module_registry() override { return *part(module_registry_); }
  KindRegistry& kind_registry() override { return *part(kind_registry_); }
  ModulePatcher& patcher() override { return *part(patcher_); }
  core_accessor::PluginHooks& plugin_registry() override { return *part(plugins_); }

  bool should_track(py::handle path) override {
    if (!tracks.is_none()) return truthy(tracks(path));
    return is_inside(std::string(py::str(path)), std::string(py::str(root)));
  }

  // Takes the normalised text as it is, as the engine's core does.
  bool should_track_normal(const std::string& normal_path) override {
    if (!tracks.is_none()) return CoreContract::should_track_normal(normal_path);
    return is_inside(normal_path, std::string(py::str(root)));
  }

  void add_watched(py::handle glob) override { watched.append(glob); }

  core_accessor::FrameRestarter* frame_restarter() override {
    return restarter.target.is_none() ? nullptr : &restarter;
  }
  core_accessor::Debugger* debugger() override {
    if (debugger_part.target.is_none()) return nullptr;
    // The engine's own bridge answers through its own view, as under the engine's core.
    if (bridge_view_) return bridge_view_;
    return &debugger_part;
  }
  py::object frame_manager() override { return frame_manager_object; }

  void on_exit() override {
    if (!exit_step.is_none()) exit_step();
  }

  void set_debugger(py::object value) {
    debugger_part.target = std::move(value);
    bridge_view_ = nullptr;
    // The engine's bridge holds its view in a capsule, as the contract's type.
    py::object view = py::getattr(debugger_part.target, "_contract", py::none());
    if (PyCapsule_CheckExact(view.ptr())) {
      bridge_view_ =
          static_cast<core_accessor::Debugger*>(PyCapsule_GetPointer(view.ptr(), "_contract"));
      if (!bridge_view_) throw py::error_already_set();
    }
  }

  // Every Python reference the core holds, for the garbage collector.
  std::vector<py::object*> references() {
    return {&root,
            &kinds,
            &sources,
            &tracks,
            &exit_step,
            &plugins,
            &watched,
            &plugins_object,
            &kind_registry_object,
            &patcher_object,
            &source_registry_object,
            &module_registry_object,
            &frame_manager_object,
            &restarter.target,
            &debugger_part.target};
  }

  // Drops them (the collection of a cycle); the core is taken apart.
  void clear_references() {
    plugins_ = nullptr;
    kind_registry_ = nullptr;
    patcher_ = nullptr;
    source_registry_ = nullptr;
    module_registry_ = nullptr;
    bridge_view_ = nullptr;
    for (py::object* ref : references()) *ref = py::none();
    watched = py::list();
  }

 private:
  template <typename T>
  static T* part(T* pointer) {
    if (!pointer) throw std::logic_error("the stand-in core was taken apart");
    return pointer;
  }

  // The hooks of a registry that `plugins(core)` made: the engine's PluginRegistry (or a
  // subclass's), whose hooks are a base of its C++ object.
  static core_accessor::PluginHooks* plugin_hooks_of(py::handle registry) {
    py::object cls = engine_class("tovarin.vessik.integrations.plugin_registry", "PluginRegistry");
    if (!PyObject_TypeCheck(registry.ptr(), reinterpret_cast<PyTypeObject*>(cls.ptr()))) {
      raise_error(PyExc_TypeError, "`plugins` made no plug-in registry of the engine");
    }
    return static_cast<core_accessor::PluginHooks*>(
        static_cast<PluginRegistry*>(engine_object(registry, cls, "PluginRegistry")));
  }

  core_accessor::PluginHooks* plugins_ = nullptr;
  KindRegistry* kind_registry_ = nullptr;
  ModulePatcher* patcher_ = nullptr;
  SourceRegistry* source_registry_ = nullptr;
  ModuleRegistry* module_registry_ = nullptr;
};

// ---- The Python class: a pybind11 class that shows its references to the garbage collector.

py::detail::type_info* stand_in_info = nullptr;

StandInCore* core_of(PyObject* self) {
  if (!stand_in_info) return nullptr;
  auto v_h =
      reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder(stand_in_info, false);
  return v_h ? v_h.value_ptr<StandInCore>() : nullptr;
}

extern "C" int stand_in_traverse(PyObject* self, visitproc visit, void* arg) {
  if (StandInCore* core = core_of(self)) {
    for (py::object* ref : core->references()) Py_VISIT(ref->ptr());
  }
  Py_VISIT(Py_TYPE(self));
  return 0;
}

extern "C" int stand_in_clear(PyObject* self) {
  if (StandInCore* core = core_of(self)) core->clear_references();
  return 0;
}

// The collector must not find the instance while its C++ part is being destroyed.
extern "C" void stand_in_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  py::detail::pybind11_object_dealloc(self);
}

template <typename Class>
void def_field(Class& cls, const char* name, py::object StandInCore::*member) {
  cls.def_property(
      name, [member](const StandInCore& self) { return self.*member; },
      [member](StandInCore& self, py::object value) { self.*member = std::move(value); });
}

template <typename Class>
void def_part(Class& cls, const char* name, py::object StandInCore::*member) {
  cls.def_property_readonly(name, [member](const StandInCore& self) { return self.*member; });
}

}  // namespace

void bind_stand_in_core(py::module_& m) {
  py::class_<StandInPlugins>(m, "StandInPlugins",
                             "The stand-in core's plug-in registry: given kinds, loaded modules.")
      .def_readwrite("kinds", &StandInPlugins::kinds)
      .def_readwrite("loaded", &StandInPlugins::loaded)
      .def("on_module_loaded", &StandInPlugins::on_module_loaded, py::arg("module"))
      .def("all_value_comparers", &StandInPlugins::all_value_comparers);

  py::class_<StandInCore> cls(
      m, "StandInCore",
      "The stand-in for the reload core under which the engine's tests load and reload modules.",
      py::custom_type_setup([](PyHeapTypeObject* heap_type) {
        auto* type = &heap_type->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = &stand_in_traverse;
        type->tp_clear = &stand_in_clear;
        type->tp_dealloc = &stand_in_dealloc;
      }));
  stand_in_info = py::detail::get_type_info(typeid(StandInCore));
  cls.def(
      "__init__",
      [](py::detail::value_and_holder& v_h, py::object root, py::object kinds, py::object sources,
         py::object tracks, py::object on_exit, py::object plugins) {
        auto* core = new StandInCore();
        v_h.value_ptr() = core;
        // Registered and owned by the instance now, so that a failure below frees it.
        v_h.type->init_instance(v_h.inst, nullptr);
        core->root = std::move(root);
        core->kinds = std::move(kinds);
        core->sources = std::move(sources);
        core->tracks = std::move(tracks);
        core->exit_step = std::move(on_exit);
        core->plugins = std::move(plugins);
        core->build(py::handle(reinterpret_cast<PyObject*>(v_h.inst)));
      },
      py::detail::is_new_style_constructor(), py::arg("root"), py::arg("kinds") = py::tuple(),
      py::arg("sources") = py::none(), py::arg("tracks") = py::none(),
      py::arg("on_exit") = py::none(), py::arg("plugins") = py::none());
  def_field(cls, "root", &StandInCore::root);
  def_field(cls, "kinds", &StandInCore::kinds);
  def_field(cls, "sources", &StandInCore::sources);
  def_field(cls, "tracks", &StandInCore::tracks);
  def_field(cls, "on_exit", &StandInCore::exit_step);
  def_field(cls, "plugins", &StandInCore::plugins);
  def_part(cls, "plugin_registry", &StandInCore::plugins_object);
  def_part(cls, "kind_registry", &StandInCore::kind_registry_object);
  def_part(cls, "patcher", &StandInCore::patcher_object);
  def_part(cls, "source_registry", &StandInCore::source_registry_object);
  def_part(cls, "module_registry", &StandInCore::module_registry_object);
  cls.def_property_readonly("watched", [](const StandInCore& self) { return self.watched; });
  cls.def_property(
      "debugger", [](const StandInCore& self) { return self.debugger_part.target; },
      &StandInCore::set_debugger);
  cls.def_property(
      "frame_restarter", [](const StandInCore& self) { return self.restarter.target; },
      [](StandInCore& self, py::object value) { self.restarter.target = std::move(value); });
  def_field(cls, "frame_manager", &StandInCore::frame_manager_object);
  cls.def(
         "publish",
         [](py::object self) { checked(engine().publish(self.ptr())); },
         "Makes this the running core (builtins.__qm_core__).")
      .def(
          "should_track", [](StandInCore& self, py::handle path) { return self.should_track(path); },
          py::arg("path"));
}
