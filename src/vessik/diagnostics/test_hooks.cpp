#include "vessik/diagnostics/test_hooks.h"

namespace vessik::diagnostics {

void record_test_hook(std::string_view, py::handle) {}

}  // namespace vessik::diagnostics
