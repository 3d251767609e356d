/*
 * Finds the running core in two steps: the builtins dict gives its Python object, and a table of
 * pointer pairs gives the C++ contract for that object. A core must be attached before it is
 * published, because publish looks the contract up first. The accessors differ in strictness: some
 * raise when no core is stored, others answer false or null.
 */
#include "vessik/support/core_accessor.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "vessik/base/engine_state.h"
#include "vessik/base/product.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::support::core_accessor {

detail::State& detail::state() { return base::engine_state<detail::State>(); }

namespace {

using detail::state;

std::vector<std::pair<PyObject*, CoreContract*>>& attached() { return state().attached; }

// Compares by identity and runs no Python code. The table holds raw pointers, so an entry does not
// keep its core alive.
CoreContract* find_attached(PyObject* core_object) {
  for (const auto& [object, contract] : attached()) {
    if (object == core_object) return contract;
  }
  return nullptr;
}

// The stored core, borrowed; null when there is none (or none is stored).
PyObject* stored_core() {
  PyObject* value = dict_item(state().builtins_dict, state().attr_name);
  return value == Py_None ? nullptr : value;
}

[[noreturn]] void not_ready() {
  PyErr_SetString(PyExc_RuntimeError, "Core not ready");
  throw py::error_already_set();
}

// Matches on the contract, not the object: a contract that attach has since replaced has no entry
// left, and detaching it leaves its successor's entry alone.
void detach(CoreContract& contract) {
  auto& table = attached();
  table.erase(std::remove_if(table.begin(), table.end(),
                             [&contract](const auto& entry) { return entry.second == &contract; }),
              table.end());
}

// The entry points of the capsule `_core_interface`.
bool interface_attach(PyObject* core_object, CoreContract* contract) {
  // Turns an exception into a false result, so that none crosses the plain C call.
  return ran_for_c_call([&] { attach(core_object, *contract); });
}

bool interface_publish(PyObject* core_object) {
  return ran_for_c_call([&] { publish(core_object); });
}

}  // namespace

const CoreInterface detail::core_interface = {sizeof(CoreInterface), &interface_attach,
                                              &interface_publish};

void attach(py::handle core_object, CoreContract& contract) {
  contract.detach_ = &detach;
  auto& table = attached();
  for (auto& entry : table) {
    // Attaching again to the same object swaps the contract in place, which keeps one entry per
    // object.
    if (entry.first == core_object.ptr()) {
      entry.second = &contract;
      return;
    }
  }
  table.emplace_back(core_object.ptr(), &contract);
}

void publish(py::handle core_object) {
  // Called only for its TypeError, which stops an unattached object before builtins is changed.
  contract_of(core_object);
  if (PyDict_SetItem(state().builtins_dict.ptr(), state().attr_name.ptr(), core_object.ptr()) < 0) {
    throw py::error_already_set();
  }
}

CoreContract& contract_of(py::handle core_object) {
  if (CoreContract* contract = find_attached(core_object.ptr())) return *contract;
  raise_error(PyExc_TypeError,
              std::string("not an engine core: ") + Py_TYPE(core_object.ptr())->tp_name);
}

// Tests for presence alone: a stored object whose truth value is false is returned here, although
// is_ready() answers false for it.
py::object core() {
  PyObject* value = stored_core();
  if (!value) not_ready();
  return py::reinterpret_borrow<py::object>(value);
}

bool is_ready() {
  PyObject* value = stored_core();
  // Held while its truth value is asked: that may run Python code.
  return value && truthy(py::reinterpret_borrow<py::object>(value));
}

CoreContract& running() {
  PyObject* value = stored_core();
  if (!value) not_ready();
  return contract_of(value);
}

CoreContract* running_if_ready() {
  // One lookup: every import statement of the program asks.
  PyObject* value = stored_core();
  if (!value) return nullptr;
  // The truth test may run Python code that replaces the builtins entry; this reference keeps the
  // object alive until its contract has been looked up.
  py::object held = py::reinterpret_borrow<py::object>(value);
  if (!truthy(held)) return nullptr;
  return &contract_of(held);
}

void run_core_exit_step() {
  // Uses the lookup that gives null, so exiting without a ready core does nothing instead of
  // raising.
  if (CoreContract* running_core = running_if_ready()) running_core->on_exit();
}

py::handle core_access() { return state().access_object; }

}  // namespace vessik::support::core_accessor
