/*
 * Tests an item's type against the class that module_records currently supplies.
 */
#include "vessik/modules/module_update_seam.h"

#include "vessik/modules/module_records.h"
#include "vessik/pyutil.h"

namespace vessik::modules {

bool is_module_update(py::handle item) {
  py::handle update_class = module_records::module_update_class();
  // A null class handle short-circuits to false, so is_instance_of never receives one.
  return update_class && is_instance_of(item, update_class);
}

}  // namespace vessik::modules
