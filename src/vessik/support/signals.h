// Part of tovarin.vessik.support.runtime_utils: the registry that shares the process's signals
// between several handlers. SignalHandlers.install puts its dispatcher in place for SIGINT,
// SIGTERM, SIGHUP and SIGQUIT only; the dispatcher calls the registered callbacks (highest order
// first), and every signal but SIGINT then takes its earlier course.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::support::runtime_utils {

namespace py = pybind11;

// A new SignalHandler record, appended to the registry.
void register_signal_handler(py::object callback, py::list signals, int order);
// Installs the dispatcher for the termination signals of the platform's table.
void install_signal_handlers();

// Binds SignalHandler and SignalHandlers.
void bind_signals(py::module_& m);

}  // namespace vessik::support::runtime_utils
