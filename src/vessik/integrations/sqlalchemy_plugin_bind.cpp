// The Python classes of tovarin.vessik.integrations.sqlalchemy_plugin.
#include "vessik/integrations/sqlalchemy_plugin.h"

#include "vessik/frames/frame_names.h"
#include "vessik/integrations/plugin.h"
#include "vessik/objects/records.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::integrations::sqlalchemy_plugin {

namespace {

using detail::state;

// Builds the plug-in class as a Python subclass of the common plug-in class. The method names
// matter beyond Python callers: plugin_on_module_loaded reaches patch_engine and patch_session
// through the instance's attributes, so renaming one here breaks it, while an override in a
// subclass takes effect.
void build_plugin(py::module_& m) {
  PyClass cls(m, "SqlalchemyPlugin", py::make_tuple(plugin::plugin_class()));
  cls.doc("Database savepoints around the restarts of functions stopped in the debugger.")
      .attr("name", py::str("Sqlalchemy"))
      .attr(frames::names::kFunctionMementos, py::str(frames::names::kAtBreakpoints))
      .method("__post_init__", &detail::plugin_post_init)
      .property("engines", &detail::live_engines)
      .method("on_module_loaded", &detail::plugin_on_module_loaded, py::arg("module"))
      .method("patch_engine", &detail::plugin_patch_engine, py::arg("module"))
      .method("patch_session", &detail::plugin_patch_session, py::arg("module"))
      .method("create_function_memento", &detail::plugin_create_function_memento)
      .method("takes_function_mementos", [](py::object) { return true; });
  // plugin_post_init looks up the base class's method through this handle, so it must be set
  // before an instance is made.
  state().plugin = keep(build_plugin_class(cls));
}

// Binds the memento class, which plugin_create_function_memento calls with the plug-in as its one
// argument. The two lists are not constructor arguments; post_init fills them.
void bind_savepoints(py::module_& m) {
  if (already_bound<SessionSavepoints>(m, "SessionSavepoints")) {
    state().savepoints = m.attr("SessionSavepoints");
    return;
  }
  auto cls = objects::record_class<SessionSavepoints>(
      m, "SessionSavepoints", {{"plugin"}, {"savepoints", false}, {"idle_sessions", false}},
      /*abstract=*/false, objects::record_gc_support(),
      "The savepoints of the sessions of a function that started with a breakpoint.");
  objects::bind_object_field(cls, "plugin", &SessionSavepoints::plugin);
  // The getter returns the memento's own list, so it shrinks in the caller's hands as restore or
  // cleanup pops the savepoints from it.
  cls.def_property(
      "savepoints", [](const SessionSavepoints& self) { return self.savepoints; },
      [](SessionSavepoints& self, py::list value) { self.savepoints = std::move(value); });
  cls.def_property(
      "idle_sessions", [](const SessionSavepoints& self) { return self.idle_sessions; },
      [](SessionSavepoints& self, py::list value) { self.idle_sessions = std::move(value); });
  cls.def("__post_init__", &SessionSavepoints::post_init)
      .def("restore", &SessionSavepoints::restore)
      .def("cleanup", &SessionSavepoints::cleanup)
      .def("__repr__", [](py::handle self) { return objects::fields_repr(self); });
  state().savepoints = cls.release();
}

}  // namespace

// The three imported helpers are read from the state whenever a method needs them: the constructor
// wrappers use weak_ref and get_ident for each engine and session made. They are therefore set
// before the classes that use them exist.
void init(py::module_& m) {
  state().weak_ref = keep_import("weakref", "ref");
  state().weak_key_dict = keep_import("weakref", "WeakKeyDictionary");
  state().get_ident = keep_import("threading", "get_ident");
  build_plugin(m);
  bind_savepoints(m);
}

}  // namespace vessik::integrations::sqlalchemy_plugin
