#include "vessik/diagnostics/log.h"

namespace vessik::diagnostics {

void log(Level, std::string_view, py::object, bool) {}

std::string ChildLogger::prefixed(std::string_view message) const {
  return "(" + name_ + ") " + std::string(message);
}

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

}  // namespace vessik::diagnostics
