/*
 * Keeps one table of function pointers and forwards each call through it, testing the pointer
 * first. An unset predicate answers false, but an unset attach hook raises, because a silent
 * return would look like a connection that was made.
 */
#include "vessik/support/backend_hooks.h"

namespace vessik::support::backend_hooks {

namespace {
constinit Hooks installed;
}  // namespace

Hooks& hooks() { return installed; }

bool is_backend_path(std::string_view path) {
  return installed.is_backend_path && installed.is_backend_path(path);
}

bool is_wait_code(std::string_view filename, std::string_view name) {
  return installed.is_wait_code && installed.is_wait_code(filename, name);
}

bool is_backend_global(std::string_view name) {
  return installed.is_backend_global && installed.is_backend_global(name);
}

void attach_for_tests(int port) {
  if (!installed.attach_for_tests) {
    PyErr_SetString(PyExc_RuntimeError, "No debugger backend to attach");
    throw py::error_already_set();
  }
  installed.attach_for_tests(port);
}

}  // namespace vessik::support::backend_hooks
