/*
 * Runs an enter step and a matching leave step around a section, driven by a C++ object's lifetime
 * or by a Python with statement. Both wrappers call the same two closures, and swap_sys_attr
 * builds a pair that hands the old value from one to the other.
 */
#include "vessik/support/brackets.h"

#include <utility>

#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::support::runtime_utils {

namespace {

struct PyBracket {
  Bracket bracket;
  bool entered = false;
};

}  // namespace

// When enter throws, the object was never constructed, so the destructor and its leave do not run.
Scoped::Scoped(Bracket bracket) : bracket_(std::move(bracket)) { bracket_.enter(); }

Scoped::~Scoped() {
  try {
    bracket_.leave();
  } catch (py::error_already_set& error) {
    error.discard_as_unraisable("restoring the state after a section");
  } catch (...) {
  }
}

py::object as_context_manager(Bracket bracket) { return py::cast(PyBracket{std::move(bracket)}); }

Bracket swap_sys_attr(const char* name, std::function<py::object()> replacement) {
  // Both closures copy this shared pointer, so copies of the bracket still use one slot. The
  // pointer `name` is copied too, not its text, which must outlive the bracket.
  Slot saved = new_slot();
  return Bracket{[=] {
                   *saved = sys_attr(name);
                   set_sys_attr(name, replacement());
                 },
                 [=] {
                   py::object previous = std::move(*saved);
                   set_sys_attr(name, previous);
                 }};
}

void bind_brackets(py::module_& m) {
  if (already_bound<PyBracket>(m, "_Bracket")) return;
  py::class_<PyBracket>(m, "_Bracket", "A section that restores the state it changed.")
      .def("__enter__",
           [](PyBracket& self) {
             if (self.entered) {
               PyErr_SetString(PyExc_RuntimeError, "this section is already entered");
               throw py::error_already_set();
             }
             self.bracket.enter();
             self.entered = true;
           })
      .def("__exit__", [](PyBracket& self, py::args) {
        if (self.entered) {
          // Cleared before leave runs, so a leave that throws is not repeated by a second
          // __exit__.
          self.entered = false;
          self.bracket.leave();
        }
        return false;
      });
}

}  // namespace vessik::support::runtime_utils
