/*
 * Forwards log records, level queries and test-hook values through one process-wide table of
 * function pointers that starts out null. install_log_sink fills the table entry by entry, and the
 * free functions test their own entry before they call it. ChildLogger adds its prefix and goes
 * through the same log().
 */
#include "vessik/base/log_sink.h"

#include <utility>

namespace vessik::base::log_sink {

namespace {

// Written while the engine initialises, read with the GIL held.
LogSink installed{nullptr, nullptr, nullptr};

}  // namespace

void install_log_sink(const LogSink& sink) {
  // A null entry in the argument leaves the installed one alone, so callers can set their parts in
  // separate calls.
  if (sink.enabled) installed.enabled = sink.enabled;
  if (sink.log) installed.log = sink.log;
  if (sink.record_test_hook) installed.record_test_hook = sink.record_test_hook;
}

bool log_enabled(Level level) { return installed.enabled && installed.enabled(level); }

void log(Level level, std::string_view message, py::object data, bool with_traceback) {
  if (installed.log) installed.log(level, message, std::move(data), with_traceback);
}

void record_test_hook(std::string_view key, py::handle value) {
  if (installed.record_test_hook) installed.record_test_hook(key, value);
}

std::string ChildLogger::prefixed(std::string_view message) const {
  return "(" + name_ + ") " + std::string(message);
}

// The prefixed string is built even when the record is then dropped.
void ChildLogger::debug(std::string_view message, py::object data) const {
  log(Level::Debug, prefixed(message), std::move(data));
}
void ChildLogger::info(std::string_view message, py::object data) const {
  log(Level::Info, prefixed(message), std::move(data));
}
void ChildLogger::warning(std::string_view message, py::object data, bool with_traceback) const {
  log(Level::Warning, prefixed(message), std::move(data), with_traceback);
}
void ChildLogger::error(std::string_view message, py::object data, bool with_traceback) const {
  log(Level::Error, prefixed(message), std::move(data), with_traceback);
}

}  // namespace vessik::base::log_sink
