// tovarin.vessik.diagnostics.log: the engine's logging facade and its record format.
//
// One facade, `logger` (a LogFacade), carries every record of the engine to the logging package
// of the interpreter: its ToolLogger (a logging.Logger named "tovarin", outside the package's
// registry and not propagating) writes through a StreamHandler on standard error and, with the
// debug switch log_file, a FileHandler, both with a LogFormatter:
//   "[" level name "]:(" seconds since the module loaded, 4 decimals ")" message
//   pformat(data)
// Records reach the console only with the debug switch log_to_console; the level is INFO (DEBUG
// with debug_log). `msg` prints its text for the user as well (standard error, or red on
// standard error). Messages are reduced to ASCII; an attached traceback ("traceback" in the
// data) has single quotes for double quotes and shortened paths.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "vessik/base/log_sink.h"

namespace vessik::diagnostics {

namespace py = pybind11;

using base::log_sink::ChildLogger;
using base::Level;

// The console handler's level while console output is off: above every record.
inline constexpr int kConsoleOffLevel = static_cast<int>(Level::Critical) + 10;

// Whether a record at `level` would reach a handler: the facade's and its logger's levels admit
// it and one of the logger's handlers takes records of that level. Callers that build messages
// or data for a record ask this first. Needs the GIL.
bool log_enabled(Level level);

// Logs a record through the facade; `data` is a mapping or none. With `with_traceback` the
// traceback of the exception being handled travels with the record. Needs the GIL. Before the
// facade exists (while the modules above it initialise) the record is dropped. A Python error
// that is set when it is called is still set when it returns.
void log(Level level, std::string_view message, py::object data = py::none(),
         bool with_traceback = false);

// `msg` of the facade: prints the text for the user (standard error, or red on the real
// standard error), then logs it at MSG.
void msg(std::string_view message, py::object data = py::none(), bool print_stderr = false);

// Flushes the console handler; exit paths pass true.
void flush(bool blocking = false);

// The facade `logger`; null before the module is initialised.
py::handle logger();

// The facade takes up the debug switches that shape it again (level, console, log file): the
// test-only switchboard calls it after replacing the switches.
void apply_switches_to_logger();

// Fills the module tovarin.vessik.diagnostics.log, creates `logger` and installs the facade as the
// log sink of the lower tiers (base/log_sink.h). ChildLogger (base) logs through it.
void init_log(py::module_& m);

}  // namespace vessik::diagnostics
