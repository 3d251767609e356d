// The websocket handshake of one connection of the websocket server (websocket_session.h): the
// check of its HTTP upgrade request (read by websocket_request.cpp), then the handshake itself.
#include "vessik/integrations/websocket_session.h"

#include <string_view>

namespace vessik::integrations::websocket {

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

void Session::on_accept(const error_code& error) {
  if (error || closed_) return drop();
  open_ = true;
  ++server_.clients;
  read_next();
  if (!pending_.empty()) write_next();
}

}  // namespace vessik::integrations::websocket
