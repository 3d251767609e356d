#include "vessik/integrations/sqlalchemy_plugin.h"

#include "vessik/base/product.h"
#include "vessik/frames/frame_names.h"
#include "vessik/integrations/plugin.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/support/stderr_filter.h"

namespace vessik::integrations::sqlalchemy_plugin {

namespace {

namespace runtime_utils = support::runtime_utils;

// The plug-in's instance attributes: weak references to the engines the program made, in
// construction order (each removes itself when its engine goes), and the thread that made each
// live session (a WeakKeyDictionary).
constexpr const char* kEngineRefs = "_engine_refs";
constexpr const char* kSessionThreads = "_session_threads";

struct State {
  py::handle plugin;
  py::handle savepoints;
  py::handle weak_ref;       // weakref.ref
  py::handle weak_key_dict;  // weakref.WeakKeyDictionary
  py::handle get_ident;      // threading.get_ident
};
State state;

// ---- SqlalchemyPlugin

void plugin_post_init(py::object self) {
  super_of(state.plugin, self).attr("__post_init__")();
  self.attr(kEngineRefs) = py::list();
  self.attr(kSessionThreads) = borrow(state.weak_key_dict)();
}

py::list live_engines(py::object self) {
  py::list engines;
  for (py::handle ref : py::list(self.attr(kEngineRefs))) {
    py::object engine = ref();
    if (!engine.is_none()) engines.append(engine);
  }
  return engines;
}

// Wraps cls.__init__: the replaced constructor runs with the same arguments, then `record` (an
// engine step: a failure is reported and the program's object is made all the same).
template <typename Record>
void wrap_constructor(py::object cls, Record record) {
  py::object previous = cls.attr("__init__");
  py::object wrapper = as_method(py::cpp_function(
      [previous, record](py::object made, py::args args, py::kwargs kwargs) {
        {
          runtime_utils::PatchedCall patched;
          previous(made, *args, **kwargs);
        }
        guarded_step([&] { record(made); });
      }));
  runtime_utils::patch(cls, py::str("__init__"), wrapper);
}

void plugin_patch_engine(py::object self, py::object module) {
  wrap_constructor(module.attr("Engine"), [self](py::handle engine) {
    py::list refs = self.attr(kEngineRefs);
    refs.append(borrow(state.weak_ref)(engine, refs.attr("remove")));
  });
}

void plugin_patch_session(py::object self, py::object module) {
  wrap_constructor(module.attr("Session"), [self](py::handle session) {
    self.attr(kSessionThreads)[session] = borrow(state.get_ident)();
  });
}

void plugin_on_module_loaded(py::object self, py::object module) {
  if (truthy(self.attr("is_module")(module, kEngineModule))) self.attr("patch_engine")(module);
  if (truthy(self.attr("is_module")(module, kSessionModule))) self.attr("patch_session")(module);
}

py::object plugin_create_function_memento(py::object self) {
  if (!truthy(self.attr("frame_has_breakpoint")())) return py::none();
  return borrow(state.savepoints)(self);
}

void build_plugin(py::module_& m) {
  PyClass cls(m, "SqlalchemyPlugin", py::make_tuple(plugin::plugin_class()));
  cls.doc("Database savepoints around the restarts of functions stopped in the debugger.")
      .attr("name", py::str("Sqlalchemy"))
      .attr(frames::names::kFunctionMementos, py::str(frames::names::kAtBreakpoints))
      .method("__post_init__", &plugin_post_init)
      .property("engines", &live_engines)
      .method("on_module_loaded", &plugin_on_module_loaded, py::arg("module"))
      .method("patch_engine", &plugin_patch_engine, py::arg("module"))
      .method("patch_session", &plugin_patch_session, py::arg("module"))
      .method("create_function_memento", &plugin_create_function_memento)
      .method("takes_function_mementos", [](py::object) { return true; });
  state.plugin = keep(build_plugin_class(cls));
}

// ---- SessionSavepoints

bool made_on_this_thread(py::handle owners, py::handle session, py::handle thread) {
  if (owners.is_none()) return false;
  return same_or_equal(owners.attr("get")(session), thread);
}

void savepoints_post_init(py::object self) {
  py::object sessions_module = framework_module(kSessionModule);
  super_of(state.savepoints, self).attr("__post_init__")();
  if (sessions_module.is_none()) return;
  py::object owners = attr_or_none(self.attr("plugin"), kSessionThreads);
  py::object thread = borrow(state.get_ident)();
  py::list savepoints = self.attr("savepoints");
  py::list idle = self.attr("idle_sessions");
  // valuerefs copies the registry in one step: other threads may make sessions meanwhile.
  for (py::handle ref : sessions_module.attr("_sessions").attr("valuerefs")()) {
    py::object session = ref();
    if (session.is_none() || !made_on_this_thread(owners, session, thread)) continue;
    if (!truthy(session.attr("is_active"))) continue;
    // A savepoint would begin a transaction on an idle session, and the program's own begin()
    // would then fail: the idle session is only remembered.
    if (!truthy(session.attr("in_transaction")())) {
      idle.append(borrow(state.weak_ref)(session));
      continue;
    }
    database_step("(Sqlalchemy) Couldn't open a savepoint", base::kSavepointOpenNotice,
                  [&] { savepoints.append(session.attr("begin_nested")()); });
  }
}

// Ends each savepoint that is still active, the last one begun first, with `end` ("rollback" or
// "commit"); a failure is reported and the next one is handled.
void end_savepoints(py::handle self, const char* end, std::string_view log_message,
                    std::string_view notice) {
  py::list savepoints = self.attr("savepoints");
  while (!savepoints.empty()) {
    py::object savepoint = savepoints.attr("pop")();
    if (!truthy(savepoint.attr("is_active"))) continue;
    database_step(log_message, notice, [&] { savepoint.attr(end)(); });
  }
}

void savepoints_restore(py::object self) {
  super_of(state.savepoints, self).attr("restore")();
  end_savepoints(self, "rollback", "(Sqlalchemy) Couldn't roll a savepoint back",
                 base::kSavepointRollbackNotice);
  // What an idle session began since the frame started belongs to this run.
  py::list idle = self.attr("idle_sessions");
  while (!idle.empty()) {
    py::object session = idle.attr("pop")()();
    if (session.is_none()) continue;
    database_step("(Sqlalchemy) Couldn't roll a transaction back", base::kSavepointRollbackNotice,
                  [&] {
                    py::object transaction = session.attr("get_transaction")();
                    if (!transaction.is_none()) transaction.attr("rollback")();
                  });
  }
}

void savepoints_cleanup(py::object self) {
  super_of(state.savepoints, self).attr("cleanup")();
  end_savepoints(self, "commit", "(Sqlalchemy) Couldn't commit a savepoint",
                 base::kSavepointCommitNotice);
  // The transactions that idle sessions began are the program's to end.
  py::list(self.attr("idle_sessions")).attr("clear")();
}

void build_savepoints(py::module_& m) {
  py::object any = py::module_::import("typing").attr("Any");
  py::object list_type = borrow(reinterpret_cast<PyObject*>(&PyList_Type));
  PyClass cls(m, "SessionSavepoints", py::make_tuple(plugin::memento_class()));
  cls.doc("The savepoints of the sessions of a function that started with a breakpoint.")
      .annotate("savepoints", any)
      .attr("savepoints", unset_field_from(list_type))
      .annotate("idle_sessions", any)
      .attr("idle_sessions", unset_field_from(list_type))
      .method("__post_init__", &savepoints_post_init)
      .method("restore", &savepoints_restore)
      .method("cleanup", &savepoints_cleanup);
  state.savepoints = keep(cls.build_dataclass());
}

}  // namespace

void init(py::module_& m) {
  state.weak_ref = keep_import("weakref", "ref");
  state.weak_key_dict = keep_import("weakref", "WeakKeyDictionary");
  state.get_ident = keep_import("threading", "get_ident");
  build_plugin(m);
  build_savepoints(m);
}

}  // namespace vessik::integrations::sqlalchemy_plugin
