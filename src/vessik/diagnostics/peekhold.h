// tovarin.vessik.diagnostics.peekhold: the engine's own test server, which lets a test harness
// look at a running engine. It listens on 127.0.0.1 only and acts on nothing a client sends but
// the one request it knows: a line "state" is answered with one line of JSON holding the test
// hooks' counters and recorded values (as their repr texts), then the connection closes. Started
// only by the test hooks, when the debug switches ask for it.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::diagnostics::peekhold {

namespace py = pybind11;

inline constexpr const char* kHost = "127.0.0.1";
// The longest request line read.
inline constexpr int kMaxRequest = 1024;
// Seconds the interpreter's exit waits for the server thread to end.
inline constexpr double kStopTimeout = 5.0;

// Server(project_root=None, port=None, timeout=None): `port` none or 0 takes a free port;
// `timeout` bounds each connection's reads and writes, in seconds. `start()` binds, listens and
// serves on a daemon thread; `address` is then the (host, port) it listens on. The thread ends
// when the interpreter exits. Python owns the server (it is bound in peekhold_bind.cpp); the
// thread and the exit hook hold it through its Python object.
class Server {
 public:
  Server(py::object project_root, py::object port, py::object timeout);

  // Binds and listens, starts the thread and registers the stop for the interpreter's exit.
  // `self` is the server's own Python object.
  void start(py::object self);
  // A daemon thread that the interpreter stops while it finalizes is unwound through its C++
  // frames without the GIL; the server therefore ends its thread before that, at exit: shutting
  // its sockets down wakes the blocked accept or recv, and the loop returns.
  void stop();

  py::object project_root;
  py::object port;
  py::object timeout;
  py::object address = py::none();  // (host, port) once started

 private:
  // The server thread: one connection at a time, until the listening socket fails.
  void serve();

  py::object listener_ = py::none();
  py::object connection_ = py::none();
  py::object thread_ = py::none();
};

void init(py::module_& m);

}  // namespace vessik::diagnostics::peekhold
