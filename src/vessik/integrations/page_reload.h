// tovarin.vessik.integrations.page_reload: `PageReloadMixin`, the base of the web-framework
// plug-ins. It gives a plug-in one page refresher next to its web server's port (the port plus
// `port_offset`, 4512, one higher after each port that is taken), reloads the open pages after
// every module reload that moved no running frame, and holds the steps that the Flask and Django
// plug-ins share: starting the page reloads when their server starts, and putting the page
// script into an HTML body. The class is bound in page_reload_bind.cpp.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace vessik::integrations::page_reload {

namespace py = pybind11;

inline constexpr const char* kHost = "127.0.0.1";
inline constexpr long kPortOffset = 4512;
// The plug-in's instance attribute that marks its response injection as installed.
inline constexpr const char* kInjectionInstalled = "_injection_installed";

// The class, valid once the module is initialised.
py::handle mixin_class();

// A guarded step (plugin.h) around a call of the user's server: after a failure the caller logs it and goes
// on with the user's call.
void engine_step(py::handle plugin, const std::function<void()>& step);

// When the plug-in's web server starts: the plug-in's `page_refresher` becomes a new refresher
// next to the server's port (which `port` gives), and with the setting page_reload_on_start the
// pages reload once after `delay` seconds. This is the engine's own step: a failure in it is
// an engine step (see above).
void start_page_reloads(py::handle plugin, const std::function<py::object()>& port, double delay);

// The mixin's install_injection, which a plug-in's own calls first: logs that the page script
// goes into the responses from now on.
void install_injection(py::handle plugin);

// The body of a whole HTML document with the refresher's script in it, as bytes in the charset;
// none when it is to stay as it is: it does not decode in the charset, or it is not a document.
py::object injected_body(py::handle refresher, py::handle body, py::handle charset);

// The plug-in's on_start: the core's watcher accepts HTML templates too.
void watch_templates(py::object plugin);
// The plug-in's on_other_file_modified: a template (or another watched file that is not a module)
// changed, and once the refresher runs the framework forgets the templates it has cached
// (`forget_templates`, an engine step: a failure is reported and the pages still reload) and the
// open pages reload.
void on_template_changed(py::handle plugin, const std::function<void()>& forget_templates);

// The class of frame reloading's update step, registered when this module initialises (a test
// may register another): a reload whose actions hold one moved a running frame onto its new
// code, and the pages are not reloaded after it.
void register_frame_step_class(py::handle cls);
bool holds_frame_step(py::handle actions);

namespace detail {
// The module's class and the classes it uses, set by its initialisation.
struct State {
  py::handle mixin;
  py::handle refresher;   // PageRefresher
  py::handle frame_step;  // the frame update step's class
};
State& state();

// The mixin's methods.
py::object create_page_refresher(py::object self, py::object web_port);
void mixin_after_reload_actions(py::object self, py::object path, py::object actions);
}  // namespace detail

void init(py::module_& m);

}  // namespace vessik::integrations::page_reload
