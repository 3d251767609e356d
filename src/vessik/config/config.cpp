#include "vessik/config/config.h"

#include "vessik/base/engine_state.h"
#include "vessik/base/product.h"
#include "vessik/diagnostics/errors.h"
#include "vessik/pyutil.h"
#include "vessik/support/names_and_paths.h"

namespace vessik::config {

namespace detail {
State& state() { return base::engine_state<State>(); }
}  // namespace detail

namespace {

using detail::state;

namespace constants = base;
namespace errors = diagnostics::errors;

}  // namespace

py::object load_user_config() {
  const auto name = constants::kConfigFileName;
  py::object path = borrow(state().path_type)(py::str(name.data(), name.size()));
  if (!truthy(path.attr("exists")())) return borrow(state().base_config)();
  py::object config;
  // With `critical`, a failure ends the process here; no core exists yet to run an exit step.
  errors::fatal_user_code_guard(/*critical=*/true, [&] {
    py::object root = borrow(state().getcwd)();
    py::object module = support::runtime_utils::load_module_from_file(path, root, py::none());
    config = module.attr("Config")();
  });
  return config;
}

py::handle base_config_class() { return state().base_config; }

}  // namespace vessik::config
