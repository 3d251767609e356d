// tovarin.vessik.support.enums: the small vocabularies shared across the engine.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::support::enums {

namespace py = pybind11;

inline constexpr const char* kProductName = "tovarin";

// The classes, valid once the module is initialised.
py::handle os_kind();
py::handle log_level();

void init(py::module_& m);

}  // namespace vessik::support::enums
