/*
 * Python delivers a signal to the installed dispatcher, which calls the matching callbacks from
 * the registry and then, for all but SIGINT, hands the signal to its earlier disposition through
 * resend. The registry and the table of earlier dispositions live in one shared state. install has
 * to have run for a signal before resend can do anything for it, while callbacks may be registered
 * before or after.
 */
#include "vessik/support/signals.h"

#include <algorithm>
#include <csignal>

#include "vessik/base/engine_state.h"
#include "vessik/base/platform.h"
#include "vessik/pyutil.h"

namespace vessik::support::runtime_utils {

detail::SignalsState& detail::signals_state() { return base::engine_state<detail::SignalsState>(); }

namespace {

using detail::signals_state;

std::vector<std::shared_ptr<SignalHandler>>& registry() { return signals_state().handlers; }

bool is_dispatched(int signum) {
  return signum == SIGINT || signum == SIGTERM || signum == SIGHUP || signum == SIGQUIT;
}

// After the callbacks a termination signal other than the interrupt takes its earlier course:
// the disposition found at install is restored and the signal raised again (the default
// disposition ends the process with the signal's status). Should the process live on, the
// dispatcher is put back for the next signal.
void resend(int signum) {
  py::dict previous = py::reinterpret_borrow<py::dict>(signals_state().previous_dispositions);
  py::int_ key(signum);
  // Without a recorded disposition, install never took this signal over, so it is not raised
  // again.
  if (!previous.contains(key)) return;
  py::handle signal = signals_state().signal;
  py::handle dispatch = signals_state().dispatch_function;
  py::object disposition = previous[key];
  // signal.signal reports None for a handler that was not installed from Python, and does not
  // accept None back, so the default stands in.
  if (disposition.is_none()) disposition = signal.attr("SIG_DFL");
  signal.attr("signal")(key, disposition);
  try {
    signal.attr("raise_signal")(key);
  } catch (...) {
    // Without this step an exception would leave the earlier disposition in place, and the next
    // signal would bypass the callbacks.
    signal.attr("signal")(key, dispatch);
    throw;
  }
  signal.attr("signal")(key, dispatch);
}

}  // namespace

bool SignalHandler::handles(int signum) const {
  return std::find(signals.begin(), signals.end(), signum) != signals.end();
}

void SignalHandlers::add(std::shared_ptr<SignalHandler> handler) {
  registry().push_back(std::move(handler));
}

const std::vector<std::shared_ptr<SignalHandler>>& SignalHandlers::handlers() {
  return registry();
}

void SignalHandlers::dispatch(py::object signum, py::object frame) {
  const int number = py::int_(signum).cast<int>();
  // The matches are copied out with shared ownership, so a callback may register another handler
  // without disturbing this loop; the newcomer is first called at the next signal.
  std::vector<std::shared_ptr<SignalHandler>> matching;
  for (const auto& handler : registry()) {
    if (handler->handles(number)) matching.push_back(handler);
  }
  // Orders 0, 5, 0 run as 5, then the two zeros as registered.
  std::stable_sort(matching.begin(), matching.end(),
                   [](const auto& a, const auto& b) { return a->order > b->order; });
  // An exception from a callback leaves at once, skipping the remaining callbacks and the resend.
  for (const auto& handler : matching) handler->callback(signum, frame);
  if (number != SIGINT) resend(number);
}

void SignalHandlers::install() {
  py::handle signal = signals_state().signal;
  py::dict previous = py::reinterpret_borrow<py::dict>(signals_state().previous_dispositions);
  for (int number : base::signals()) {
    if (!is_dispatched(number)) continue;
    py::object key = signal.attr("Signals")(number);
    // Python allows this call only in the main thread and raises ValueError elsewhere.
    py::object earlier = signal.attr("signal")(key, signals_state().dispatch_function);
    // On a second install the earlier handler is the dispatcher itself; storing it would make
    // resend raise the signal straight back into dispatch, over and over.
    if (!previous.contains(py::int_(number))) previous[py::int_(number)] = earlier;
  }
}

void register_signal_handler(py::object callback, py::list signals, int order) {
  auto handler = std::make_shared<SignalHandler>();
  handler->callback = std::move(callback);
  // An element that is not an integer throws here, before the record joins the registry.
  for (py::handle number : signals) handler->signals.push_back(number.cast<int>());
  handler->order = order;
  SignalHandlers::add(std::move(handler));
}

void install_signal_handlers() { SignalHandlers::install(); }

}  // namespace vessik::support::runtime_utils
