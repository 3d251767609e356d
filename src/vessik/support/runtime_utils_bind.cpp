// The functions of tovarin.vessik.support.runtime_utils and the module's initialisation, which
// binds the module's other parts too; the logic is in runtime_utils.cpp.
#include "vessik/base/interpreter.h"
#include "vessik/base/log_sink.h"
#include "vessik/base/platform.h"
#include "vessik/base/product.h"
#include "vessik/base/switch_values.h"
#include "vessik/pyutil.h"
#include "vessik/support/brackets.h"
#include "vessik/support/core_accessor.h"
#include "vessik/support/enums.h"
#include "vessik/support/interpreter_frames.h"
#include "vessik/support/names_and_paths.h"
#include "vessik/support/runtime_utils.h"
#include "vessik/support/signals.h"
#include "vessik/support/stderr_filter.h"
#include "vessik/support/trace_control.h"

namespace vessik::support::runtime_utils {

namespace {

detail::RuntimeUtilsState& state() { return detail::runtime_utils_state(); }

}  // namespace

// The shared state is filled before anything is bound, because the functions bound below read it
// when they are called. A failing import or lookup leaves as an exception and stops the module's
// import.
void init(py::module_& m) {
  // The state's fields are bare handles, which own no reference themselves, so each object passes
  // through keep before it is stored.
  state().time = keep(py::module_::import("time"));
  state().os = keep(py::module_::import("os"));
  state().getattr_static = keep_import("inspect", "getattr_static");
  // has_static_attr passes this fresh object as the default and compares by identity, so even an
  // attribute whose value is None counts as found.
  state().missing = keep(py::module_::import("builtins").attr("object")());
  state().builtins = keep(py::module_::import("builtins"));
  state().dict_key =
      keep(py::reinterpret_steal<py::object>(PyUnicode_InternFromString("__dict__")));
  // Interning returns null with a Python error set when it fails; this turns that into the C++
  // exception.
  if (!state().dict_key) throw py::error_already_set();

  bind_brackets(m);
  // The argument goes to time.sleep as the caller gave it, without the conversion to double that
  // the C++ sleep requires, so time.sleep itself judges its type and range.
  m.def(
      "sleep", [](py::object seconds) { state().time.attr("sleep")(seconds); }, py::arg("seconds"),
      "Blocks the calling thread for that many seconds.");
  m.def("current_os", &current_os, "The operating-system kind this build is for.");
  m.def("is_linux", [] { return current_os().equal(enums::os_kind().attr("LINUX")); });
  m.def("is_bsd", [] { return current_os().equal(enums::os_kind().attr("BSD")); });
  m.def("is_macos", [] { return current_os().equal(enums::os_kind().attr("MACOS")); });
  m.def("is_windows", [] { return current_os().equal(enums::os_kind().attr("WINDOWS")); });
  // Besides binding functions, this call imports the product package to find its directory.
  bind_names_and_paths(m);
  m.def(
      "has_static_attr", [](py::object obj, py::object name) { return has_static_attr(obj, name); },
      py::arg("obj"), py::arg("name"));
  m.def("is_tool_run", &is_tool_run, "Whether the engine's run command started this process.");
  // The call does not come back to Python: the process ends through _exit, so pending finally
  // blocks and atexit functions do not run.
  m.def(
      "exit_with_code", [](int code) { exit_with_code(code); }, py::arg("code"),
      "Shuts the core down and ends the process with the code.");
  // The attribute is looked up at each call, so a core placed in builtins after this import is
  // found too.
  m.def("get_builtin_core", [] { return attr_or_none(state().builtins, "__core__"); });
  bind_trace_control(m);
  bind_frames(m);
  bind_stderr_filter(m);
  bind_signals(m);
}

}  // namespace vessik::support::runtime_utils
