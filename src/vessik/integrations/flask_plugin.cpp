#include "vessik/integrations/flask_plugin.h"

#include <memory>
#include <string>

#include "vessik/base/engine_state.h"
#include "vessik/diagnostics/log.h"
#include "vessik/integrations/page_reload.h"
#include "vessik/integrations/plugin.h"
#include "vessik/pyutil.h"
#include "vessik/support/stderr_filter.h"

namespace vessik::integrations::flask_plugin {

namespace {

namespace runtime_utils = support::runtime_utils;

constexpr double kStartReloadDelay = 1.0;
constexpr long kWaitressDefaultPort = 8080;
// The applications whose requests the response wrapper has seen: a list of weak references, which
// request threads append to and a reload copies, each in one step under the GIL.
constexpr const char* kServedApps = "_served_apps";

using PortOf = py::object (*)(const py::args&, const py::kwargs&);

py::object keyword_port(const py::kwargs& kwargs) {
  if (kwargs.contains("port") && truthy(kwargs["port"])) return py::int_(kwargs["port"]);
  return py::none();
}

// run_simple(hostname, port, application, use_reloader, ...): the keyword "port", else the
// second positional argument.
py::object run_simple_port(const py::args& args, const py::kwargs& kwargs) {
  py::object port = keyword_port(kwargs);
  if (!port.is_none()) return port;
  if (args.size() < 2) {
    py::object error = borrow(PyExc_TypeError);
    raise(error("run_simple() was called without a port"));
  }
  return py::int_(args[1]);
}

// serve(app, **settings): the setting "port", else the port of the first "listen" address, else
// waitress's default port.
py::object serve_port(const py::args&, const py::kwargs& kwargs) {
  py::object port = keyword_port(kwargs);
  if (!port.is_none()) return port;
  if (kwargs.contains("listen") && truthy(kwargs["listen"])) {
    py::list addresses = py::str(kwargs["listen"]).attr("split")();
    py::list parts = addresses[0].attr("rsplit")(":", 1);
    if (parts.size() == 2) return py::int_(parts[1]);
  }
  return py::int_(kWaitressDefaultPort);
}

// The arguments of a run_simple call with werkzeug's reloader off: it would run the program again
// in a new process, outside the engine.
py::args without_reloader(const py::args& args, py::kwargs& kwargs) {
  constexpr std::size_t kReloaderIndex = 3;
  if (args.size() <= kReloaderIndex) {
    kwargs["use_reloader"] = false;
    return args;
  }
  py::list changed(args);
  changed[kReloaderIndex] = false;
  return py::args(py::tuple(changed));
}

py::object server_wrapper(py::object plugin, py::object replaced, PortOf port_of,
                          bool has_reloader) {
  return py::cpp_function(
      [plugin, replaced, port_of, has_reloader](py::args args, py::kwargs kwargs) {
        page_reload::start_page_reloads(
            plugin, [&] { return port_of(args, kwargs); }, kStartReloadDelay);
        py::args call_args = has_reloader ? without_reloader(args, kwargs) : args;
        runtime_utils::PatchedCall patched;
        return replaced(*call_args, **kwargs);
      });
}

}  // namespace

void detail::plugin_patch_run_simple(py::object self) {
  py::object serving = framework_module("werkzeug.serving");
  if (serving.is_none()) return;
  py::object original = serving.attr("run_simple");
  py::object wrapper = server_wrapper(self, original, &run_simple_port, true);
  runtime_utils::patch(serving, py::str("run_simple"), wrapper);
  // `flask run` calls the run_simple that flask.cli bound when it was imported, before flask.app
  // was reported.
  py::object cli = loaded_module("flask.cli");
  if (!cli.is_none() && attr_or_none(cli, "run_simple").is(original)) {
    runtime_utils::patch(cli, py::str("run_simple"), wrapper);
  }
}

void detail::plugin_patch_serve(py::object self) {
  py::object waitress = framework_module("waitress");
  if (waitress.is_none()) return;
  py::object wrapper = server_wrapper(self, waitress.attr("serve"), &serve_port, false);
  runtime_utils::patch(waitress, py::str("serve"), wrapper);
}

namespace {

// A view's Response gets the script when it is a whole, unencoded HTML document.
void inject_into_response(py::handle refresher, py::handle response) {
  py::object content_type = attr_or_none(response, "content_type");
  if (!PyUnicode_Check(content_type.ptr()) ||
      !truthy(content_type.attr("__contains__")("text/html"))) {
    return;
  }
  if (truthy(response.attr("direct_passthrough")) || truthy(response.attr("is_streamed"))) return;
  py::object encoding = response.attr("headers").attr("get")("Content-Encoding");
  if (truthy(encoding) && !equal(encoding.attr("lower")(), py::str("identity"))) return;
  py::object charset = response.attr("mimetype_params").attr("get")("charset");
  if (!truthy(charset)) charset = response.attr("charset");
  py::object body = page_reload::injected_body(refresher, response.attr("get_data")(), charset);
  if (!body.is_none()) response.attr("set_data")(body);
}

void remember(py::list served_apps, py::handle app) {
  for (py::handle ref : served_apps) {
    if (PyWeakref_GetObject(ref.ptr()) == app.ptr()) return;
  }
  PyObject* ref = PyWeakref_NewRef(app.ptr(), nullptr);
  if (!ref) {
    // An application that cannot be held weakly is not remembered.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return;
  }
  served_apps.append(py::reinterpret_steal<py::object>(ref));
}

py::object dispatch_wrapper(py::object plugin, py::object kept, py::list served_apps) {
  return as_method(py::cpp_function(
      [plugin, kept, served_apps](py::object app, py::args args, py::kwargs kwargs) {
        remember(served_apps, app);
        py::object result = kept(app, *args, **kwargs);
        py::object refresher = plugin.attr("page_refresher");
        if (refresher.is_none()) return result;
        // The page script never turns a valid response into an error.
        try {
          if (PyUnicode_Check(result.ptr())) return refresher.attr("inject_script")(result);
          py::object response_class = framework_module("flask.app").attr("Response");
          if (is_instance(result, response_class)) inject_into_response(refresher, result);
        } catch (py::error_already_set& error) {
          if (!error.matches(PyExc_Exception)) throw;
          diagnostics::log(diagnostics::Level::Debug, "(Flask) No page script in this response");
        }
        return result;
      }));
}

}  // namespace

void detail::plugin_install_injection(py::object self) {
  if (step_done(self, page_reload::kInjectionInstalled)) return;
  page_reload::install_injection(self);
  py::object flask_class = framework_module("flask.app").attr("Flask");
  py::list served_apps;
  self.attr(kServedApps) = served_apps;
  flask_class.attr("dispatch_request") =
      dispatch_wrapper(self, flask_class.attr("dispatch_request"), served_apps);
  self.attr(page_reload::kInjectionInstalled) = true;
}

namespace {

// Without debug mode Jinja keeps every template it has loaded: the applications that serve pages
// forget them, so that the reloaded page shows the edited template.
void forget_templates(py::handle plugin) {
  py::object served_apps = attr_or_none(plugin, kServedApps);
  if (served_apps.is_none()) return;
  for (py::handle ref : py::list(served_apps)) {
    auto app = borrow(PyWeakref_GetObject(ref.ptr()));
    if (app.is_none()) continue;  // gone
    py::dict own = app.attr("__dict__");
    if (!own.contains("jinja_env")) continue;  // made on the first template it renders
    py::object cache = attr_or_none(own["jinja_env"], "cache");
    if (!cache.is_none()) cache.attr("clear")();
  }
}

}  // namespace

namespace detail {

State& state() { return base::engine_state<State>(); }

// While the guard is entered Flask.route is the pass-through route factory; Flask inherits
// `route` from its base, so leaving the guard deletes the class attribute again.
py::object plugin_reload_guard(py::object, py::object a, py::object b) {
  py::object flask_class = framework_module("flask").attr("Flask");
  struct Saved {
    bool own = false;
    py::object route;
  };
  auto saved = std::make_shared<Saved>();
  auto enter = [flask_class, saved] {
    py::dict own = flask_class.attr("__dict__");
    saved->own = own.contains("route");
    if (saved->own) saved->route = own["route"];
    flask_class.attr("route") = state().pass_through_route;
  };
  auto leave = [flask_class, saved] {
    if (saved->own) {
      flask_class.attr("route") = saved->route;
    } else {
      py::delattr(flask_class, "route");
    }
  };
  return pair_guard(py::make_tuple(a, b), enter, leave);
}

void plugin_on_module_loaded(py::object self, py::object module) {
  if (!truthy(self.attr("is_module")(module, "flask.app"))) return;
  self.attr("patch_run_simple")();
  self.attr("patch_serve")();
}

void plugin_on_other_file_modified(py::object self, py::object) {
  page_reload::on_template_changed(self, [&] { forget_templates(self); });
}

}  // namespace detail

}  // namespace vessik::integrations::flask_plugin
