// Part of tovarin.vessik.support.runtime_utils: the registry that shares the process's signals
// between several handlers. SignalHandlers.install puts its dispatcher in place for SIGINT,
// SIGTERM, SIGHUP and SIGQUIT only; the dispatcher calls the registered callbacks (highest order
// first), and every signal but SIGINT then takes its earlier course.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

namespace vessik::support::runtime_utils {

namespace py = pybind11;

// One registration: the callback takes (signum, frame) for each of its signals.
struct SignalHandler {
  py::object callback;
  std::vector<int> signals;
  int order = 0;

  bool handles(int signum) const;
};

// The process-wide registry (SignalHandlers in Python).
class SignalHandlers {
 public:
  static void add(std::shared_ptr<SignalHandler> handler);
  static const std::vector<std::shared_ptr<SignalHandler>>& handlers();
  // Puts the dispatcher in place for the dispatched signals of the platform's table, keeping
  // the disposition found the first time for each.
  static void install();
  // Calls the matching callbacks, highest order first (in registration order among equals), then
  // lets a termination signal other than the interrupt take its earlier course.
  static void dispatch(py::object signum, py::object frame);
};

// A new SignalHandler record, appended to the registry.
void register_signal_handler(py::object callback, py::list signals, int order);
// Installs the dispatcher for the termination signals of the platform's table.
void install_signal_handlers();

// Binds SignalHandler and SignalHandlers (signals_bind.cpp).
void bind_signals(py::module_& m);

namespace detail {

// The Python objects of this part, resolved when the module initialises.
struct SignalsState {
  py::handle signal;
  // SignalHandlers.dispatch, the function put in place for the signals.
  py::handle dispatch_function;
  // Signal number -> the disposition found when the dispatcher was first installed for it.
  py::handle previous_dispositions;
  // The installed handlers.
  std::vector<std::shared_ptr<SignalHandler>> handlers;
};
SignalsState& signals_state();

}  // namespace detail

}  // namespace vessik::support::runtime_utils
