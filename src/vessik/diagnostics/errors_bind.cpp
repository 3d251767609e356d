// The engine's exception classes (made with PyClass: they derive from Exception), the guards'
// context manager and the module's initialisation; the guards' logic is in errors.cpp.
#include "vessik/diagnostics/errors.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::diagnostics::errors {

using detail::raise_instead;
using detail::state;

namespace {

// A context manager for one `with` statement.
struct Guard {
  detail::GuardKind kind;
  bool critical;
  py::object on_error;
};

bool guard_exit(const Guard& guard, py::object, py::object value, py::object) {
  if (value.is_none()) return false;
  std::function<void()> on_error;
  if (truthy(guard.on_error)) on_error = [callback = guard.on_error] { callback(); };
  HandlingException handling(value);
  detail::Handled handled = detail::handle(guard.kind, value, guard.critical, on_error);
  if (handled.outcome == detail::Outcome::Raise) raise_instead(handled.raised);
  return handled.outcome == detail::Outcome::Swallow;
}

void bind_guard(py::module_& m) {
  if (already_bound<Guard>(m, "_Guard")) return;
  py::class_<Guard>(m, "_Guard", "The context manager of one guarded `with` statement.")
      .def("__enter__", [](const Guard&) { return py::none(); })
      .def("__exit__", &guard_exit, py::arg("exc_type"), py::arg("exc"), py::arg("tb"));
}

py::object record_class(py::module_& m, const char* name, const char* field, py::handle type,
                        py::handle base, const char* doc) {
  py::list fields;
  fields.append(py::make_tuple(field, type));
  py::dict ns;
  ns["__doc__"] = py::str(doc);
  return make_dataclass(m, name, fields, ns, py::make_tuple(base));
}

void build_classes(py::module_& m) {
  py::handle exception = PyExc_Exception;
  py::handle base_exception = PyExc_BaseException;
  state().engine_error_class = PyClass(m, "EngineError", py::make_tuple(exception))
                                   .doc("Base of the engine's own expected errors.")
                                   .build()
                                   .release();
  state().unpatchable_change_error_class =
      record_class(m, "UnpatchableChangeError", "data", py::type::of(py::dict()),
                   state().engine_error_class,
                   "A change that cannot be patched in place; `data` holds the \"reason\" and the "
                   "\"class\" or \"function\" concerned.")
          .release();
  // The map is also known as `details`.
  py::handle(state().unpatchable_change_error_class).attr("details") =
      py::module_::import("builtins")
          .attr("property")(py::cpp_function([](py::handle self) { return self.attr("data"); },
                                             py::name("details"), py::is_method(m)));
  state().frame_restart_refused_class =
      PyClass(m, "FrameRestartRefused",
              py::make_tuple(state().engine_error_class, py::handle(PyExc_ValueError)))
          .doc(
              "A running frame that cannot go back to its start; `frame` names it for the "
              "console (function, file and line), `reason` says why in plain words.")
          .build()
          .release();
  state().guarded_failure_class =
      record_class(m, "GuardedFailure", "exc", base_exception, exception,
                   "An internal failure that internal_error_guard has reported; `exc` is the "
                   "exception raised in the guarded block.")
          .release();
  state().user_code_failure_class =
      record_class(m, "UserCodeFailure", "exc", base_exception, base_exception,
                   "A failure of the user's code that user_code_guard has logged and printed. A "
                   "BaseException, so that handlers of Exception do not catch it.")
          .release();
  state().launch_error_class =
      record_class(m, "LaunchError", "msg", py::type::of(py::str()), exception,
                   "The target of the run command cannot be run.")
          .release();
  state().return_from_module_class =
      PyClass(m, "ReturnFromModule", py::make_tuple(exception))
          .doc("Raised by injected module code to leave an old module body.")
          .build()
          .release();
}

}  // namespace

void init(py::module_& m) {
  state().re_sub = keep_import("re", "sub");
  state().re_escape = keep_import("re", "escape");
  state().re_multiline = keep_import("re", "MULTILINE");

  build_classes(m);
  bind_guard(m);

  m.def(
      "clean_traceback",
      [](py::object text) { return text_of_utf8(clean_traceback(utf8_text(text))); },
      py::arg("text"),
      "The traceback text without the engine's own frames and the frozen import machinery's.");
  m.def(
      "format_user_exception", [](py::object exc) { format_user_exception(exc); }, py::arg("exc"),
      "Prints the cleaned traceback of the exception in red on standard error.");
  m.def(
      "report_internal_error",
      [](py::object exc, bool critical) { report_internal_error(exc, critical); },
      py::arg("exc"), py::arg("critical") = false,
      "Reports an internal failure; with `critical` the process ends with code 1.");
  m.def(
      "internal_error_guard",
      [](bool critical, py::object on_error) {
        return Guard{detail::GuardKind::Internal, critical, std::move(on_error)};
      },
      py::arg("critical") = false, py::arg("on_error") = py::none(),
      "A context manager around engine code: an Exception is reported and raised again as "
      "GuardedFailure (with `critical`, the process ends with code 1).");
  m.def(
      "user_code_guard",
      [] { return Guard{detail::GuardKind::User, false, py::none()}; },
      "A context manager around user code: a user failure is logged, its cleaned traceback "
      "printed, and it is raised again as UserCodeFailure.");
  m.def(
      "fatal_user_code_guard",
      [](bool critical) { return Guard{detail::GuardKind::FatalUser, critical, py::none()}; },
      py::arg("critical"),
      "A context manager around user code whose failure ends here, after its notice (with "
      "`critical`, the process ends with code 1).");
}

}  // namespace vessik::diagnostics::errors
