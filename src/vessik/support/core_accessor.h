// tovarin.vessik.support.core_accessor: the one way to reach the running reload core, and the
// contract between the engine and that core.
//
// The core publishes its Python object in the interpreter's builtins under CORE_BUILTINS_ATTR;
// `core_access.core` and `is_ready` answer from there (Python code and the exit step use them).
// Engine code reaches the core's parts through CoreContract, the C++ interface the core
// implements: typed references, no attribute lookups and no casts. A core ties its contract to
// its Python object with `attach` first thing in its construction (the parts it builds, such as
// the kind registry, reach it through `contract_of`) and makes itself the running one with
// `publish` last.
//
// A core may also be built in another extension module (the tests' stand-in core, in the test
// extension). The engine's symbols are hidden from other modules, so the module publishes its
// entry points for cores at run time, as the capsule `_core_interface` (a CoreInterface), and a
// contract detaches itself through the engine that attached it.
//
// Everything here runs with the GIL held.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "vessik/support/core_contract.h"

namespace vessik::support::core_accessor {

namespace py = pybind11;

// Ties `contract` to the core's Python object (which holds it) until the contract is destroyed.
void attach(py::handle core_object, CoreContract& contract);
// Makes an attached core the running one: builtins.__qm_core__ = core_object.
void publish(py::handle core_object);
// The contract attached to a core's Python object; TypeError for any other object.
CoreContract& contract_of(py::handle core_object);

// The running core's Python object; raises RuntimeError("Core not ready") while none is stored
// (or none is).
py::object core();
// True when a core is stored and its truth value is true.
bool is_ready();
// The running core's contract; RuntimeError("Core not ready") while none is stored, TypeError
// when what is stored is no attached core.
CoreContract& running();
// The running core's contract when is_ready(); null otherwise.
CoreContract* running_if_ready();
// The core's exit step when a core is ready; nothing otherwise. The one place where the engine
// calls into the core's exit step.
void run_core_exit_step();

// The entry points for a core built in another extension module: plain C calls, each false
// with the Python error set when it fails. The module's `_core_interface` holds one in a capsule
// named kCoreInterfaceCapsule; `size` lets a user check that it was built against this layout.
struct CoreInterface {
  std::size_t size;
  bool (*attach)(PyObject* core_object, CoreContract* contract);
  bool (*publish)(PyObject* core_object);
};
inline constexpr const char* kCoreInterfaceCapsule =
    "tovarin.vessik.support.core_accessor._core_interface";

// The module-level accessor object `core_access`, valid once the module is initialised.
py::handle core_access();

void init(py::module_& m);

namespace detail {

// The module's Python handles, resolved at init.
struct State {
  py::handle builtins_dict;  // builtins.__dict__
  py::handle attr_name;      // CORE_BUILTINS_ATTR, interned
  py::handle access_object;  // core_access
  // The cores attached to their Python objects (one in a run; tests may make more).
  std::vector<std::pair<PyObject*, CoreContract*>> attached;
};
State& state();

// The entry points held by the capsule `_core_interface`.
extern const CoreInterface core_interface;

}  // namespace detail

}  // namespace vessik::support::core_accessor
