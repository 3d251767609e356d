// tovarin.vessik.integrations.django_plugin: `DjangoPlugin`, the development server under the
// engine with self-reloading pages.
//
// When the runserver command is loaded (through an import statement, as staticfiles' command
// imports it, or through Django's own command loader, which the plug-in wraps) its `handle`
// records the server's port (`server_port`) and switches Django's autoreloader off, and its
// `get_handler` starts a page refresher next to that port, with one page reload two seconds later
// (setting page_reload_on_start); the server runs also when the engine's step failed. From then
// on every whole, unencoded HTML response that a request handler makes carries the page script
// (`BaseHandler.get_response` is wrapped, once), and the pages reload after each module reload and
// when a watched template changes.
//
// With DJANGO_SETTINGS_MODULE set, a function that holds a line breakpoint of the IDE's debugger
// starts inside a `DjangoTransactionGuard`: an atomic block of the default database, entered on
// the starting thread. A restart of the frame with new code rolls the block back first (the new
// code runs on the data as they were when the function started); the frame's end commits it (or
// releases its savepoint inside an outer block). A database step that fails is logged at ERROR
// and shown to the user; the program goes on. The classes are bound in django_plugin_bind.cpp.
#pragma once

#include <pybind11/pybind11.h>

#include "vessik/objects/record_base.h"

namespace vessik::integrations::django_plugin {

namespace py = pybind11;

inline constexpr const char* kRunserverModule = "django.core.management.commands.runserver";

// The guard: a record that follows the plug-in memento's protocol (its `plugin`, and the log
// lines "Creating memento", "Restoring memento" and "Cleaning up memento").
class TransactionGuard : public objects::PyRecord {
 public:
  py::object plugin = py::none();
  py::object atomic_block = py::none();  // the entered transaction.atomic()
  bool closed = false;                   // the block has been left

  // Enters a new atomic block of the default database.
  void post_init();
  void restore() { leave_block(/*rollback=*/true, "Restoring memento"); }
  void cleanup() { leave_block(/*rollback=*/false, "Cleaning up memento"); }

  int traverse(visitproc visit, void* arg) const override;
  void clear_references() override;

 private:
  // Logs `message`, then leaves the block once: rolled back, or else committed (or its savepoint
  // released). A failure is reported and the program goes on; a block that could not be marked
  // for rollback is still left (committed), so that the thread's connection does not stay in it.
  void leave_block(bool rollback, const char* message);
};

namespace detail {
// The module's class, set by its initialisation.
struct State {
  py::handle guard;  // DjangoTransactionGuard
};
State& state();

// The plug-in's methods.
void plugin_on_module_loaded(py::object self, py::object module);
void plugin_patch_runserver_handle(py::object self);
void plugin_patch_get_handler(py::object self);
void plugin_install_injection(py::object self);
py::object plugin_create_function_memento(py::object self);
bool plugin_takes_function_mementos(py::object self);
void plugin_on_other_file_modified(py::object self, py::object path);
}  // namespace detail

void init(py::module_& m);

}  // namespace vessik::integrations::django_plugin
