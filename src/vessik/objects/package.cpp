#include "vessik/objects/package.h"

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
  for (const char* unit_name : kUnits) {
    py::module_ unit = py::module_::import(unit_name);
    for (py::handle name : unit.attr("__all__")) m.attr(name) = unit.attr(name);
  }
}

}  // namespace vessik::objects::package
