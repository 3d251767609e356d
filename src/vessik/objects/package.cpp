#include "vessik/objects/package.h"

#include "vessik/pyutil.h"

namespace vessik::objects::package {

namespace {

// The units whose export lists the package takes over, in this order.
constexpr const char* kUnits[] = {
    "tovarin.vessik.objects.object_tree",
    "tovarin.vessik.objects.value_kinds",
    "tovarin.vessik.objects.member_kinds",
};

}  // namespace

void init(py::module_& m) {
  for (const char* unit_name : kUnits) star_import(m, py::module_::import(unit_name));
}

}  // namespace vessik::objects::package
