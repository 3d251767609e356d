#include "vessik/support/signals.h"

#include <csignal>

#include "vessik/base/platform.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::support::runtime_utils {

namespace {

// The Python objects of this part, resolved when the module initialises.
struct State {
  py::handle signal;
  py::handle sorted;
  py::handle by_order;  // operator.attrgetter("order")
  py::handle handler_class;
  py::handle handlers_class;
  // Signal number -> the disposition found when the dispatcher was first installed for it.
  py::handle previous_dispositions;
};
State state;

bool is_dispatched(int signum) {
  return signum == SIGINT || signum == SIGTERM || signum == SIGHUP || signum == SIGQUIT;
}

// After the callbacks a termination signal other than the interrupt takes its earlier course:
// the disposition found at install is restored and the signal raised again (the default
// disposition ends the process with the signal's status). Should the process live on, the
// dispatcher is put back for the next signal.
void resend(py::handle cls, int signum) {
  py::dict previous = py::reinterpret_borrow<py::dict>(state.previous_dispositions);
  py::int_ key(signum);
  if (!previous.contains(key)) return;
  py::handle signal = state.signal;
  py::object disposition = previous[key];
  if (disposition.is_none()) disposition = signal.attr("SIG_DFL");
  signal.attr("signal")(key, disposition);
  try {
    signal.attr("raise_signal")(key);
  } catch (...) {
    signal.attr("signal")(key, cls.attr("dispatch"));
    throw;
  }
  signal.attr("signal")(key, cls.attr("dispatch"));
}

void dispatch(py::object cls, py::object signum, py::object frame) {
  py::list matching;
  for (py::handle record : py::reinterpret_borrow<py::iterable>(cls.attr("handlers"))) {
    if (record.attr("signals").contains(signum)) matching.append(record);
  }
  py::object ordered =
      state.sorted(matching, py::arg("key") = state.by_order, py::arg("reverse") = true);
  for (py::handle record : ordered) record.attr("callback")(signum, frame);
  int number = py::int_(signum).cast<int>();
  if (number != SIGINT) resend(cls, number);
}

void install(py::object cls) {
  py::handle signal = state.signal;
  py::dict previous = py::reinterpret_borrow<py::dict>(state.previous_dispositions);
  for (int number : base::signals()) {
    if (!is_dispatched(number)) continue;
    py::object key = signal.attr("Signals")(number);
    py::object earlier = signal.attr("signal")(key, cls.attr("dispatch"));
    if (!previous.contains(py::int_(number))) previous[py::int_(number)] = earlier;
  }
}

void build_signal_classes(py::module_& m) {
  py::object typing = py::module_::import("typing");
  py::list fields;
  fields.append(py::make_tuple("callback", typing.attr("Callable")));
  fields.append(py::make_tuple("signals", typing.attr("List")[py::type::of(py::int_())]));
  fields.append(py::make_tuple("order", py::type::of(py::int_())));
  state.handler_class = make_dataclass(m, "SignalHandler", fields).release();

  state.handlers_class =
      PyClass(m, "SignalHandlers")
          .doc("The process-wide registry that shares the signals between several handlers.")
          .attr("handlers", py::list())
          .class_method(
              "register",
              [](py::object cls, py::object handler) {
                cls.attr("handlers").attr("append")(handler);
              },
              py::arg("cls"), py::arg("handler"))
          .class_method("install", &install)
          .class_method("dispatch", &dispatch, py::arg("cls"), py::arg("signum"), py::arg("frame"))
          .build()
          .release();
}

}  // namespace

void register_signal_handler(py::object callback, py::list signals, int order) {
  py::object record = py::reinterpret_borrow<py::object>(state.handler_class)(
      py::arg("callback") = callback, py::arg("signals") = signals, py::arg("order") = order);
  py::reinterpret_borrow<py::object>(state.handlers_class).attr("register")(record);
}

void install_signal_handlers() {
  py::reinterpret_borrow<py::object>(state.handlers_class).attr("install")();
}

void bind_signals(py::module_& m) {
  state.signal = keep(py::module_::import("signal"));
  state.sorted = keep_import("builtins", "sorted");
  state.by_order = keep(py::module_::import("operator").attr("attrgetter")("order"));
  state.previous_dispositions = keep(py::dict());
  build_signal_classes(m);
}

}  // namespace vessik::support::runtime_utils
