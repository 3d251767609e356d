// tovarin.vessik.integrations.sqlalchemy_plugin: `SqlalchemyPlugin` and its memento
// `SessionSavepoints`, created when the program loads SQLAlchemy.
//
// When a function that holds a line breakpoint of the IDE's debugger starts, the plug-in takes a
// `SessionSavepoints` memento over the live sessions that the starting thread created (sessions
// are not thread-safe): a session inside a transaction gets a savepoint (`begin_nested`), an idle
// one is remembered as idle. A restart of the frame with new code rolls the savepoints back, and
// the transactions that the idle sessions began since, so the new code runs on the data as they
// were when the function started; when the frame ends, the savepoints are committed (released)
// and the idle sessions' transactions are left to the program. A database step that fails is
// logged at ERROR and shown to the user; the program goes on.
//
// The plug-in wraps `Engine.__init__` (`patch_engine`), keeping weak references to the engines the
// program makes (`engines`: the live ones, in construction order), and `Session.__init__`
// (`patch_session`), noting the thread that makes each session. The classes are bound in
// sqlalchemy_plugin_bind.cpp.
#pragma once

#include <pybind11/pybind11.h>

#include "vessik/objects/record_base.h"

namespace vessik::integrations::sqlalchemy_plugin {

namespace py = pybind11;

inline constexpr const char* kEngineModule = "sqlalchemy.engine.base";
inline constexpr const char* kSessionModule = "sqlalchemy.orm.session";

// The memento: a record that follows the plug-in memento's protocol (its `plugin`, and the log
// lines "Creating memento", "Restoring memento" and "Cleaning up memento").
class SessionSavepoints : public objects::PyRecord {
 public:
  py::object plugin = py::none();
  py::list savepoints;     // the savepoints begun, in order
  py::list idle_sessions;  // weak references to the idle sessions

  void post_init();
  // Rolls the savepoints back, the last one first, and the transactions the idle sessions began.
  void restore();
  // Commits (releases) the savepoints; the idle sessions' transactions are the program's.
  void cleanup();

  int traverse(visitproc visit, void* arg) const override;
  void clear_references() override;
};

namespace detail {
// The module's classes and the objects they use, set by its initialisation.
struct State {
  py::handle plugin;
  py::handle savepoints;
  py::handle weak_ref;       // weakref.ref
  py::handle weak_key_dict;  // weakref.WeakKeyDictionary
  py::handle get_ident;      // threading.get_ident
};
State& state();

// The plug-in's methods.
void plugin_post_init(py::object self);
py::list live_engines(py::object self);
void plugin_patch_engine(py::object self, py::object module);
void plugin_patch_session(py::object self, py::object module);
void plugin_on_module_loaded(py::object self, py::object module);
py::object plugin_create_function_memento(py::object self);
}  // namespace detail

void init(py::module_& m);

}  // namespace vessik::integrations::sqlalchemy_plugin
