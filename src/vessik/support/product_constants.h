// tovarin.vessik.support.product_constants: the Python view of the product constants
// (base/product.h): the names, the notices, the home directory, the crash-report setting and
// the coloured BANNER.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::support::product_constants {

namespace py = pybind11;

void init(py::module_& m);

}  // namespace vessik::support::product_constants
