// tovarin.vessik.integrations.page_refresher: makes the pages of the user's web application
// reload themselves after a hot reload.
//
// `PageRefresher(host, port, logger)` runs a websocket server (`WebsocketServer`, the C++ server
// of websocket_server.h) on the loopback interface, fills the page script `RELOAD_SCRIPT` with
// that address and port (never with anything a request carries), inserts the script into HTML
// documents, and sends "reload" to every connected page on request, at once or after a delay.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <string_view>

namespace vessik::integrations::page_refresher {

namespace py = pybind11;

inline constexpr const char* kInfo = "Tovarin page vessik";

// Where the page script goes in an HTML text: before the first head tag (`<head` in any letter
// case, followed by white space, "/" or ">"); without one, after the opening html tag; without
// that, after the doctype; none for a text that is not a document (a fragment, a plain text).
std::optional<std::size_t> script_position(std::string_view html);

// The class PageRefresher, valid once the module is initialised.
py::handle refresher_class();

void init(py::module_& m);

}  // namespace vessik::integrations::page_refresher
