/*
 * Gives C++ code access to the library's exception classes through one shared state. Init in
 * exceptions_bind.cpp fills that state; until then the accessors return null handles. The handles
 * carry no reference of their own for the caller to release.
 */
#include "vessik/settings_library/exceptions.h"

#include "vessik/base/engine_state.h"

namespace vessik::settings_library::exceptions {

namespace detail {
State& state() { return base::engine_state<State>(); }
}  // namespace detail

using detail::state;

py::handle ambrel_error() { return state().ambrel_error_class; }
py::handle redefined_var_error() { return state().redefined_var_error_class; }
py::handle wrong_type_error() { return state().wrong_type_error_class; }
py::handle no_type_error() { return state().no_type_error_class; }
py::handle no_value_error() { return state().no_value_error_class; }
py::handle computed_var_error() { return state().computed_var_error_class; }
py::handle undefined_var_error() { return state().undefined_var_error_class; }
py::handle validation_errors() { return state().validation_errors_class; }

}  // namespace vessik::settings_library::exceptions
