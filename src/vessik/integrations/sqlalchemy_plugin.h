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
// (`patch_session`), noting the thread that makes each session.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::integrations::sqlalchemy_plugin {

namespace py = pybind11;

inline constexpr const char* kEngineModule = "sqlalchemy.engine.base";
inline constexpr const char* kSessionModule = "sqlalchemy.orm.session";

void init(py::module_& m);

}  // namespace vessik::integrations::sqlalchemy_plugin
