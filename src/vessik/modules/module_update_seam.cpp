#include "vessik/modules/module_update_seam.h"

namespace vessik::modules {

bool is_module_update(py::handle) { return false; }

}  // namespace vessik::modules
