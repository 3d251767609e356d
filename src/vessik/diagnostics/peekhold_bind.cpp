// The Python class of the test server and the module's initialisation; the server's logic is in
// peekhold.cpp.
#include "vessik/diagnostics/peekhold.h"
#include "vessik/pyclass.h"

namespace vessik::diagnostics::peekhold {

void init(py::module_& m) {
  if (already_bound<Server>(m, "Server")) return;
  py::class_<Server>(m, "Server",
                     "The engine's test server on 127.0.0.1: answers \"state\" with the test "
                     "hooks' counters and records as JSON.")
      .def(py::init<py::object, py::object, py::object>(), py::arg("project_root") = py::none(),
           py::arg("port") = py::none(), py::arg("timeout") = py::none())
      .def_readonly("project_root", &Server::project_root)
      .def_readonly("port", &Server::port)
      .def_readonly("timeout", &Server::timeout)
      .def_readonly("address", &Server::address)
      .def("start", [](py::object self) { self.cast<Server&>().start(self); })
      .def("_stop", &Server::stop);
}

}  // namespace vessik::diagnostics::peekhold
