// Part of tovarin.vessik.support.runtime_utils: brackets, the state that a section changes on
// entry and restores on leaving, also after an exception; in C++ as a scope (Scoped), in Python
// as a context manager.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>

namespace vessik::support::runtime_utils {

namespace py = pybind11;

struct Bracket {
  std::function<void()> enter;
  std::function<void()> leave;
};

// Runs a bracket for the life of a C++ scope; a failure to restore is reported as unraisable.
class Scoped {
 public:
  explicit Scoped(Bracket bracket);
  ~Scoped();
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;

 private:
  Bracket bracket_;
};

// The bracket as a Python context manager (entered at most once).
py::object as_context_manager(Bracket bracket);

// Keeps a Python object (or none yet) for a bracket's two halves.
using Slot = std::shared_ptr<py::object>;
inline Slot new_slot() { return std::make_shared<py::object>(); }

// sys.<name> = replacement() for a section, the earlier value put back afterwards.
Bracket swap_sys_attr(const char* name, std::function<py::object()> replacement);

// Binds the context-manager class.
void bind_brackets(py::module_& m);

}  // namespace vessik::support::runtime_utils
