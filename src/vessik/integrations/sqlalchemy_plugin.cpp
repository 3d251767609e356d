#include "vessik/integrations/sqlalchemy_plugin.h"

#include "vessik/base/engine_state.h"
#include "vessik/base/product.h"
#include "vessik/diagnostics/log.h"
#include "vessik/frames/frame_names.h"
#include "vessik/integrations/plugin.h"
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

}  // namespace

namespace detail {
State& state() { return base::engine_state<State>(); }
}  // namespace detail

namespace {

using detail::state;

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

}  // namespace

// ---- SqlalchemyPlugin

namespace detail {

void plugin_post_init(py::object self) {
  super_of(state().plugin, self).attr("__post_init__")();
  self.attr(kEngineRefs) = py::list();
  self.attr(kSessionThreads) = borrow(state().weak_key_dict)();
}

py::list live_engines(py::object self) {
  py::list engines;
  for (py::handle ref : py::list(self.attr(kEngineRefs))) {
    py::object engine = ref();
    if (!engine.is_none()) engines.append(engine);
  }
  return engines;
}

void plugin_patch_engine(py::object self, py::object module) {
  wrap_constructor(module.attr("Engine"), [self](py::handle engine) {
    py::list refs = self.attr(kEngineRefs);
    refs.append(borrow(state().weak_ref)(engine, refs.attr("remove")));
  });
}

void plugin_patch_session(py::object self, py::object module) {
  wrap_constructor(module.attr("Session"), [self](py::handle session) {
    self.attr(kSessionThreads)[session] = borrow(state().get_ident)();
  });
}

void plugin_on_module_loaded(py::object self, py::object module) {
  if (truthy(self.attr("is_module")(module, kEngineModule))) self.attr("patch_engine")(module);
  if (truthy(self.attr("is_module")(module, kSessionModule))) self.attr("patch_session")(module);
}

py::object plugin_create_function_memento(py::object self) {
  if (!truthy(self.attr("frame_has_breakpoint")())) return py::none();
  return borrow(state().savepoints)(self);
}

}  // namespace detail

// ---- SessionSavepoints

namespace {

bool made_on_this_thread(py::handle owners, py::handle session, py::handle thread) {
  if (owners.is_none()) return false;
  return same_or_equal(owners.attr("get")(session), thread);
}

}  // namespace

void SessionSavepoints::post_init() {
  py::object sessions_module = framework_module(kSessionModule);
  diagnostics::log(diagnostics::Level::Info, "Creating memento");
  if (sessions_module.is_none()) return;
  py::object owners = attr_or_none(plugin, kSessionThreads);
  py::object thread = borrow(state().get_ident)();
  // valuerefs copies the registry in one step: other threads may make sessions meanwhile.
  for (py::handle ref : sessions_module.attr("_sessions").attr("valuerefs")()) {
    py::object session = ref();
    if (session.is_none() || !made_on_this_thread(owners, session, thread)) continue;
    if (!truthy(session.attr("is_active"))) continue;
    // A savepoint would begin a transaction on an idle session, and the program's own begin()
    // would then fail: the idle session is only remembered.
    if (!truthy(session.attr("in_transaction")())) {
      idle_sessions.append(borrow(state().weak_ref)(session));
      continue;
    }
    database_step("(Sqlalchemy) Couldn't open a savepoint", base::kSavepointOpenNotice,
                  [&] { savepoints.append(session.attr("begin_nested")()); });
  }
}

namespace {

// Ends each savepoint that is still active, the last one begun first, with `end` ("rollback" or
// "commit"); a failure is reported and the next one is handled.
void end_savepoints(py::list& savepoints, const char* end, std::string_view log_message,
                    std::string_view notice) {
  while (!savepoints.empty()) {
    py::object savepoint = savepoints.attr("pop")();
    if (!truthy(savepoint.attr("is_active"))) continue;
    database_step(log_message, notice, [&] { savepoint.attr(end)(); });
  }
}

}  // namespace

void SessionSavepoints::restore() {
  diagnostics::log(diagnostics::Level::Info, "Restoring memento");
  end_savepoints(savepoints, "rollback", "(Sqlalchemy) Couldn't roll a savepoint back",
                 base::kSavepointRollbackNotice);
  // What an idle session began since the frame started belongs to this run.
  while (!idle_sessions.empty()) {
    py::object session = idle_sessions.attr("pop")()();
    if (session.is_none()) continue;
    database_step("(Sqlalchemy) Couldn't roll a transaction back", base::kSavepointRollbackNotice,
                  [&] {
                    py::object transaction = session.attr("get_transaction")();
                    if (!transaction.is_none()) transaction.attr("rollback")();
                  });
  }
}

void SessionSavepoints::cleanup() {
  diagnostics::log(diagnostics::Level::Info, "Cleaning up memento");
  end_savepoints(savepoints, "commit", "(Sqlalchemy) Couldn't commit a savepoint",
                 base::kSavepointCommitNotice);
  // The transactions that idle sessions began are the program's to end.
  idle_sessions.attr("clear")();
}

int SessionSavepoints::traverse(visitproc visit, void* arg) const {
  for (const py::object* ref : {&plugin, static_cast<const py::object*>(&savepoints),
                                static_cast<const py::object*>(&idle_sessions)}) {
    if (int error = objects::visit_ref(*ref, visit, arg)) return error;
  }
  return PyRecord::traverse(visit, arg);
}

void SessionSavepoints::clear_references() {
  plugin = py::none();
  savepoints = py::list();
  idle_sessions = py::list();
  PyRecord::clear_references();
}

}  // namespace vessik::integrations::sqlalchemy_plugin
