// tovarin.vessik.public: the public views of the object tree. What the project configuration's
// hooks receive of a reload: plain records (data classes) for nodes (`Object` and its kinds,
// `Module`) and for actions (`Action` and its kinds), detached from the engine's own nodes and
// actions. Every class compares field by field within its own class only and is unhashable.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::public_ {

namespace py = pybind11;

// The public kind of that name (for instance "Function" or "Update"), valid once the module is
// initialised; raises IndexError for a name the module does not define.
py::handle kind(const char* name);

void init(py::module_& m);

}  // namespace vessik::public_
