#include "vessik/frames/mementos.h"

#include "vessik/base/engine_state.h"
#include "vessik/diagnostics/log.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::frames::mementos {

namespace {

struct State {
  py::handle memento_class;
};
State& state() { return base::engine_state<State>(); }

// A method that only logs `message` at INFO.
py::object logging_method(py::module_& m, const char* name, const char* message) {
  return py::cpp_function(
      [message](py::handle) { diagnostics::log(diagnostics::Level::Info, message); },
      py::name(name), py::is_method(m));
}

}  // namespace

py::handle memento_class() { return state().memento_class; }

void init(py::module_& m) {
  py::dict ns;
  ns["__doc__"] =
      "A snapshot of outside state taken when an injected function, class body or module body "
      "starts: restored when the frame is restarted, cleaned up when it ends.";
  ns["__post_init__"] = logging_method(m, "__post_init__", "Creating memento");
  ns["restore"] = logging_method(m, "restore", "Restoring memento");
  ns["cleanup"] = logging_method(m, "cleanup", "Cleaning up memento");
  py::dict options;
  options["repr"] = false;
  state().memento_class = keep(make_dataclass(m, "Memento", py::list(), ns, py::tuple(), options));
}

}  // namespace vessik::frames::mementos
