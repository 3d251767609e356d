// tovarin.vessik.public: the public views of the object tree. What the project configuration's
// hooks receive of a reload: plain records (data classes) for nodes (`Object` and its kinds,
// `Module`) and for actions (`Action` and its kinds), detached from the engine's own nodes and
// actions. Every class compares field by field within its own class only and is unhashable.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <map>
#include <string>

namespace vessik::public_views {

namespace py = pybind11;

// The public kind of that name (for instance "Function" or "Update"), valid once the module is
// initialised; raises IndexError for a name the module does not define.
py::handle kind(const char* name);

// Binds the module (public_bind.cpp).
void init(py::module_& m);

namespace detail {

// The classes of the current initialisation by name (they are made anew when the engine
// initialises again); the references are kept for the life of the process.
struct State {
  std::map<std::string, py::handle, std::less<>> kinds;
};
State& state();

// "fullname: [namespace.]ClassName"
py::str object_repr(py::handle self);
// "Name [namespace]ClassName: fullname" of the view in `obj`.
py::str action_repr(py::handle self);

}  // namespace detail

}  // namespace vessik::public_views
