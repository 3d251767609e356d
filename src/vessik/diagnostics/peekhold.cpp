#include "vessik/diagnostics/peekhold.h"

#include "vessik/diagnostics/log.h"
#include "vessik/diagnostics/test_hooks.h"
#include "vessik/pyutil.h"

namespace vessik::diagnostics::peekhold {

namespace {

py::object json_line(py::handle value) {
  return py::module_::import("json").attr("dumps")(value) + py::str("\n");
}

// The test hooks' counters and records; values as their repr texts.
py::object state_line() {
  py::handle hooks = test_hooks::hooks();
  py::dict state;
  state["reload_count"] = hooks.attr("reload_count");
  state["page_reload_count"] = hooks.attr("page_reload_count");
  py::dict records;
  for (auto item : hooks.attr("records").attr("items")()) {
    py::list shown;
    for (py::handle value : item[py::int_(1)]) shown.append(py::repr(value));
    records[py::str(item[py::int_(0)])] = shown;
  }
  state["records"] = records;
  return json_line(state);
}

void serve_connection(py::object connection, py::object timeout) {
  connection.attr("settimeout")(timeout);
  py::bytes newline("\n");
  py::object request = py::bytes("");
  while (py::len(request) < static_cast<std::size_t>(kMaxRequest) &&
         !truthy(request.attr("__contains__")(newline))) {
    py::object chunk = connection.attr("recv")(kMaxRequest);
    if (py::len(chunk) == 0) break;
    request = request + chunk;
  }
  py::object line = request.attr("split")(newline)[py::int_(0)].attr("strip")();
  py::object reply;
  if (line.equal(py::bytes("state"))) {
    reply = state_line();
  } else {
    py::dict error;
    error["error"] = "unknown request";
    reply = json_line(error);
  }
  connection.attr("sendall")(reply.attr("encode")("utf-8"));
}

}  // namespace

Server::Server(py::object project_root, py::object port, py::object timeout)
    : project_root(std::move(project_root)), port(std::move(port)), timeout(std::move(timeout)) {}

void Server::serve() {
  // The listener stays referenced here while stop() may drop its own reference.
  py::object listener = listener_;
  while (true) {
    py::object accepted;
    try {
      accepted = listener.attr("accept")();
    } catch (py::error_already_set& error) {
      if (error.matches(PyExc_OSError)) return;
      throw;
    }
    py::object connection = accepted[py::int_(0)];
    connection_ = connection;
    try {
      serve_connection(connection, timeout);
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_Exception)) {
        connection.attr("close")();
        throw;
      }
      log(Level::Debug, "(peekhold) request failed: " + std::string(error.what()));
    }
    connection_ = py::none();
    connection.attr("close")();
  }
}

void Server::stop() {
  for (py::object* sock : {&connection_, &listener_}) {
    if (sock->is_none()) continue;
    try {
      sock->attr("shutdown")(py::module_::import("socket").attr("SHUT_RDWR"));
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_OSError)) throw;
    }
  }
  if (!thread_.is_none()) thread_.attr("join")(kStopTimeout);
  listener_.attr("close")();
}

void Server::start(py::object self) {
  py::object socket = py::module_::import("socket");
  py::object listener = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
  listener.attr("bind")(py::make_tuple(kHost, port.is_none() ? py::int_(0) : py::int_(port)));
  listener.attr("listen")();
  address = listener.attr("getsockname")();
  listener_ = listener;
  // The thread and the exit hook hold the server's Python object, which owns the server.
  py::cpp_function target([self] { self.cast<Server&>().serve(); });
  thread_ = py::module_::import("threading")
                .attr("Thread")(py::arg("target") = target, py::arg("name") = "peekhold",
                                py::arg("daemon") = true);
  py::module_::import("atexit").attr("register")(
      py::cpp_function([self] { self.cast<Server&>().stop(); }, py::name("_stop")));
  thread_.attr("start")();
}

}  // namespace vessik::diagnostics::peekhold
