// The one adapter between the engine and the IDE's debugger backend, pydevd (Debian's 2.9.5).
//
// Everything the debugger bridge uses of pydevd is looked up here once, when the first bridge is
// built. A piece that this pydevd lacks stays null: the adapter logs once which feature is off,
// and the part that needs it degrades instead of failing the reload core.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace vessik::debugger::backend {

namespace py = pybind11;

// For a backend that the engine starts itself (the IDE's debug command): pydevd's pure-Python
// trace dispatch, whose frame class the bridge can patch (the Cython one is immutable), and no
// frozen-modules warning. Takes effect only before pydevd is first imported. Also records that
// the program runs under the debugger (see `debugged_backend`).
void prepare_launch_environment();

// pydevd for the reload core when the program runs under the IDE's debugger, else none: when the
// engine launched the backend itself (pydev_proxy), or when pydevd is loaded already and a
// debugger of its is set up (connected to an IDE, or its trace function installed). pydevd merely
// installed is no debugger: it is never imported here. Needs the GIL.
py::object debugged_backend();

struct Backend {
  py::handle get_global_debugger;     // pydevd.get_global_debugger
  // pydevd's holder of the global debugger (read directly: a call of a Python function made from
  // the start of a user's function would be traced); null when missing.
  py::handle global_debugger_holder;
  py::handle api;                     // a PyDevdAPI: add_breakpoint, remove_breakpoint
  py::handle process_net_command;     // the command processor's entry point
  py::handle cmd_thread_run;          // CMD_THREAD_RUN
  py::handle cmd_step_return;         // CMD_STEP_RETURN
  py::handle get_non_pydevd_threads;  // the program's threads, without pydevd's own
  py::handle get_thread_id;           // pydevd's id of a thread, made when it has none yet
  py::handle net_command_factory;     // NetCommandFactory (XML), base of the JSON factory
  py::handle py_db_class;             // PyDB
  py::handle python_frame_class;      // the pure-Python PyDBFrame
  py::handle cython_frame_class;      // the Cython PyDBFrame when the speed-ups are in use
  py::handle pydev_log;               // _pydev_bundle.pydev_log
};

// The backend's pieces, looked up on the first call. Needs the GIL; an ImportError of pydevd
// itself propagates (the bridge is built only after pydevd has imported).
const Backend& backend();

// Logs once per feature, at WARNING, that the feature is off because the backend lacks `missing`.
void feature_off(std::string_view feature, std::string_view missing);

}  // namespace vessik::debugger::backend
