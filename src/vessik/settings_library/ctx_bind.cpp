// The classes of settings that the program sets itself, the declaration functions and the
// module's initialisation. Its methods are short calls of the
// variables' and groups' own (vars.cpp), so the module is all binding.
#include "vessik/base/engine_state.h"
#include "vessik/pyclass.h"
#include "vessik/settings_library/ctx.h"
#include "vessik/settings_library/vars.h"

namespace vessik::settings_library::ctx {

namespace {

// The module's Python objects, resolved when it initialises (kept for the life of the process).
struct State {
  // Borrowed-style handles over references that init gives up with release(): nothing drops them
  // later, so the classes outlive the py::object temporaries that built them.
  py::handle ctx_var_type;
  py::handle computed_ctx_var_type;
  py::handle ctx_type;
};
State& state() { return base::engine_state<State>(); }

}  // namespace

// The order of the steps matters: CtxVar must be in the state before ComputedCtxVar and CtxGroup
// name it as a base or a type argument, and CtxGroup must exist before Ctx derives from it.
void init(py::module_& m) {
  py::object none = py::none();
  state().ctx_var_type = PyClass(m, "CtxVar", py::make_tuple(vars::var())).build().release();

  // The mixin stands before CtxVar in the bases, so an attribute that both define is taken from
  // the mixin.
  state().computed_ctx_var_type =
      PyClass(m, "ComputedCtxVar", py::make_tuple(vars::computed_mixin(), state().ctx_var_type))
          .method(
              "__init__",
              [](py::object self, py::object fget, py::object fset) {
                // The lambda captures nothing and reads the class from the state when it is
                // called, by which time the assignment around it has finished.
                super_of(state().computed_ctx_var_type, self)
                    .attr("__init__")(py::arg("fget") = fget, py::arg("fset") = fset);
              },
              py::arg("fget") = none, py::arg("fset") = none)
          .build()
          .release();

  // Kept only in a local: Ctx holds it alive as its base, and nothing else here needs it later.
  py::object ctx_group = PyClass(m, "CtxGroup",
                                 py::make_tuple(py::object(py::reinterpret_borrow<py::object>(
                                     vars::var_group())[state().ctx_var_type])))
                             .build();

  state().ctx_type =
      PyClass(m, "Ctx", py::make_tuple(ctx_group))
          .method(
              "__init__",
              [](py::object self, py::object name) {
                // The base constructor runs first, then the object becomes its own root, and only
                // then does _process run, so a lookup through _root during processing finds this
                // object. Unlike Environ, an empty name is accepted and the constructor does not
                // call _validate; the caller does that through validate().
                super_of(state().ctx_type, self).attr("__init__")(py::arg("name") = name);
                self.attr("_root") = self;
                self.attr("_process")();
              },
              py::arg("name") = "")
          .method("validate", [](py::object self) { self.attr("_validate")(); })
          .property("errors", [](py::object self) { return self.attr("_errors"); })
          .build()
          .release();

  m.def(
      "ctx_var",
      [](py::object default_, py::object default_factory) {
        // Both arguments go on by keyword even when they are None; CtxVar adds no constructor, so
        // its base decides how they combine.
        return py::reinterpret_borrow<py::object>(state().ctx_var_type)(
            py::arg("default") = default_, py::arg("default_factory") = default_factory);
      },
      py::arg("default") = none, py::arg("default_factory") = none,
      "Declares a setting whose value the program sets.");
  m.def(
      "computed_ctx_var",
      [](py::object fget, py::object fset) {
        return py::reinterpret_borrow<py::object>(state().computed_ctx_var_type)(fget, fset);
      },
      py::arg("fget") = none, py::arg("fset") = none,
      "Declares a setting computed from the root by a getter, stored through a setter.");
  m.attr("Group") = vars::var_group();
}

}  // namespace vessik::settings_library::ctx
