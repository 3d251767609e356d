// tovarin.vessik.integrations.flask_plugin: `FlaskPlugin`, self-reloading pages for Flask.
//
// Once "flask.app" is loaded it wraps the servers (`werkzeug.serving.run_simple`, also as
// `flask.cli` bound it for `flask run`, and `waitress.serve`): when the program starts one, the
// wrapper starts a page refresher next to the server's port and schedules one page reload a
// second later (setting page_reload_on_start), switches werkzeug's own reloader off, and then runs
// the server, also when its own step failed. From then on the HTML documents that the views
// return carry the page script (`Flask.dispatch_request` is wrapped, once); the pages reload after
// each module reload and when a watched template changes. Its reload guard makes route
// declarations register nothing while it is entered. The class is bound in flask_plugin_bind.cpp.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::integrations::flask_plugin {

namespace py = pybind11;

namespace detail {
// What the module's initialisation sets.
struct State {
  py::handle pass_through_route;  // Flask.route while the reload guard is entered
};
State& state();

// The plug-in's methods.
py::object plugin_reload_guard(py::object self, py::object a, py::object b);
void plugin_on_module_loaded(py::object self, py::object module);
void plugin_patch_run_simple(py::object self);
void plugin_patch_serve(py::object self);
void plugin_install_injection(py::object self);
void plugin_on_other_file_modified(py::object self, py::object path);
}  // namespace detail

void init(py::module_& m);

}  // namespace vessik::integrations::flask_plugin
