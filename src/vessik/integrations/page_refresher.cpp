#include "vessik/integrations/page_refresher.h"

#include <cctype>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "vessik/diagnostics/errors.h"
#include "vessik/diagnostics/log.h"
#include "vessik/diagnostics/test_hooks.h"
#include "vessik/integrations/plugin.h"
#include "vessik/integrations/websocket_server.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/support/runtime_utils.h"
#include "vessik/support/thread_exit.h"

namespace vessik::integrations::page_refresher {

namespace {

// The page script. The page connects to the refresher (again every 500 ms while it is not
// connected), reloads itself on "reload" (loading its address again, so that a page that answered
// a form is fetched anew rather than posted again; a page with a fragment in its address reloads
// in place) and re-fetches its style sheets on "refreshcss"; it
// sends nothing. Its names live in a function scope of their own, so that they neither clash
// with nor are replaced by the page's own names. The CDATA comments let it work in SVG as well.
constexpr const char* kReloadScript = R"js(
<!--{info}-->
<script type="text/javascript">
// <![CDATA[
(function () {
    function refreshCSS() {
        var links = [].slice.call(document.getElementsByTagName("link"));
        var head = document.getElementsByTagName("head")[0];
        for (var i = 0; i < links.length; ++i) {
            var link = links[i];
            var parent = link.parentElement || head;
            parent.removeChild(link);
            var rel = link.rel;
            if (link.href && typeof rel != "string" || rel.length == 0 ||
                    rel.toLowerCase() == "stylesheet") {
                var url = link.href.replace(/(&|\?)_cacheOverride=\d+/, "");
                link.href = url + (url.indexOf("?") >= 0 ? "&" : "?") + "_cacheOverride=" +
                    (new Date().valueOf());
            }
            parent.appendChild(link);
        }
    }
    var protocol = window.location.protocol === "http:" ? "ws://" : "wss://";
    var address = protocol + "{address}:{port}";
    var socket;
    var lost_connection = false;
    function connect() {
        socket = new WebSocket(address);
        socket.onmessage = function (message) {
            if (message.data == "reload") {
                // Assigning an address that holds a fragment only scrolls to it.
                if (window.location.hash) {
                    window.location.reload();
                } else {
                    window.location.href = window.location.href;
                }
            } else if (message.data == "refreshcss") {
                refreshCSS();
            }
        };
    }
    function checkConnection() {
        if (socket.readyState === WebSocket.CLOSED) {
            lost_connection = true;
            connect();
        }
    }
    connect();
    setInterval(checkConnection, 500);
})();
// ]]>
</script>
)js";

constexpr long kMaxPort = 65535;

struct State {
  py::handle refresher;
  py::handle thread;
};
State state;

// ---- WebsocketServer: the C++ server as the refresher holds it

struct ServerHandle {
  std::shared_ptr<websocket::Server> server;
};

[[noreturn]] void raise_os_error(const std::system_error& error) {
  raise(borrow(PyExc_OSError)(error.code().value(), error.what()));
}

ServerHandle make_server(const std::string& host, long port) {
  if (port < 0 || port > kMaxPort) {
    raise_error(PyExc_ValueError, "port must be 0-65535, not " + std::to_string(port));
  }
  try {
    return ServerHandle{websocket::Server::create(host, static_cast<std::uint16_t>(port))};
  } catch (const std::system_error& error) {
    raise_os_error(error);
  }
}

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

// ---- PageRefresher

py::str replaced(py::str text, const char* placeholder, py::object value) {
  return text.attr("replace")(placeholder, py::str(value));
}

void refresher_start_server(py::object self) {
  long port = py::int_(self.attr("port")).cast<long>();
  py::object logger = self.attr("logger");
  auto log_start = [&](long number) {
    logger.attr("info")("Starting reload websocket server on port " + std::to_string(number));
  };
  if (port != 0) log_start(port);
  ServerHandle handle = make_server(py::str(self.attr("host")), port);
  handle.server->start();
  const long bound_port = handle.server->port();
  self.attr("server") = py::cast(std::move(handle));
  if (port == 0) {
    self.attr("port") = py::int_(bound_port);
    log_start(bound_port);
  }
  py::str script = replaced(py::str(kReloadScript), "{info}", py::str(kInfo));
  script = replaced(script, "{port}", self.attr("port"));
  self.attr("script") = replaced(script, "{address}", self.attr("host"));
}

py::object refresher_inject_script(py::object self, py::str html) {
  py::object script = self.attr("script");
  if (!truthy(script)) return html;
  std::string text = utf8_text(html);
  auto position = script_position(text);
  if (!position) return html;
  std::string result = text.substr(0, *position);
  result += utf8_text(script);
  result.append(text, *position);
  return text_of_utf8(result);
}

void refresher_reload(py::object self) {
  py::object server = self.attr("server");
  if (server.is_none()) raise_error(PyExc_RuntimeError, "the page refresher has not been started");
  self.attr("logger").attr("info")("Reloading page");
  server.cast<ServerHandle&>().server->broadcast("reload");
  diagnostics::test_hooks::on_page_reload();
}

void refresher_reload_later(py::object self, double delay) {
  py::cpp_function body([self, delay] {
    try {
      // A program that ends meanwhile reloads no page and is not held up.
      if (support::thread_exit::wait_unless_exiting(delay)) return;
      self.attr("reload")();
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_Exception)) throw;
      // The failure ends this thread only; it goes to the log, not to the user's console.
      diagnostics::errors::HandlingException handling(diagnostics::errors::exception_of(error));
      diagnostics::log(diagnostics::Level::Error, "Delayed page reload failed", py::none(),
                       /*with_traceback=*/true);
    }
  });
  // Not a daemon: the interpreter's exit wakes it and then waits for it to end.
  borrow(state.thread)(
      py::arg("target") = body, py::arg("name") = "tovarin page reload", py::arg("daemon") = false)
      .attr("start")();
}

void build_refresher(py::module_& m) {
  py::module_ typing = py::module_::import("typing");
  PyClass cls(m, "PageRefresher");
  cls.doc("Reloads the pages of the web application through a websocket on a loopback address.")
      .annotate("host", py::type::of(py::str()))
      .annotate("port", py::type::of(py::int_()))
      .annotate("logger", typing.attr("Any"))
      .annotate("server", typing.attr("Any"))
      .attr("server", unset_field())
      .annotate("script", py::type::of(py::str()))
      .attr("script", unset_field(py::str(""), false))
      .attr("info", py::str(kInfo))
      .method("start", [](py::object self) { self.attr("start_server")(); })
      .method("start_server", &refresher_start_server)
      .method("inject_script", &refresher_inject_script, py::arg("html"))
      .method("reload", &refresher_reload)
      .method("reload_later", &refresher_reload_later, py::arg("delay"));
  state.refresher = keep(cls.build_dataclass());
}

// ---- Where the script goes

bool is_tag_end(char c) {
  return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The position of the first "<" + name (letter case aside) that a tag end follows.
std::optional<std::size_t> find_tag(std::string_view html, std::string_view name) {
  for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
    std::size_t end = at + 1 + name.size();
    if (end >= html.size()) return std::nullopt;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(html[at + 1 + i])) == name[i];
    }
    if (same && is_tag_end(html[end])) return at;
  }
  return std::nullopt;
}

// Just behind the tag that starts at `at`.
std::optional<std::size_t> after_tag(std::string_view html, std::size_t at) {
  std::size_t close = html.find('>', at);
  if (close == std::string_view::npos) return std::nullopt;
  return close + 1;
}

}  // namespace

std::optional<std::size_t> script_position(std::string_view html) {
  if (auto head = find_tag(html, "head")) return head;
  if (auto root = find_tag(html, "html")) return after_tag(html, *root);
  if (auto doctype = find_tag(html, "!doctype")) return after_tag(html, *doctype);
  return std::nullopt;
}

py::handle refresher_class() { return state.refresher; }

void init(py::module_& m) {
  state.thread = keep_import("threading", "Thread");
  m.attr("RELOAD_SCRIPT") = py::str(kReloadScript);
  bind_server(m);
  build_refresher(m);
}

}  // namespace vessik::integrations::page_refresher
