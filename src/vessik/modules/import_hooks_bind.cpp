// The Python classes of the import hooks (TrackingSourceLoader, MainNameAlias, MainNameProbe)
// and the module's initialisation; the hooks' logic is in import_hooks.cpp. The classes need
// their Python bases (SourceFileLoader, str), so they are made with PyClass.
#include "vessik/modules/import_hooks.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::modules::import_hooks {

using detail::is_interpreter_import;
using detail::loader_exec_module;
using detail::loader_init;
using detail::loader_should_track;
using detail::new_text;
using detail::probe_equals;
using detail::reduce_to_text;
using detail::same_text;
using detail::state;
using detail::tracking_import_def;

namespace {

constexpr const char* kMainName = "__main__";
// The engine's own modules, which the plug-in registry never hears of.
constexpr std::string_view kEnginePackage = "tovarin.vessik";

py::handle builtins_module() { return state().builtins; }

// A borrowed handle is enough here: the interpreter keeps the built-in str type alive, so no
// reference is counted.
py::handle str_type() { return reinterpret_cast<PyObject*>(&PyUnicode_Type); }

}  // namespace

// Order matters: the builtins module is stored first because builtins_module() reads it from the
// state for both `__import__` and `property`. An exception from any step leaves the state partly
// filled.
void init(py::module_& m) {
  state().module = m;
  state().builtins = keep(py::module_::import("builtins"));
  state().abspath = keep_import("os.path", "abspath");
  state().hooks_installed = false;
  state().library_dirs.reset();
  // Taken before this module offers its own wrapper, so the value is whatever import function was
  // in place at load. The check on the next line classifies this saved object, so it must come
  // after it.
  state().saved_import = keep(builtins_module().attr("__import__"));
  state().interpreter_import = is_interpreter_import(state().saved_import);
  state().engine_prefix = keep(py::str(kEnginePackage.data(), kEnginePackage.size()));
  m.attr("saved_import") = state().saved_import;
  // Python code sees this attribute and C++ code sees the state's flag; they are separate values,
  // so a change to one does not reach the other.
  m.attr("hooks_installed") = py::bool_(false);

  m.def("install_import_hooks", &install_import_hooks,
        "Wraps the import function and gives user directories the tracking loader.");
  m.def("restore_builtin_import", &restore_builtin_import,
        "Puts back the import function found when the engine loaded.");
  // The function object keeps a pointer to the method definition instead of copying it, so
  // tracking_import_def must outlive the wrapper. The call returns a new reference, hence the
  // steal, or null with a Python error set.
  py::object wrapper = py::reinterpret_steal<py::object>(
      PyCFunction_NewEx(&tracking_import_def, nullptr, m.attr("__name__").ptr()));
  if (!wrapper) throw py::error_already_set();
  m.attr("tracking_import") = wrapper;
  state().tracking_import = keep(wrapper);

  py::object source_loader = py::module_::import("importlib.machinery").attr("SourceFileLoader");
  // release() gives up the builder's reference without decrementing it, so the class stays alive
  // for the state's use.
  state().loader_class =
      PyClass(m, "TrackingSourceLoader", py::make_tuple(source_loader))
          .doc("Executes a tracked module through its module record.")
          .method("__init__", &loader_init)
          .method(
              "should_track", [](py::handle, py::handle path) { return loader_should_track(path); },
              py::arg("path"))
          .method("exec_module", &loader_exec_module, py::arg("module"))
          .build()
          .release();

  py::handle property = builtins_module().attr("property");
  // With this property `x.__class__` gives str, while `type(x)` still gives the real class. Both
  // string classes below share the one property object.
  py::object reports_str = property(py::cpp_function([](py::handle) { return str_type(); },
                                                     py::name("__class__"), py::is_method(m)));
  state().alias_class =
      PyClass(m, "MainNameAlias", py::make_tuple(str_type()))
          .doc(
              "The __name__ of an untracked program run as a module: equal to \"__main__\" "
              "and to its own text.")
          .static_method("__new__",
                         [](py::handle cls, py::handle text) { return new_text(cls, text); })
          .attr("__class__", reports_str)
          .method("__hash__", [](py::handle self) { return py::hash(py::str(self)); })
          .method("__eq__",
                  [](py::handle self, py::handle other) {
                    // For an alias with the text "pkg.tool", the first test accepts "__main__" and
                    // the second accepts "pkg.tool". The first test compares `other`, not `self`,
                    // with a plain string, so comparing two aliases does not recurse endlessly.
                    // The hash follows the alias's own text only.
                    return equal(other, py::str(kMainName)) || same_text(self, other);
                  })
          .method("__reduce__", &reduce_to_text)
          .build()
          .release();
  state().probe_class =
      PyClass(m, "MainNameProbe", py::make_tuple(str_type()))
          .doc(
              "The __name__ of a tracked main module: equal to \"__main__\" and to its own "
              "text; the first comparison with \"__main__\" completes the module's source "
              "model.")
          .static_method("__new__",
                         [](py::handle cls, py::handle text, py::handle module) {
                           // A str's text is fixed at creation, so it is set here in `__new__`;
                           // the two attributes follow before any caller can compare the probe.
                           py::object probe = new_text(cls, text);
                           probe.attr("module") = module;
                           // Stored on the instance, so each new probe starts with false whatever
                           // happened to earlier ones.
                           probe.attr("entered") = py::bool_(false);
                           return probe;
                         })
          .attr("__class__", reports_str)
          .method("__hash__", [](py::handle self) { return py::hash(py::str(self)); })
          .method("__eq__", &probe_equals)
          .method("__reduce__", &reduce_to_text)
          .build()
          .release();
}

}  // namespace vessik::modules::import_hooks
