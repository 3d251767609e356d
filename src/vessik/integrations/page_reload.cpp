/*
 * Gives a web-framework plug-in a page refresher on a port of its own and decides when the open
 * pages reload. start_page_reloads makes the refresher when the user's server starts and stores it
 * in the plug-in's `page_refresher`; the after-reload and template hooks read that attribute and
 * do nothing while it is none. The class handles in the shared State come from the module's
 * initialisation, except the frame step's class, which holds_frame_step can look up on first use.
 */
#include "vessik/integrations/page_reload.h"

#include <string>

#include "vessik/base/engine_modules.h"
#include "vessik/base/engine_state.h"
#include "vessik/engine_settings/engine_settings.h"
#include "vessik/frames/update_step.h"
#include "vessik/integrations/plugin.h"
#include "vessik/pyutil.h"
#include "vessik/support/core_accessor.h"

namespace vessik::integrations::page_reload {

namespace {

constexpr long kLastPort = 65535;
constexpr const char* kTemplates = "**/*.html";

}  // namespace

namespace detail {

State& state() { return base::engine_state<State>(); }

py::object create_page_refresher(py::object self, py::object web_port) {
  long port = py::int_(web_port).cast<long>();
  py::object refresher_class = borrow(state().refresher);
  while (true) {
    // The offset is read again in each round, since a failed start raises it: web port 8000 gives
    // 12512 first, then 12513.
    long candidate = port + py::int_(self.attr("port_offset")).cast<long>();
    // Past the last port (a web server above 61023) the system picks a free one.
    if (candidate < 1 || candidate > kLastPort) candidate = 0;
    py::object refresher =
        refresher_class(py::arg("host") = self.attr("host"), py::arg("port") = candidate,
                        py::arg("logger") = self.attr("logger"));
    try {
      refresher.attr("start")();
      self.attr("install_injection")();
      return refresher;
    } catch (py::error_already_set& error) {
      // Port 0 leaves no higher port to try, so its failure goes to the caller instead of looping
      // on.
      if (!error.matches(PyExc_OSError) || candidate == 0) throw;
      log_info(self, "Couldn't create page vessik on " + std::to_string(candidate) + " port");
      // This sets the attribute on the instance: the class default stays at 4512, and a later call
      // for this plug-in starts from the raised offset.
      self.attr("port_offset") = py::int_(self.attr("port_offset")) + py::int_(1);
    }
  }
}

void mixin_after_reload_actions(py::object self, py::object, py::object actions) {
  if (holds_frame_step(actions)) return;
  py::object refresher = self.attr("page_refresher");
  if (!refresher.is_none()) refresher.attr("reload")();
}

}  // namespace detail

using detail::state;

py::handle mixin_class() { return state().mixin; }

void engine_step(py::handle plugin, const std::function<void()>& step) {
  if (!guarded_step(step)) log_info(plugin, "Starting the server without page reloads");
}

void install_injection(py::handle plugin) { log_info(plugin, "Injecting page vessik"); }

void start_page_reloads(py::handle plugin, const std::function<py::object()>& port, double delay) {
  // The port is asked for inside the step, so a failure to find it is handled like a failure to
  // start the refresher.
  engine_step(plugin, [&] {
    // Called through the Python attribute, so that a plug-in's override is used.
    py::object refresher = plugin.attr("create_page_refresher")(port());
    plugin.attr("page_refresher") = refresher;
    if (truthy(engine_settings::env().attr("page_reload_on_start")))
      refresher.attr("reload_later")(delay);
  });
}

void watch_templates(py::object plugin) { core_of(plugin).add_watched(py::str(kTemplates)); }

void on_template_changed(py::handle plugin, const std::function<void()>& forget_templates) {
  py::object refresher = plugin.attr("page_refresher");
  if (refresher.is_none()) return;
  // The cached templates go first, or the reloading pages could be rendered from the old ones.
  guarded_step(forget_templates);
  refresher.attr("reload")();
}

py::object injected_body(py::handle refresher, py::handle body, py::handle charset) {
  py::object text;
  try {
    text = body.attr("decode")(charset);
  } catch (py::error_already_set& error) {
    // LookupError is what Python raises for a charset name it does not know.
    if (!error.matches(PyExc_UnicodeDecodeError) && !error.matches(PyExc_LookupError)) throw;
    return py::none();
  }
  py::object injected = refresher.attr("inject_script")(text);
  // Identity is the test here: the same string object back means that nothing was inserted, and
  // the body needs no encoding.
  if (injected.is(text)) return py::none();
  return injected.attr("encode")(charset);
}

void register_frame_step_class(py::handle cls) {
  state().frame_step = keep(borrow(cls));
}

bool holds_frame_step(py::handle actions) {
  // A class registered earlier, such as a test's, is kept; the lookup below runs only while there
  // is none.
  if (!state().frame_step) {
    // Frame reloading initialises on first use: until then no action is a frame update step.
    if (!base::engine_module_ready("tovarin.vessik.frames.update_step")) return false;
    register_frame_step_class(frames::update_step::update_step_class());
  }
  for (py::handle action : py::iter(actions)) {
    if (is_instance(action, state().frame_step)) return true;
  }
  return false;
}

}  // namespace vessik::integrations::page_reload
