// What the lower layers ask of the IDE's debugger backend, pydevd. Only debugger/backend knows
// pydevd, and the layers below it may not include it: it fills in these hooks when the extension
// loads (a static initialiser of debugger/backend.cpp, which every build of the engine links).
// A hook left empty answers no.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace vessik::support::backend_hooks {

namespace py = pybind11;

struct Hooks {
  // True for a file of the backend (see `is_backend_path` of debugger/backend).
  bool (*is_backend_path)(std::string_view path) = nullptr;
  // True for the code of the backend's wait while a thread is suspended (by file and function).
  bool (*is_wait_code)(std::string_view filename, std::string_view name) = nullptr;
  // True for a name that the backend puts into the program's modules.
  bool (*is_backend_global)(std::string_view name) = nullptr;
  // The engine's own tests: connects the backend to a test debugger on localhost:port.
  void (*attach_for_tests)(int port) = nullptr;
};

// The one set of hooks (constant-initialised, so empty before any initialiser runs).
Hooks& hooks();

bool is_backend_path(std::string_view path);
bool is_wait_code(std::string_view filename, std::string_view name);
bool is_backend_global(std::string_view name);
// Raises RuntimeError when no backend filled the hook in.
void attach_for_tests(int port);

}  // namespace vessik::support::backend_hooks
