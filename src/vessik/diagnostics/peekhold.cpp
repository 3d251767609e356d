#include "vessik/diagnostics/peekhold.h"

#include "vessik/diagnostics/log.h"
#include "vessik/diagnostics/test_hooks.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::diagnostics::peekhold {

namespace {

// The module's Python objects, resolved when it initialises (kept for the life of the process).
struct State {
  py::handle server_class;
};
State state;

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

// The server thread: one connection at a time, until the listening socket fails.
void serve(py::object self) {
  py::object listener = self.attr("_listener");
  py::object timeout = self.attr("timeout");
  while (true) {
    py::object accepted;
    try {
      accepted = listener.attr("accept")();
    } catch (py::error_already_set& error) {
      if (error.matches(PyExc_OSError)) return;
      throw;
    }
    py::object connection = accepted[py::int_(0)];
    self.attr("_connection") = connection;
    try {
      serve_connection(connection, timeout);
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_Exception)) {
        connection.attr("close")();
        throw;
      }
      log(Level::Debug, "(peekhold) request failed: " + std::string(error.what()));
    }
    self.attr("_connection") = py::none();
    connection.attr("close")();
  }
}

// A daemon thread that the interpreter stops while it finalizes is unwound through its C++
// frames without the GIL; the server therefore ends its thread before that, at exit: shutting
// its sockets down wakes the blocked accept or recv, and the loop returns.
void server_stop(py::object self) {
  for (const char* name : {"_connection", "_listener"}) {
    py::object sock = self.attr(name);
    if (sock.is_none()) continue;
    try {
      sock.attr("shutdown")(py::module_::import("socket").attr("SHUT_RDWR"));
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_OSError)) throw;
    }
  }
  py::object thread = self.attr("_thread");
  if (!thread.is_none()) thread.attr("join")(kStopTimeout);
  self.attr("_listener").attr("close")();
}

void server_init(py::object self, py::object project_root, py::object port, py::object timeout) {
  self.attr("project_root") = project_root;
  self.attr("port") = port;
  self.attr("timeout") = timeout;
  self.attr("address") = py::none();
  self.attr("_listener") = py::none();
  self.attr("_connection") = py::none();
  self.attr("_thread") = py::none();
}

void server_start(py::object self) {
  py::object socket = py::module_::import("socket");
  py::object listener = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
  py::object port = self.attr("port");
  listener.attr("bind")(py::make_tuple(kHost, port.is_none() ? py::int_(0) : py::int_(port)));
  listener.attr("listen")();
  self.attr("address") = listener.attr("getsockname")();
  self.attr("_listener") = listener;
  py::cpp_function target([self] { serve(self); });
  py::object thread = py::module_::import("threading")
                          .attr("Thread")(py::arg("target") = target, py::arg("name") = "peekhold",
                                          py::arg("daemon") = true);
  self.attr("_thread") = thread;
  py::module_::import("atexit").attr("register")(self.attr("_stop"));
  thread.attr("start")();
}

}  // namespace

void init(py::module_& m) {
  state.server_class = PyClass(m, "Server")
                     .doc("The engine's test server on 127.0.0.1: answers \"state\" with the test "
                          "hooks' counters and records as JSON.")
                     .method("__init__", &server_init, py::arg("project_root") = py::none(),
                             py::arg("port") = py::none(), py::arg("timeout") = py::none())
                     .method("start", &server_start)
                     .method("_stop", &server_stop)
                     .build()
                     .release();
}

}  // namespace vessik::diagnostics::peekhold
