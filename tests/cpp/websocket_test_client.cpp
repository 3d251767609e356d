// The websocket client of the websocket server's test (websocket_test_client.h); the raw
// connections are in websocket_test_raw.cpp.
#include "websocket_test_client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <utility>  // before Boost 1.74's coroutine header, which uses std::exchange without it

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace websocket_test {

namespace {

namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Reads on `socket` fail after 30 s without data.
void set_read_timeout(tcp::socket& socket) {
  ::timeval timeout{30, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

}  // namespace

// `io` must stay declared before `stream`: the stream is constructed on it, and members are
// destroyed in reverse order, so the stream goes first.
struct Client::Impl {
  net::io_context io;
  ws::stream<tcp::socket> stream{io};
};

// Connects and shakes hands with blocking calls that throw on failure, so a constructed `Client`
// has had its handshake accepted.
Client::Client(std::uint16_t port, const std::string& origin) : impl_(std::make_unique<Impl>()) {
  auto& stream = impl_->stream;
  tcp::resolver resolver(impl_->io);
  net::connect(stream.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
  set_read_timeout(stream.next_layer());
  if (!origin.empty()) {
    // Must be set before `handshake`, which applies the decorator to the request it sends. The
    // stream keeps the lambda, so it captures `origin` by value.
    stream.set_option(ws::stream_base::decorator(
        [origin](ws::request_type& request) { request.set(http::field::origin, origin); }));
  }
  stream.handshake("127.0.0.1:" + std::to_string(port), "/");
}

// Defaulted here, where `Impl` is complete, as `unique_ptr` needs to delete it. No closing
// handshake takes place.
Client::~Client() = default;

std::string Client::read() {
  beast::flat_buffer buffer;
  // Beast handles control frames inside this call, so a pong is consumed on the way to the next
  // message.
  impl_->stream.read(buffer);
  return beast::buffers_to_string(buffer.data());
}

bool Client::read_fails() {
  boost::system::error_code error;
  beast::flat_buffer buffer;
  impl_->stream.read(buffer, error);
  // Any error counts, a close by the server included. A message that does arrive gives false and
  // is lost with the buffer.
  return static_cast<bool>(error);
}

bool Client::got_text() const { return impl_->stream.got_text(); }

void Client::write(const std::string& text) { impl_->stream.write(net::buffer(text)); }

void Client::write_ignoring_errors(const std::string& text) {
  boost::system::error_code error;
  impl_->stream.write(net::buffer(text), error);
}

// Sends an empty ping without waiting for the pong, which a later read takes in.
void Client::ping() { impl_->stream.ping({}); }

// Blocks until the server's close frame has arrived or the connection fails, and throws on
// failure.
void Client::close() { impl_->stream.close(ws::close_code::normal); }

}  // namespace websocket_test
