// tovarin.vessik.source_model: the source model of the user's program. Its namespace holds every
// kind and record of the sub-modules, the owner constant FOREIGNER, the error SourceModelError
// and the kind registry syntax_node_registry (syntax-tree class -> node kind).
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::source_model::package {

namespace py = pybind11;

void init(py::module_& m);

}  // namespace vessik::source_model::package
