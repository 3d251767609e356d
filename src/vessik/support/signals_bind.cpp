// The Python classes of the signal registry; the registry's logic is in signals.cpp.
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/support/signals.h"

namespace vessik::support::runtime_utils {

namespace {

using detail::signals_state;

std::vector<int> signal_numbers(py::handle signals) {
  std::vector<int> numbers;
  for (py::handle number : signals) numbers.push_back(number.cast<int>());
  return numbers;
}

py::list signal_list(const SignalHandler& handler) {
  py::list numbers;
  for (int number : handler.signals) numbers.append(number);
  return numbers;
}

py::object handler_equals(const SignalHandler& self, py::handle other) {
  if (!py::isinstance<SignalHandler>(other)) return borrow(Py_NotImplemented);
  const auto& that = other.cast<const SignalHandler&>();
  return py::bool_(self.order == that.order && self.signals == that.signals &&
                   self.callback.equal(that.callback));
}

}  // namespace

void bind_signals(py::module_& m) {
  signals_state().signal = keep(py::module_::import("signal"));
  if (!signals_state().previous_dispositions)
    signals_state().previous_dispositions = keep(py::dict());
  if (already_bound<SignalHandler>(m, "SignalHandler") &&
      already_bound<SignalHandlers>(m, "SignalHandlers")) {
    return;
  }

  py::class_<SignalHandler, std::shared_ptr<SignalHandler>> handler(
      m, "SignalHandler", "One callback of the signal registry, for its signals, by its order.");
  handler
      .def(py::init([](py::object callback, py::iterable signals, int order) {
             auto made = std::make_shared<SignalHandler>();
             made->callback = std::move(callback);
             made->signals = signal_numbers(signals);
             made->order = order;
             return made;
           }),
           py::arg("callback"), py::arg("signals"), py::arg("order"))
      .def_readwrite("callback", &SignalHandler::callback)
      .def_property(
          "signals", &signal_list,
          [](SignalHandler& self, py::iterable signals) { self.signals = signal_numbers(signals); })
      .def_readwrite("order", &SignalHandler::order)
      .def("__eq__", &handler_equals)
      .def("__repr__", [](const SignalHandler& self) {
        return py::str("SignalHandler(callback={!r}, signals={!r}, order={!r})")
            .format(self.callback, signal_list(self), self.order);
      });

  py::class_<SignalHandlers> handlers(
      m, "SignalHandlers",
      "The process-wide registry that shares the signals between several handlers.");
  handlers.def_static("register", &SignalHandlers::add, py::arg("handler"))
      .def_static("install", &SignalHandlers::install)
      .def_static("dispatch", &SignalHandlers::dispatch, py::arg("signum"), py::arg("frame"))
      .def_property_readonly_static("handlers", [](py::handle) {
        py::list records;
        for (const auto& record : SignalHandlers::handlers()) records.append(py::cast(record));
        return records;
      });
  signals_state().dispatch_function = keep(py::getattr(handlers, "dispatch"));
}

}  // namespace vessik::support::runtime_utils
