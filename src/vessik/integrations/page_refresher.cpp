#include "vessik/integrations/page_refresher.h"

#include <cctype>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "vessik/base/engine_state.h"
#include "vessik/diagnostics/errors.h"
#include "vessik/diagnostics/log.h"
#include "vessik/diagnostics/test_hooks.h"
#include "vessik/integrations/websocket_server.h"
#include "vessik/pyutil.h"
#include "vessik/support/names_and_paths.h"
#include "vessik/support/runtime_utils.h"
#include "vessik/support/thread_exit.h"

namespace vessik::integrations::page_refresher {

// The page script. The page connects to the refresher (again every 500 ms while it is not
// connected), reloads itself on "reload" (loading its address again, so that a page that answered
// a form is fetched anew rather than posted again; a page with a fragment in its address reloads
// in place) and re-fetches its style sheets on "refreshcss"; it
// sends nothing. Its names live in a function scope of their own, so that they neither clash
// with nor are replaced by the page's own names. The CDATA comments let it work in SVG as well.
const char* const kReloadScript = R"js(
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

namespace {

constexpr long kMaxPort = 65535;

[[noreturn]] void raise_os_error(const std::system_error& error) {
  raise(borrow(PyExc_OSError)(error.code().value(), error.what()));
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

namespace detail {
State& state() { return base::engine_state<State>(); }
}  // namespace detail

py::handle refresher_class() { return detail::state().refresher; }

ServerHandle make_server(const std::string& host, long port) {
  if (port < 0 || port > kMaxPort) {
    raise_error(PyExc_ValueError, "port must be 0-65535, not " + std::to_string(port));
  }
  try {
    return ServerHandle{websocket::Server::create(host, static_cast<std::uint16_t>(port))};
  } catch (const std::invalid_argument& error) {
    raise_error(PyExc_ValueError, error.what());
  } catch (const std::system_error& error) {
    raise_os_error(error);
  }
}

PageRefresher::PageRefresher(std::string host, long port, py::object logger)
    : host(std::move(host)), port(port), logger(std::move(logger)) {}

void PageRefresher::start_server() {
  auto log_start = [&](long number) {
    logger.attr("info")("Starting reload websocket server on port " + std::to_string(number));
  };
  if (port != 0) log_start(port);
  ServerHandle handle = make_server(host, port);
  handle.server->start();
  server = std::move(handle.server);
  if (port == 0) {
    port = server->port();
    log_start(port);
  }
  using support::runtime_utils::replace_all;
  std::string filled = replace_all(kReloadScript, "{info}", kInfo);
  filled = replace_all(std::move(filled), "{port}", std::to_string(port));
  script = replace_all(std::move(filled), "{address}", host);
}

py::object PageRefresher::inject_script(py::str html) const {
  if (script.empty()) return html;
  std::string text = utf8_text(html);
  auto position = script_position(text);
  if (!position) return html;
  std::string result = text.substr(0, *position);
  result += script;
  result.append(text, *position);
  return text_of_utf8(result);
}

void PageRefresher::reload() {
  if (!server) raise_error(PyExc_RuntimeError, "the page refresher has not been started");
  logger.attr("info")("Reloading page");
  server->broadcast("reload");
  diagnostics::test_hooks::on_page_reload();
}

void reload_later(py::object refresher, double delay) {
  py::cpp_function body([refresher, delay] {
    try {
      // A program that ends meanwhile reloads no page and is not held up.
      if (support::thread_exit::wait_unless_exiting(delay)) return;
      refresher.attr("reload")();
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_Exception)) throw;
      // The failure ends this thread only; it goes to the log, not to the user's console.
      diagnostics::errors::HandlingException handling(diagnostics::errors::exception_of(error));
      diagnostics::log(diagnostics::Level::Error, "Delayed page reload failed", py::none(),
                       /*with_traceback=*/true);
    }
  });
  // Not a daemon: the interpreter's exit wakes it and then waits for it to end.
  borrow(detail::state().thread)(
      py::arg("target") = body, py::arg("name") = "tovarin page reload", py::arg("daemon") = false)
      .attr("start")();
}

}  // namespace vessik::integrations::page_refresher
