// The raw connections of the websocket server's test (websocket_test_client.h).
#include "websocket_test_client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <utility>  // before Boost 1.74's coroutine header, which uses std::exchange without it

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace websocket_test {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Talks to the server over bare TCP, so that a test can send bytes a websocket client would not
// and watch the connection end. This function is the shared check: it reads and discards data
// until an error, then takes end of stream or a reset as the server's closing and any other error
// as false. `RawConnection` leaves the bytes to the test, while `raw_handshake` sends one upgrade
// request, reads the response and passes its own socket to the check.
bool closed_by_server(tcp::socket& socket) {
  socket.non_blocking(false);
  ::timeval timeout{30, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  boost::system::error_code error;
  char data[4096];
  while (!error) socket.read_some(net::buffer(data), error);
  // A reset counts too: Linux sends one instead of a normal end when a socket is closed with
  // received data still unread.
  return error == net::error::eof || error == net::error::connection_reset;
}

}  // namespace

struct RawConnection::Impl {
  net::io_context io;
  tcp::socket socket{io};
};

RawConnection::RawConnection(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->socket.connect({net::ip::make_address("127.0.0.1"), port});
}

RawConnection::~RawConnection() = default;

void RawConnection::send(const std::string& data) { net::write(impl_->socket, net::buffer(data)); }

// The qualified name is needed, since the plain one would find this member, which takes no
// argument.
bool RawConnection::closed_by_server() { return websocket_test::closed_by_server(impl_->socket); }

std::pair<std::string, bool> raw_handshake(std::uint16_t port, const std::string& origin) {
  net::io_context io;
  tcp::socket socket(io);
  socket.connect({net::ip::make_address("127.0.0.1"), port});
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\nOrigin: " + origin + "\r\n\r\n";
  net::write(socket, net::buffer(request));
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  // The response has to be read before the check for closing, which throws away whatever it reads.
  http::read(socket, buffer, response);
  std::string status = std::to_string(response.result_int());
  return {status, closed_by_server(socket)};
}

}  // namespace websocket_test
