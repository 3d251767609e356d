// The HTTP upgrade request of one connection of the websocket server (websocket_session.h) and
// the refusal of a page of another site; the websocket handshake follows in
// websocket_handshake.cpp.
#include "vessik/integrations/websocket_session.h"

namespace vessik::integrations::websocket {

namespace {

// The largest HTTP upgrade request header accepted.
constexpr std::uint32_t kMaxRequestHeader = 16 * 1024;

}  // namespace

void Session::run() {
  parser_.emplace();
  parser_->header_limit(kMaxRequestHeader);
  parser_->body_limit(0);
  beast::get_lowest_layer(stream_).expires_after(server_.limits.handshake_timeout);
  http::async_read(beast::get_lowest_layer(stream_), buffer_, *parser_,
                   [self = shared_from_this()](const error_code& error, std::size_t) {
                     self->on_request(error);
                   });
}

void Session::refuse(const http::request<http::empty_body>& request) {
  refusal_.emplace(http::status::forbidden, request.version());
  refusal_->set(http::field::content_type, "text/plain");
  refusal_->keep_alive(false);
  refusal_->body() = "Forbidden: the page is not served from this machine\n";
  refusal_->prepare_payload();
  http::async_write(beast::get_lowest_layer(stream_), *refusal_,
                    [self = shared_from_this()](const error_code&, std::size_t) {
                      error_code ignored;
                      beast::get_lowest_layer(self->stream_)
                          .socket()
                          .shutdown(tcp::socket::shutdown_send, ignored);
                      self->drop();
                    });
}

}  // namespace vessik::integrations::websocket
