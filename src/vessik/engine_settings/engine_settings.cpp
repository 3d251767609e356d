#include "vessik/engine_settings/engine_settings.h"

#include <cmath>
#include <string>

#include "vessik/base/engine_state.h"
#include "vessik/pyutil.h"
#include "vessik/settings_library/exceptions.h"

namespace vessik::engine_settings {

namespace detail {
State& state() { return base::engine_state<State>(); }
}  // namespace detail

namespace {

// The watcher sleeps and waits for these periods: refuse what it could not wait for.
void check_period(py::object self, const char* name) {
  double seconds = py::float_(self.attr(name)).cast<double>();
  if (std::isfinite(seconds) && seconds >= 0) return;
  py::object leaf = generic_getattr(self, name);  // the variable, not its value
  raise(settings_library::exceptions::ambrel_error()(
      "Expected a finite, non-negative number of seconds for var \"" +
      std::string(py::str(leaf.attr("_fullname"))) + "\" (" +
      std::string(py::str(leaf.attr("_get_env_name")())) + ") got \"" +
      std::string(py::str(self.attr(name))) + "\""));
}

}  // namespace

py::handle env() { return detail::state().env_object; }

void detail::check_periods(py::object settings) {
  check_period(settings, "events_grace_period");
  check_period(settings, "merge_events_period");
}

}  // namespace vessik::engine_settings
