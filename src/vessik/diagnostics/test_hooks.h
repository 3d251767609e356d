// The engine's test instrumentation, as C++ code reaches it. Does nothing unless the engine's
// own tests switch the hooks on.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace vessik::diagnostics {

namespace py = pybind11;

// Appends the value to the list that the hooks keep under the key.
void record_test_hook(std::string_view key, py::handle value);

}  // namespace vessik::diagnostics
