// One connection of the websocket server (websocket_session.h) once its handshake is done
// (websocket_handshake.cpp): its creation, its end and the read loop; the messages it sends go
// through the write queue (websocket_write.cpp).
#include "vessik/integrations/websocket_session.h"

namespace vessik::integrations::websocket {

std::shared_ptr<Session> Session::create(tcp::socket socket, Server::Impl& server) {
  return std::make_shared<Session>(std::move(socket), server);
}

Session::Session(tcp::socket socket, Server::Impl& server)
    : stream_(std::move(socket)), server_(server) {}

Session::~Session() = default;

void Session::send(const std::shared_ptr<const std::string>& text) {
  if (closed_ || pending_.size() >= server_.limits.max_pending) return;
  pending_.push_back(text);
  if (open_ && pending_.size() == 1) write_next();
}

void Session::drop() {
  if (closed_) return;
  closed_ = true;
  if (open_) --server_.clients;
  error_code ignored;
  beast::get_lowest_layer(stream_).socket().close(ignored);
  server_.sessions.erase(shared_from_this());
}

void Session::read_next() {
  stream_.async_read(buffer_, [self = shared_from_this()](const error_code& error, std::size_t) {
    self->on_read(error);
  });
}

void Session::on_read(const error_code& error) {
  if (error || closed_) return drop();
  buffer_.consume(buffer_.size());
  read_next();
}

}  // namespace vessik::integrations::websocket
