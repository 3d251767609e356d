// tovarin.vessik.objects.kind_registry: the registry of node kinds. It knows every concrete node
// kind in registration order (the kinds of the object-model package tovarin.vessik.objects, the
// module kind that the module records registered, then the kinds of the active plug-ins) and,
// for every kind, the kinds that may appear directly under it. A container classifies a member
// among the kinds filed under its own class; of equal priorities the later one wins, so the
// registration order decides ties.
//
// The core owns one registry (its `kind_registry`), made with the core (attached to its contract,
// support/core_accessor.h) and filled then; `reload` fills it again from scratch, for instance
// once a plug-in has become active.
#pragma once

#include <pybind11/pybind11.h>

#include "vessik/objects/record_base.h"

namespace vessik::objects::kind_registry {

namespace py = pybind11;

class KindRegistry : public PyRecord {
 public:
  // Fields: the owning core, the kinds in registration order, and the child kinds of each kind
  // (a map that answers an empty list, recorded, for a class it does not hold).
  py::object core = py::none();
  py::list kinds;
  py::object by_parent;

  // Rebuilds `kinds` and `by_parent` from scratch.
  void reload();
  // Appends the kinds found among the values of the unit's namespace, in namespace order; a
  // unit with an entry "namespace" gives its kinds that namespace.
  void collect_kinds(py::handle unit);
  // Rebuilds `by_parent` from `kinds`.
  void index();
  // The kinds filed under exactly `cls` (an empty list, recorded, for a class it does not hold).
  py::object child_kinds(py::handle cls);

  int traverse(visitproc visit, void* arg) const override;
  void clear_references() override;
};

// Whether the class is a node kind: derived from WrappedObject and not declared abstract itself.
bool is_kind(py::handle cls);

// Fills the running core's registry again (after a plug-in has become active); nothing while no
// core runs.
void reload_running_registry();

void init(py::module_& m);

}  // namespace vessik::objects::kind_registry
