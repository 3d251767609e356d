// tovarin.vessik.integrations.plugin_registry: `PluginRegistry`, the core's one point of contact
// with the framework plug-ins.
//
// It keeps the plug-in classes not created yet (`pending_plugins`: Flask, Pandas, Django,
// Sqlalchemy) and creates each the first time the program loads a module of its framework's
// top-level package (names compared in lower case); from then on it passes every newly loaded
// module and every reload event to the plug-ins it created (`active_plugins`), in the order of
// their creation. A plug-in that contributes node kinds has the core's kind registry filled again
// when it becomes active. Reports may come from any thread and again from inside a plug-in's hook:
// each class is created once and each module object passed once.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::integrations::plugin_registry {

namespace py = pybind11;

void init(py::module_& m);

}  // namespace vessik::integrations::plugin_registry
