// The write queue of one connection of the websocket server (websocket_session.h): the messages
// that Session::send queued, written one after the other.
#include "vessik/integrations/websocket_session.h"

namespace vessik::integrations::websocket {

void Session::write_next() {
  stream_.text(true);
  stream_.async_write(net::buffer(*pending_.front()),
                      [self = shared_from_this()](const error_code& error, std::size_t) {
                        self->on_write(error);
                      });
}

void Session::on_write(const error_code& error) {
  if (error || closed_) return drop();
  pending_.pop_front();
  if (!pending_.empty()) write_next();
}

}  // namespace vessik::integrations::websocket
