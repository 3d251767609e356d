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
// and shown to the user; the program goes on.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::integrations::django_plugin {

namespace py = pybind11;

inline constexpr const char* kRunserverModule = "django.core.management.commands.runserver";

void init(py::module_& m);

}  // namespace vessik::integrations::django_plugin
