/*
 * Builds a working core for tests out of the real kind registry, patcher, source registry and
 * module registry, and exposes it to Python as a record. Once the record's fields are set,
 * `post_init` attaches the core and then makes the parts in a fixed order, keeping a Python object
 * that owns the part and a raw pointer that the contract's accessors hand out. Debugger and frame
 * restarter calls go through small adapters to Python objects that a test assigns later. Clearing
 * the record drops the pointers together with their owners, after which the part accessors throw.
 */
#include "vessik/modules/test_core.h"

#include <memory>
#include <utility>

#include "vessik/modules/module_records.h"
#include "vessik/modules/patcher.h"
#include "vessik/objects/kind_registry.h"
#include "vessik/objects/object_tree.h"
#include "vessik/objects/records.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/source_model/registry.h"
#include "vessik/support/core_accessor.h"
#include "vessik/support/names_and_paths.h"

namespace vessik::modules::test_core {

namespace {

namespace core_accessor = support::core_accessor;
using objects::object_tree::as;
using objects::Field;
using objects::kind_registry::KindRegistry;
using objects::visit_ref;

// The plug-in registry of the stand-in: the kinds it was given, the modules it was handed.
class StandInPlugins : public core_accessor::PluginHooks {
 public:
  py::list kinds;
  py::list loaded;

  void on_module_loaded(py::handle module) override { loaded.append(module); }
  // Copying a `py::list` shares the Python list, so the caller gets the very list in `kinds`, and
  // a change a test makes to it shows in the next call.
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
    // The tree compiler is optional on the target. Without it the builtin `compile` does the work,
    // under the module's own path as file name.
    if (py::hasattr(target, "compile_injected_statements")) {
      return target.attr("compile_injected_statements")(symbol_table, tree);
    }
    auto key = symbol_table.cast<source_model::ModuleKeyPtr>();
    // `dont_inherit` keeps the `__future__` flags of whatever Python code is currently running
    // from applying to the compiled tree.
    return py::module_::import("builtins")
        .attr("compile")(tree, py::str(key->path), py::str("exec"), py::arg("dont_inherit") = true);
  }
};

class TestDebugger : public core_accessor::Debugger {
 public:
  py::object target = py::none();
  bool had_breakpoints(py::handle path) override {
    // As the debugger bridge answers: the file's real path among its initial files.
    py::object real = path_object(real_path_text(path));
    int found = PySequence_Contains(target.attr("initial_breakpoint_files").ptr(), real.ptr());
    // A negative answer means the membership test itself raised, for instance when the attribute
    // is no container; the Python error is passed on instead of counting as "found".
    if (found < 0) throw py::error_already_set();
    return found != 0;
  }
  py::dict breakpoints_by_file() override {
    // With a falsy `global_debugger` the target's `breakpoints_by_file` is not called at all, so a
    // test object without a live debugger needs no working version of it.
    if (!truthy(target.attr("global_debugger"))) return py::dict();
    return target.attr("breakpoints_by_file")();
  }
};

// The class is both the Python-visible record and the C++ contract. References to Python objects
// are kept in the public fields, which `traverse` and `clear_references` must both cover: a new
// `py::object` field missing there would hide reference cycles through it from the collector.
class StandInCore : public objects::PyRecord, public core_accessor::CoreContract {
 public:
  // Fields given to the constructor.
  py::object root = py::none();
  py::object kinds = py::tuple();
  py::object sources = py::none();
  py::object tracks = py::none();
  // Named apart from the Python field because the contract's method `on_exit()` already takes that
  // name in this class.
  py::object exit_step = py::none();  // field `on_exit`
  py::object plugins = py::none();    // makes the plug-in registry from the core, or none
  py::list watched;                   // the patterns that plug-ins added to the watcher

  // The parts, made by the record; the Python objects hold the typed ones.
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

  // Order matters here. The root becomes a path object first, since the registries are made from
  // it, and the core is attached before the parts because several receive `self()` on creation. A
  // part that asks for one made later gets the exception from `part`: a `plugins` factory calling
  // `kind_registry()`, for example, finds its pointer still null.
  void post_init() {
    root = path_object(fspath_text(root));
    core_accessor::attach(self(), *this);
    if (plugins.is_none()) {
      plugins_object = py::cast(std::make_unique<StandInPlugins>());
      auto* stand_in = plugins_object.cast<StandInPlugins*>();
      // A tuple, such as the default `()`, is turned into a new list here, while a list passed by
      // the test is shared, so later changes to that list reach the registry too.
      stand_in->kinds = py::list(kinds);
      plugins_ = stand_in;
    } else {
      plugins_object = plugins(self());
      // This casts across from the record base to the hooks interface; the result is null when the
      // object does not implement it, which becomes the TypeError below.
      plugins_ = dynamic_cast<core_accessor::PluginHooks*>(
          objects::PyRecord::of(plugins_object.ptr()));
      if (!plugins_)
        raise_error(PyExc_TypeError, "`plugins` made no plug-in registry of the engine");
    }
    kind_registry_object = py::type::of<KindRegistry>()(self());
    kind_registry_ = &as<KindRegistry>(kind_registry_object);
    patcher_object = py::type::of<patcher::ModulePatcher>()(self());
    patcher_ = patcher_object.cast<patcher::ModulePatcher*>();
    auto registry = std::make_shared<source_model::SourceRegistry>(
        source_model::SourceRegistry::normalise(sources.is_none() ? root : sources));
    // The Python object shares ownership with the local `registry`, so the raw pointer taken next
    // stays valid after this method returns, for as long as the field holds the object.
    source_registry_object = py::cast(registry);
    source_registry_ = registry.get();
    module_registry_object = py::type::of<module_records::ModuleRegistry>()(root);
    module_registry_ = module_registry_object.cast<module_records::ModuleRegistry*>();
  }

  source_model::SourceRegistry& source_registry() override { return *part(source_registry_); }
  module_records::ModuleRegistry& module_registry() override { return *part(module_registry_); }
  KindRegistry& kind_registry() override { return *part(kind_registry_); }
  patcher::ModulePatcher& patcher() override { return *part(patcher_); }
  core_accessor::PluginHooks& plugin_registry() override { return *part(plugins_); }

  bool should_track(py::handle path) override {
    // A `tracks` callable replaces the root test entirely: if it returns 0 for a file under the
    // root, that file is not tracked.
    if (!tracks.is_none()) return truthy(tracks(path));
    return support::runtime_utils::is_inside(text_of(path), text_of(root));
  }

  void add_watched(py::handle glob) override { watched.append(glob); }

  core_accessor::FrameRestarter* frame_restarter() override {
    // A none target means there is no restarter. Otherwise the pointer is to a member of this
    // core, so it must not outlive the core.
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

  int traverse(visitproc visit, void* arg) const override {
    for (const py::object* ref : {&root, &kinds, &sources, &tracks, &exit_step, &plugins,
                                  static_cast<const py::object*>(&watched), &plugins_object,
                                  &kind_registry_object, &patcher_object,
                                  &source_registry_object, &module_registry_object,
                                  &frame_manager_object, &restarter.target,
                                  &debugger_part.target}) {
      if (int error = visit_ref(*ref, visit, arg)) return error;
    }
    return 0;
  }

  void clear_references() override {
    // The raw pointers go first: dropping the references below can run Python code that calls back
    // into the core, and it must meet a null pointer and not a freed part.
    plugins_ = nullptr;
    kind_registry_ = nullptr;
    patcher_ = nullptr;
    source_registry_ = nullptr;
    module_registry_ = nullptr;
    for (py::object* ref : {&root, &kinds, &sources, &tracks, &exit_step, &plugins,
                            &plugins_object, &kind_registry_object, &patcher_object,
                            &source_registry_object, &module_registry_object,
                            &frame_manager_object, &restarter.target, &debugger_part.target}) {
      *ref = py::none();
    }
    bridge_view_ = nullptr;
    // Reset apart from the loop because it has to stay a list; none stored in it would break
    // `add_watched`.
    watched = py::list();
  }

 private:
  template <typename T>
  static T* part(T* pointer) {
    // Turns use of the core before its parts exist, or after clearing, into an exception that
    // pybind11 raises in Python as a RuntimeError, where a null dereference would crash the
    // interpreter.
    if (!pointer) throw std::logic_error("the stand-in core was taken apart");
    return pointer;
  }

  // Borrowed pointers into the objects held by the matching `*_object` fields; the two must be set
  // and cleared together.
  core_accessor::PluginHooks* plugins_ = nullptr;
  KindRegistry* kind_registry_ = nullptr;
  patcher::ModulePatcher* patcher_ = nullptr;
  source_model::SourceRegistry* source_registry_ = nullptr;
  module_records::ModuleRegistry* module_registry_ = nullptr;
};

template <typename Class, typename T>
void def_field(Class& cls, const char* name, py::object T::*member) {
  // Assigning through the property stores the value and rebuilds nothing. After construction a new
  // `tracks` or `on_exit` takes effect at the next call, whereas a new `sources` leaves the
  // existing source registry as it was.
  cls.def_property(
      name, [member](const T& self) { return self.*member; },
      [member](T& self, py::object value) { self.*member = std::move(value); });
}

template <typename Class>
void def_part(Class& cls, const char* name, py::object StandInCore::*member) {
  // Read-only, because replacing the object from Python would leave the raw pointer beside it
  // pointing at the old part.
  cls.def_property_readonly(name, [member](const StandInCore& self) { return self.*member; });
}

}  // namespace

void init(py::module_& m) {
  if (!already_bound<StandInPlugins>(m, "StandInPlugins")) {
    py::class_<StandInPlugins>(m, "StandInPlugins",
                               "The stand-in core's plug-in registry: given kinds, loaded modules.")
        .def_readwrite("kinds", &StandInPlugins::kinds)
        .def_readwrite("loaded", &StandInPlugins::loaded)
        .def("on_module_loaded", &StandInPlugins::on_module_loaded, py::arg("module"))
        .def("all_value_comparers", &StandInPlugins::all_value_comparers);
  }
  if (already_bound<StandInCore>(m, "StandInCore")) return;
  const std::vector<Field> fields = {
      {"root"},
      {"kinds", true, false},
      {"sources", true, false},
      {"tracks", true, false},
      {"on_exit", true, false},
      {"plugins", true, false},
      {"plugin_registry", false},
      {"kind_registry", false},
      {"patcher", false},
      {"source_registry", false},
      {"module_registry", false},
      {"debugger", false},
      {"frame_restarter", false},
      {"frame_manager", false}};
  auto cls = objects::record_class<StandInCore>(m, "StandInCore", fields, /*abstract=*/false,
                                                objects::record_gc_support());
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
      [](StandInCore& self, py::object value) {
        self.debugger_part.target = std::move(value);
        // Cleared before the new target is examined, so a plain test object, or an error further
        // down, never leaves the view of the previous debugger in use.
        self.bridge_view_ = nullptr;
        // The engine's bridge holds its view in a capsule, as the contract's type.
        py::object view = attr_or_none(self.debugger_part.target, "_contract");
        if (PyCapsule_CheckExact(view.ptr())) {
          // The capsule's name must be exactly `_contract`; with another name the call returns
          // null with a Python error set, which is thrown below. The pointer stays borrowed, and
          // the target kept in `debugger_part` is what holds the bridge alive.
          self.bridge_view_ = static_cast<core_accessor::Debugger*>(
              PyCapsule_GetPointer(view.ptr(), "_contract"));
          if (!self.bridge_view_) throw py::error_already_set();
        }
      });
  cls.def_property(
      "frame_restarter", [](const StandInCore& self) { return self.restarter.target; },
      [](StandInCore& self, py::object value) { self.restarter.target = std::move(value); });
  def_field(cls, "frame_manager", &StandInCore::frame_manager_object);
  cls.def("__post_init__", &StandInCore::post_init)
      .def(
          "publish", [](StandInCore& self) { core_accessor::publish(self.self()); },
          "Makes this the running core (builtins.__qm_core__).")
      .def(
          "should_track", [](StandInCore& self, py::handle path) { return self.should_track(path); },
          py::arg("path"));
}

}  // namespace vessik::modules::test_core
