// The page refresher's websocket server on its own: handshake, broadcast, the clients it drops
// and the limits it keeps, with Boost.Beast clients on the loopback interface.
#include "vessik/integrations/websocket_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>  // before Boost 1.74's coroutine header, which uses std::exchange without it
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace {

using namespace std::string_literals;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using vessik::integrations::websocket::is_loopback_origin;
using vessik::integrations::websocket::Limits;
using vessik::integrations::websocket::Server;

bool eventually(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

std::shared_ptr<Server> started(Limits limits = {}) {
  auto server = Server::create("127.0.0.1", 0, limits);
  server->start();
  return server;
}

struct Client {
  // With `origin`, the handshake carries it as a browser's does; a refused handshake throws.
  explicit Client(std::uint16_t port, const std::string& origin = "") : stream(io) {
    tcp::resolver resolver(io);
    net::connect(stream.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    // A message that never comes fails the read instead of blocking the test.
    ::timeval timeout{30, 0};
    setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout,
               sizeof timeout);
    if (!origin.empty()) {
      stream.set_option(ws::stream_base::decorator(
          [origin](ws::request_type& request) { request.set(http::field::origin, origin); }));
    }
    stream.handshake("127.0.0.1:" + std::to_string(port), "/");
  }
  std::string read() {
    beast::flat_buffer buffer;
    stream.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }
  net::io_context io;
  ws::stream<tcp::socket> stream;
};

// Whether the server has closed the raw connection (a read ends) within the deadline.
bool closed_by_server(tcp::socket& socket) {
  socket.non_blocking(false);
  ::timeval timeout{30, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  boost::system::error_code error;
  char data[4096];
  while (!error) socket.read_some(net::buffer(data), error);
  return error == net::error::eof || error == net::error::connection_reset;
}

TEST(WebsocketServer, SendsABroadcastToEveryClient) {
  auto server = started();
  Client first(server->port()), second(server->port());
  ASSERT_TRUE(eventually([&] { return server->client_count() == 2; }));
  server->broadcast("reload");
  EXPECT_EQ(first.read(), "reload");
  EXPECT_EQ(second.read(), "reload");
  EXPECT_TRUE(first.stream.got_text());
}

TEST(WebsocketServer, ABroadcastRightAfterTheHandshakeReachesTheNewClient) {
  auto server = started();
  for (int i = 0; i < 200; ++i) {
    Client client(server->port());  // holds the server's answer: it counts itself connected
    server->broadcast("reload");
    ASSERT_EQ(client.read(), "reload") << "attempt " << i;
  }
}

TEST(WebsocketServer, IgnoresClientMessagesAndAnswersPings) {
  auto server = started();
  Client client(server->port());
  ASSERT_TRUE(eventually([&] { return server->client_count() == 1; }));
  client.stream.write(net::buffer(std::string("please run rm -rf /")));
  client.stream.ping({});
  server->broadcast("reload");
  EXPECT_EQ(client.read(), "reload");  // the pong is consumed by the read
}

TEST(WebsocketServer, DropsClientsThatGoAway) {
  auto server = started();
  {
    Client leaving(server->port());
    ASSERT_TRUE(eventually([&] { return server->client_count() == 1; }));
    leaving.stream.close(ws::close_code::normal);
  }
  {
    Client vanishing(server->port());
    ASSERT_TRUE(eventually([&] { return server->client_count() == 1; }));
  }  // the socket closes without a close frame
  EXPECT_TRUE(eventually([&] { return server->client_count() == 0; }));
  Client staying(server->port());
  server->broadcast("reload");
  EXPECT_EQ(staying.read(), "reload");
}

TEST(WebsocketServer, DropsAClientThatSendsTooMuchOrGarbage) {
  Limits limits;
  limits.max_message = 1024;
  auto server = started(limits);
  Client big(server->port());
  ASSERT_TRUE(eventually([&] { return server->client_count() == 1; }));
  boost::system::error_code error;
  big.stream.write(net::buffer(std::string(4096, 'x')), error);
  beast::flat_buffer buffer;
  big.stream.read(buffer, error);
  EXPECT_TRUE(error);  // closed with "too big"
  EXPECT_TRUE(eventually([&] { return server->client_count() == 0; }));

  net::io_context io;
  for (std::string garbage : {std::string("\x16\x03\x01 not http\r\n\r\n"),
                              std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")}) {
    tcp::socket socket(io);
    socket.connect({net::ip::make_address("127.0.0.1"), server->port()});
    net::write(socket, net::buffer(garbage));
    EXPECT_TRUE(closed_by_server(socket)) << garbage;
  }
  Client after(server->port());
  server->broadcast("reload");
  EXPECT_EQ(after.read(), "reload");
}

TEST(WebsocketServer, DropsAHandshakeThatNeverCompletes) {
  Limits limits;
  limits.handshake_timeout = std::chrono::milliseconds(200);
  auto server = started(limits);
  net::io_context io;
  tcp::socket silent(io);
  silent.connect({net::ip::make_address("127.0.0.1"), server->port()});
  EXPECT_TRUE(closed_by_server(silent));
}

TEST(WebsocketServer, ClosesConnectionsBeyondItsLimit) {
  Limits limits;
  limits.max_clients = 2;
  auto server = started(limits);
  Client first(server->port()), second(server->port());
  ASSERT_TRUE(eventually([&] { return server->client_count() == 2; }));
  net::io_context io;
  tcp::socket third(io);
  third.connect({net::ip::make_address("127.0.0.1"), server->port()});
  EXPECT_TRUE(closed_by_server(third));
  server->broadcast("reload");
  EXPECT_EQ(first.read(), "reload");
}

TEST(WebsocketServer, BindsLoopbackOnlyAndReportsATakenPort) {
  EXPECT_THROW(Server::create("0.0.0.0", 0), std::invalid_argument);
  EXPECT_THROW(Server::create("localhost", 0), std::invalid_argument);
  auto server = Server::create("127.0.0.1", 0);
  try {
    Server::create("127.0.0.1", server->port());
    FAIL() << "a second server bound the same port";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EADDRINUSE);
  }
}

TEST(WebsocketServer, TellsLoopbackOriginsFromOthers) {
  for (const char* origin : {"http://localhost", "http://localhost:5000", "https://LOCALHOST:1",
                             "http://127.0.0.1:8000", "http://127.255.0.9", "http://[::1]",
                             "http://[::1]:65535"}) {
    EXPECT_TRUE(is_loopback_origin(origin)) << origin;
  }
  for (const char* origin :
       {"", "null", "localhost", "http://", "http://example.com", "http://localhost.example.com",
        "http://127.0.0.1.example.com", "http://128.0.0.1", "http://0.0.0.0:80", "http://[::]",
        "http://[::1", "http://localhost:", "http://localhost:80x", "http://localhost:1234567",
        "http://localhost/", "http://user@localhost", "://localhost"}) {
    EXPECT_FALSE(is_loopback_origin(origin)) << origin;
  }
}

// The status line that the server answers a raw upgrade request with `origin` by, and whether it
// then closes the connection.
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
  http::read(socket, buffer, response);
  std::string status = std::to_string(response.result_int());
  return {status, closed_by_server(socket)};
}

TEST(WebsocketServer, RefusesAHandshakeFromAnotherSiteAndServesItsOwnPages) {
  auto server = started();
  EXPECT_EQ(raw_handshake(server->port(), "http://example.com"), std::make_pair("403"s, true));
  EXPECT_EQ(server->client_count(), 0u);
  EXPECT_THROW(Client(server->port(), "https://evil.example:443"), boost::system::system_error);
  Client own(server->port(), "http://localhost:" + std::to_string(server->port()));
  ASSERT_TRUE(eventually([&] { return server->client_count() == 1; }));
  server->broadcast("reload");
  EXPECT_EQ(own.read(), "reload");
}

TEST(WebsocketServer, StopsAndThenIgnoresBroadcasts) {
  auto server = started();
  Client client(server->port());
  ASSERT_TRUE(eventually([&] { return server->client_count() == 1; }));
  server->stop();
  server->broadcast("reload");
  boost::system::error_code error;
  beast::flat_buffer buffer;
  client.stream.read(buffer, error);
  EXPECT_TRUE(error);
  EXPECT_EQ(server->client_count(), 0u);
}

}  // namespace
