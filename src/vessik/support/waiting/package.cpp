#include "vessik/support/waiting/package.h"

namespace vessik::support::waiting::package {

void init(py::module_& m) {
  m.attr("wait_for") =
      py::module_::import("tovarin.vessik.support.waiting.wait_until").attr("wait_for");
}

}  // namespace vessik::support::waiting::package
