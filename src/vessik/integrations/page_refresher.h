// tovarin.vessik.integrations.page_refresher: makes the pages of the user's web application
// reload themselves after a hot reload.
//
// `PageRefresher(host, port, logger)` runs a websocket server (`WebsocketServer`, the C++ server
// of websocket_server.h) on the loopback interface, fills the page script `RELOAD_SCRIPT` with
// that address and port (never with anything a request carries), inserts the script into HTML
// documents, and sends "reload" to every connected page on request, at once or after a delay.
// Its binding is page_refresher_bind.cpp.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vessik::integrations::websocket {
class Server;
}  // namespace vessik::integrations::websocket

namespace vessik::integrations::page_refresher {

namespace py = pybind11;

inline constexpr const char* kInfo = "Tovarin page vessik";

// The page script with its placeholders "{info}", "{address}" and "{port}".
extern const char* const kReloadScript;

// Where the page script goes in an HTML text: before the first head tag (`<head` in any letter
// case, followed by white space, "/" or ">"); without one, after the opening html tag; without
// that, after the doctype; none for a text that is not a document (a fragment, a plain text).
std::optional<std::size_t> script_position(std::string_view html);

// The server of a page refresher as Python holds it (`WebsocketServer`).
struct ServerHandle {
  std::shared_ptr<websocket::Server> server;
};

// A websocket server bound to host:port (0: a free port); ValueError for a port out of range or
// a host that is no loopback address, OSError when the port cannot be bound.
ServerHandle make_server(const std::string& host, long port);

class PageRefresher {
 public:
  PageRefresher(std::string host, long port, py::object logger);

  // Starts the server on `port` (logging it; for port 0 the port the system chose, which `port`
  // then holds) and fills the script. A failure leaves the refresher unstarted.
  void start_server();
  // The html with the script in front of its head (see script_position); the same object when
  // the refresher is not started or the text is not a document.
  py::object inject_script(py::str html) const;
  // Sends "reload" to every page; RuntimeError before the start.
  void reload();

  std::string host;
  long port;
  py::object logger;
  std::shared_ptr<websocket::Server> server;  // null until started
  std::string script;                         // empty until started
};

// Calls `refresher.reload()` on a thread of its own after `delay` seconds, unless the program
// ends first. The reload is looked up on the instance, so that one replaced there is the one that
// runs; a failure goes to the log.
void reload_later(py::object refresher, double delay);

namespace detail {
// The module's class and the objects it uses, set by its initialisation (page_refresher_bind.cpp).
struct State {
  py::handle refresher;  // PageRefresher
  py::handle thread;     // threading.Thread
};
State& state();
}  // namespace detail

// The class PageRefresher, valid once the module is initialised.
py::handle refresher_class();

void init(py::module_& m);

}  // namespace vessik::integrations::page_refresher
