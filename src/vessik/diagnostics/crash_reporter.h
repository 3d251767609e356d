// tovarin.vessik.diagnostics.crash_reporter: reports of the engine's internal failures.
//
// Nothing is sent unless the user has set the crash-report endpoint (the setting
// crash_report_dsn, QM_CRASHREPORTDSN; empty by default): then sentry_sdk is not even imported.
// With an endpoint, reports go through a private sentry_sdk Client and Hub of the engine's own,
// never through the library's global hub, which belongs to the user's program. The client runs no
// integrations, sends no locals, personal data, breadcrumbs or traces, and its before_send keeps
// only the exception or message, with paths shortened, source lines dropped and the names of the
// user's code pseudonymised through the display names. The client is bound to the hub only for
// the moment of one report; reports from several threads take their turn. The engine's own test
// runs of every kind but cluster send nothing.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace vessik::diagnostics::crash_reporter {

namespace py = pybind11;

// Seconds a critical exit waits for its report to leave.
inline constexpr double kExitFlushTimeout = 2.0;

// Reports the exception (with its traceback). Failures of the library propagate; the client is
// unbound from the hub again in any case.
void report_exception(py::handle exc);
// Reports a text.
void report_message(std::string_view message);
// Hands the text to the private hub in whatever state the last report left it (unbound between
// reports, so that nothing is sent); makes no client.
void capture_message_unchanged(std::string_view message);
// Waits at most `timeout` seconds for the reports made so far to be sent.
void flush_reports(double timeout);

void init(py::module_& m);

}  // namespace vessik::diagnostics::crash_reporter
