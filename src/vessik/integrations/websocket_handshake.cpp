// The handshake of one connection of the websocket server (websocket_session.h): the HTTP
// upgrade request, the refusal of a page of another site, the websocket handshake.
#include "vessik/integrations/websocket_session.h"

#include <string_view>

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

void Session::on_request(const error_code& error) {
  if (error || closed_) return drop();
  const auto& request = parser_->get();
  const auto origin = request.find(http::field::origin);
  if (origin != request.end() &&
      !is_loopback_origin(std::string_view(origin->value().data(), origin->value().size()))) {
    return refuse(request);
  }
  beast::get_lowest_layer(stream_).expires_never();
  ws::stream_base::timeout timeout{};
  timeout.handshake_timeout = server_.limits.handshake_timeout;
  timeout.idle_timeout = server_.limits.idle_timeout;
  timeout.keep_alive_pings = true;
  stream_.set_option(timeout);
  stream_.read_message_max(server_.limits.max_message);
  buffer_.consume(buffer_.size());
  stream_.async_accept(request, [self = shared_from_this()](const error_code& accept_error) {
    self->on_accept(accept_error);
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

void Session::on_accept(const error_code& error) {
  if (error || closed_) return drop();
  open_ = true;
  ++server_.clients;
  read_next();
  if (!pending_.empty()) write_next();
}

}  // namespace vessik::integrations::websocket
