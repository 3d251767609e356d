// The Python classes of tovarin.vessik.integrations.page_refresher.
#include "vessik/integrations/page_refresher.h"

#include <string>
#include <utility>

#include "vessik/integrations/websocket_server.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::integrations::page_refresher {

namespace {

using detail::state;

void bind_server(py::module_& m) {
  if (already_bound<ServerHandle>(m, "WebsocketServer")) return;
  py::class_<ServerHandle>(m, "WebsocketServer",
                           "The refresher's websocket server on a loopback address; it binds when "
                           "it is made and serves, once started, until the process ends.")
      .def(py::init(&make_server), py::arg("host"), py::arg("port"))
      .def("start", [](ServerHandle& self) { self.server->start(); })
      .def(
          "send_message_to_all",
          [](ServerHandle& self, const std::string& text) { self.server->broadcast(text); },
          py::arg("message"), "Sends the text to every connected page; never blocks.")
      .def_property_readonly("host", [](const ServerHandle& self) { return self.server->host(); })
      .def_property_readonly("port", [](const ServerHandle& self) { return self.server->port(); })
      .def_property_readonly("client_count",
                             [](const ServerHandle& self) { return self.server->client_count(); });
}

void bind_refresher(py::module_& m) {
  if (already_bound<PageRefresher>(m, "PageRefresher")) {
    state().refresher = m.attr("PageRefresher");
    return;
  }
  // Instances take attributes of their own, as a test replaces `reload` on one.
  py::class_<PageRefresher> cls(
      m, "PageRefresher", py::dynamic_attr(),
      "Reloads the pages of the web application through a websocket on a loopback address.");
  cls.def(py::init<std::string, long, py::object>(), py::arg("host"), py::arg("port"),
          py::arg("logger"))
      .def_readwrite("host", &PageRefresher::host)
      .def_readwrite("port", &PageRefresher::port)
      .def_readwrite("logger", &PageRefresher::logger)
      .def_property_readonly("server",
                             [](const PageRefresher& self) -> py::object {
                               if (!self.server) return py::none();
                               return py::cast(ServerHandle{self.server});
                             })
      .def_property(
          "script", [](const PageRefresher& self) { return text_of_utf8(self.script); },
          [](PageRefresher& self, py::str value) { self.script = utf8_text(value); })
      .def("start", &PageRefresher::start_server)
      .def("start_server", &PageRefresher::start_server)
      .def("inject_script", &PageRefresher::inject_script, py::arg("html"))
      .def("reload", &PageRefresher::reload)
      .def("reload_later", &reload_later, py::arg("delay"))
      .def("__repr__", [](const PageRefresher& self) {
        return "PageRefresher(host=" + std::string(py::repr(py::str(self.host))) +
               ", port=" + std::to_string(self.port) + ")";
      });
  cls.attr("info") = py::str(kInfo);
  state().refresher = cls.release();
}

}  // namespace

void init(py::module_& m) {
  state().thread = keep_import("threading", "Thread");
  m.attr("RELOAD_SCRIPT") = py::str(kReloadScript);
  bind_server(m);
  bind_refresher(m);
}

}  // namespace vessik::integrations::page_refresher
