// The Python classes of tovarin.vessik.frames.frame_handlers and its names in the builtins.
#include "vessik/frames/frame_handlers.h"

#include <utility>

#include "vessik/diagnostics/errors.h"
#include "vessik/frames/frame_names.h"
#include "vessik/objects/records.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::frames::frame_handlers {

namespace {

using detail::state;
namespace errors = diagnostics::errors;

// The C++ types of the handler classes. No instance of them is ever made: a handler's `__new__`
// answers a FrameReloadResult. Their metaclass is `type`, whose call hands that result back
// (pybind11's own metaclass wants an instance of the class).
struct HandlerBase {};
struct MethodHandler : HandlerBase {};
struct FunctionHandler : HandlerBase {};
struct ModuleHandler : HandlerBase {};
struct ClassHandler : HandlerBase {};

py::metaclass plain_metaclass() {
  return py::metaclass(reinterpret_cast<PyObject*>(&PyType_Type));
}

// A handler's `__new__`: `run` takes the class first.
template <typename Func, typename... Extra>
py::cpp_function new_hook(py::module_& m, Func&& run, const Extra&... extra) {
  return py::cpp_function(std::forward<Func>(run), py::name("__new__"), py::scope(m),
                          py::arg("cls"), extra...);
}

template <typename Handler>
void bind_handler(py::module_& m, const char* name, const char* doc,
                  py::cpp_function new_function) {
  py::class_<Handler, HandlerBase> cls(m, name, doc, plain_metaclass());
  cls.attr("__new__") =
      py::reinterpret_steal<py::object>(PyStaticMethod_New(new_function.ptr()));
  record_bound_class(cls);
}

void bind_result(py::module_& m) {
  py::module_ typing = py::module_::import("typing");
  py::list fields;
  fields.append(py::make_tuple("ret", typing.attr("Any"), py::none()));
  fields.append(py::make_tuple("error", typing.attr("Optional")[py::handle(PyExc_BaseException)],
                               py::none()));
  py::dict ns;
  ns["__doc__"] =
      "What a frame-reload handler hands back to the frame's header: the new code's value in "
      "`ret`, or the exception it raised in `error`.";
  py::dict options;
  options["repr"] = false;
  state().result_class =
      keep(make_dataclass(m, "FrameReloadResult", fields, ns, py::tuple(), options));
}

void bind_handlers(py::module_& m) {
  py::class_<HandlerBase> base(
      m, "FrameHandlerBase",
      "What the frame-reload handlers share: the error breakpoint of a frame whose new code "
      "failed, and the failure path itself.",
      plain_metaclass());
  objects::def_classmethod(base, "add_error_breakpoint",
                           [](py::handle) { return FrameHandlers::add_error_breakpoint(); });
  objects::def_classmethod(
      base, "on_new_code_error",
      [](py::handle, py::handle error) { FrameHandlers::on_new_code_error(error); },
      py::arg("error"));
  record_bound_class(base);

  bind_handler<MethodHandler>(
      m, "MethodFrameHandler",
      "Runs a restarted function or method again on its new code, with the frame's current "
      "arguments.",
      new_hook(
          m,
          [](py::handle, py::object args, py::object kwargs, py::object mementos) {
            return FrameHandlers::method_frame(args, kwargs, mementos);
          },
          py::arg("args"), py::arg("kwargs"), py::arg("mementos")));
  bind_handler<FunctionHandler>(
      m, "FunctionFrameHandler",
      "Runs the given function with the given arguments for a restarted frame.",
      new_hook(
          m,
          [](py::handle, py::object function, py::object args, py::object kwargs,
             py::object mementos) {
            return FrameHandlers::function_frame(function, args, kwargs, mementos);
          },
          py::arg("py_obj"), py::arg("args"), py::arg("kwargs"), py::arg("mementos")));
  bind_handler<ModuleHandler>(
      m, "ModuleFrameHandler", "Runs the new text of a restarted module body in the live module.",
      new_hook(
          m, [](py::handle, py::object mementos) { return FrameHandlers::module_frame(mementos); },
          py::arg("mementos")));
  bind_handler<ClassHandler>(
      m, "ClassFrameHandler", "Runs the new body of a restarted class body into a new namespace.",
      new_hook(
          m, [](py::handle, py::object mementos) { return FrameHandlers::class_frame(mementos); },
          py::arg("mementos")));

  py::class_<NewClassCell> cell(
      m, "_NewClassCell",
      "Fills the class cell of a restarted class body's new methods with the class.");
  cell.def(py::init<py::object>(), py::arg("cell"))
      .def_readwrite("cell", &NewClassCell::cell)
      .def("__set_name__", &NewClassCell::set_name, py::arg("owner"), py::arg("name"))
      // A descriptor, so that an enumeration does not take it for a member.
      .def(
          "__get__", [](py::handle self, py::handle, py::handle) { return borrow(self); },
          py::arg("instance"), py::arg("owner") = py::none());
  record_bound_class(cell);
}

}  // namespace

void init(py::module_& m) {
  state().thread_class = keep_import("threading", "Thread");
  state().enumerate_threads = keep_import("threading", "enumerate");
  state().exec = keep_import("builtins", "exec");
  state().mode_local = keep(text_of_utf8(names::kModeLocal));
  state().stale = keep(text_of_utf8(names::frame_mode::kStale));
  state().watches = keep(py::list());
  bind_result(m);
  if (!restore_bound_classes(m)) bind_handlers(m);
  state().base_class = m.attr("FrameHandlerBase");
  state().cell_filler = m.attr("_NewClassCell");
  m.def("find_calling_frame", &find_calling_frame,
        "The first frame of injected code from the caller's frame outwards, or None.");
  py::object sleep = py::cpp_function(&sleep_parked_frame, py::name("sleep_parked_frame"),
                                      py::scope(m),
                                      "One turn of a parked frame's loop: sleeps 0.1 s.");
  m.attr("sleep_parked_frame") = sleep;

  py::module_ builtins = py::module_::import("builtins");
  builtins.attr("__function_frame_reload_handler__") = m.attr("FunctionFrameHandler");
  builtins.attr("__method_frame_reload_handler__") = m.attr("MethodFrameHandler");
  builtins.attr("__module_frame_reload_handler__") = m.attr("ModuleFrameHandler");
  builtins.attr("__class_frame_reload_handler__") = m.attr("ClassFrameHandler");
  builtins.attr("__ReturnFromModule__") = errors::return_from_module();
  builtins.attr("__qm_sleep__") = sleep;
}

}  // namespace vessik::frames::frame_handlers
