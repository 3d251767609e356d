// The Python class of tovarin.vessik.frames.frame_restarter.
#include "vessik/frames/frame_restarter.h"

#include <string>
#include <string_view>

#include "vessik/frames/frame_metadata.h"
#include "vessik/frames/frame_names.h"
#include "vessik/frames/injection.h"
#include "vessik/objects/records.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::frames::frame_restarter {

namespace {

using detail::state;

// The C++ type of FrameRestarter.FrameMode.
struct FrameMode {};

py::str text(std::string_view value) { return text_of_utf8(value); }

// A new reference to the interned string `value`, for a handle the module keeps.
py::str new_interned(const char* value) {
  // The call returns a new reference, or null with a Python exception set. The null check turns
  // that exception into a C++ one, and the steal below takes over the reference without adding
  // another.
  PyObject* made = PyUnicode_InternFromString(value);
  if (!made) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(made);
}

}  // namespace

// Fills the shared state first and binds the class second, so every handle is in place before
// Python code can reach a method. A failed import or attribute lookup leaves as a C++ exception,
// with the handles set so far still in the state.
void init(py::module_& m) {
  // Looks up the syntax-tree types and field names that the static injection methods bound below
  // read from their own state.
  injection::init();
  py::module_ builtins = py::module_::import("builtins");
  state().builtins = keep(builtins);
  state().sys = keep(py::module_::import("sys"));
  state().compile = keep(builtins.attr("compile"));
  state().only_ast = keep(py::module_::import("ast").attr("PyCF_ONLY_AST"));
  state().path_class = keep(py::module_::import("pathlib").attr("Path"));
  state().active_plugins = keep(new_interned("active_plugins"));
  state().plugin_registry = keep(new_interned("plugin_registry"));
  // `kModeLocal` goes through a `std::string` because interning needs a null-terminated text; the
  // temporary lives until the end of the statement, after the text has been interned.
  state().mode_local = keep(new_interned(std::string(names::kModeLocal).c_str()));
  state().function_mementos = keep(new_interned(names::kFunctionMementos));

  // On a repeated call the handles above are set again but the class is not rebuilt: pybind11
  // refuses to register one C++ type twice.
  if (already_bound<FrameRestarter>(m, "FrameRestarter")) {
    state().restarter_class = m.attr("FrameRestarter");
    return;
  }
  auto cls = objects::record_class<FrameRestarter>(
      m, "FrameRestarter", {{"core"}, {"debugger"}, {"cache", false}}, /*abstract=*/false,
      objects::record_gc_support(),
      "Makes loaded user code restartable: injects frame-reload headers, compiles and caches "
      "injected modules, takes mementos on entry to injected code and sends a suspended frame "
      "back to its header.");
  // `core` has a setter with a second step: `forget_contract()` runs once the new value is stored.
  // Replacing `debugger` or `cache` changes nothing else.
  cls.def_property(
      "core", [](const FrameRestarter& self) { return self.core; },
      [](FrameRestarter& self, py::object value) {
        self.core = std::move(value);
        self.forget_contract();
      });
  cls.def_property(
      "debugger", [](const FrameRestarter& self) { return self.debugger; },
      [](FrameRestarter& self, py::object value) { self.debugger = std::move(value); });
  cls.def_property(
      "cache", [](const FrameRestarter& self) { return self.cache; },
      [](FrameRestarter& self, py::object value) { self.cache = std::move(value); });

  cls.attr("MODE_LOCAL") = text(names::kModeLocal);
  cls.attr("SYS_NAME") = text(names::kSysName);
  cls.attr("INDENT") = text(names::kIndent);
  // A namespace of constants: no instance of it is made.
  py::class_<FrameMode> modes(cls, "FrameMode", "The values written into a frame's mode local.");
  // The injected headers compare the frame's mode local with these same constants: RESTART takes
  // the `if` branch that calls the reload handler, DROP the `elif` branch that ends the frame. The
  // header texts have no test for STALE.
  modes.attr("RESTART") = text(names::frame_mode::kRestart);
  modes.attr("DROP") = text(names::frame_mode::kDrop);
  modes.attr("STALE") = text(names::frame_mode::kStale);

  // The three header injectors are wrapped in lambdas because a function pointer loses the default
  // for the built-in names. The class wrapper also discards the header node that the C++ function
  // returns, so Python gets None.
  cls.def("__post_init__", &FrameRestarter::post_init)
      .def("mark_dont_trace", &FrameRestarter::mark_dont_trace)
      .def("cleanup_mementos", &FrameRestarter::cleanup_mementos, py::arg("mementos"))
      .def("compile_injected_module", &FrameRestarter::compile_injected_module,
           py::arg("module"))
      .def("compile_injected_statements", &FrameRestarter::compile_injected_statements,
           py::arg("module"), py::arg("tree"))
      .def("jump_to_reload_handler", &FrameRestarter::jump_to_reload_handler,
           py::arg("record"))
      // The injection operations need no restarter: they are callable on the class as well.
      .def_static(
          "inject_function_header",
          [](py::handle node) { injection::inject_function_header(node); }, py::arg("node"))
      .def_static(
          "inject_module_header", [](py::handle node) { injection::inject_module_header(node); },
          py::arg("node"))
      .def_static(
          "inject_class_header", [](py::handle node) { injection::inject_class_header(node); },
          py::arg("node"))
      .def_static("keep_class_cell_pass", &injection::keep_class_cell_pass, py::arg("tree"))
      .def_static("prepare_tree", &injection::prepare_tree, py::arg("tree"))
      .def_static("inject_tree", &injection::inject_tree, py::arg("tree"));
  // Taken by reference, since the descriptor stores the address of its `PyMethodDef` and does not
  // copy it: the entries must outlive the class.
  for (PyMethodDef& factory : detail::method_factories) {
    auto descriptor = py::reinterpret_steal<py::object>(
        PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &factory));
    if (!descriptor) throw py::error_already_set();
    cls.attr(factory.ml_name) = descriptor;
  }
  objects::def_classmethod(
      cls, "is_injected_code",
      [](py::handle, py::handle code) { return frame_metadata::is_injected_code(code); },
      py::arg("code"));
  // `release()` hands the reference over to the state, so the end of `cls` does not drop it. `cls`
  // is empty afterwards, so anything added to the class must come before this line.
  state().restarter_class = cls.release();
}

}  // namespace vessik::frames::frame_restarter
