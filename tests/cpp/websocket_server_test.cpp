// The page refresher's websocket server on its own: handshake, broadcast, the clients it drops
// and the limits it keeps, with Boost.Beast clients on the loopback interface
// (websocket_test_client.h).
#include "vessik/integrations/websocket_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/system/system_error.hpp>

#include "websocket_test_client.h"

namespace {

using namespace std::string_literals;
using vessik::integrations::websocket::is_loopback_origin;
using vessik::integrations::websocket::Limits;
using vessik::integrations::websocket::Server;
using websocket_test::Client;
using websocket_test::raw_handshake;
using websocket_test::RawConnection;

// Drives the server through real loopback connections and checks what clients receive, which
// connections end and how many clients are counted. Tests that need a running server get a fresh
// one from `started`, so no clients or limits carry over between them. The client count changes on
// the server's side, out of step with the test, so tests poll it with `eventually` before they
// depend on it. Messages need no polling, because a client's read waits for them.
bool eventually(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline, so that a condition that came true during the final sleep
  // still counts.
  return condition();
}

std::shared_ptr<Server> started(Limits limits = {}) {
  // Port 0 lets the system pick a free port, which the tests read back through `port()`. Tests
  // therefore don't compete for a fixed port.
  auto server = Server::create("127.0.0.1", 0, limits);
  server->start();
  return server;
}

TEST(WebsocketServer, SendsABroadcastToEveryClient) {
  auto server = started();
  Client first(server->port()), second(server->port());
  ASSERT_TRUE(eventually([&] { return server->client_count() == 2; }));
  server->broadcast("reload");
  EXPECT_EQ(first.read(), "reload");
  EXPECT_EQ(second.read(), "reload");
  EXPECT_TRUE(first.got_text());
}

TEST(WebsocketServer, ABroadcastRightAfterTheHandshakeReachesTheNewClient) {
  auto server = started();
  // There is deliberately no wait for `client_count` here: a client whose constructor has returned
  // must already be among the receivers. The 200 rounds give a gap between the server's answer and
  // its registering of the client many chances to show.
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
  client.write("please run rm -rf /");
  client.ping();
  // Had the server echoed or answered the text, the read below would return that message first
  // instead of "reload".
  server->broadcast("reload");
  EXPECT_EQ(client.read(), "reload");  // the pong is consumed by the read
}

TEST(WebsocketServer, DropsClientsThatGoAway) {
  auto server = started();
  {
    Client leaving(server->port());
    ASSERT_TRUE(eventually([&] { return server->client_count() == 1; }));
    // The two clients leave in different ways: this one with a closing handshake, the next by
    // destruction alone. The server has to notice both.
    leaving.close();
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
  // 4096 bytes are four times the limit of 1024. The server may close while they are still being
  // written, so a failing write is acceptable here and only the read that follows decides.
  big.write_ignoring_errors(std::string(4096, 'x'));
  EXPECT_TRUE(big.read_fails());  // closed with "too big"
  EXPECT_TRUE(eventually([&] { return server->client_count() == 0; }));

  // The first text is no HTTP request at all; the second is a plain GET without the upgrade
  // headers. Both must end the connection, and the client after the loop shows that the server
  // still serves others.
  for (std::string garbage : {std::string("\x16\x03\x01 not http\r\n\r\n"),
                              std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")}) {
    RawConnection socket(server->port());
    socket.send(garbage);
    EXPECT_TRUE(socket.closed_by_server()) << garbage;
  }
  Client after(server->port());
  server->broadcast("reload");
  EXPECT_EQ(after.read(), "reload");
}

TEST(WebsocketServer, DropsAHandshakeThatNeverCompletes) {
  Limits limits;
  limits.handshake_timeout = std::chrono::milliseconds(200);
  auto server = started(limits);
  // Connects but sends nothing, so only the 200 ms handshake limit gives the server a reason to
  // close.
  RawConnection silent(server->port());
  EXPECT_TRUE(silent.closed_by_server());
}

TEST(WebsocketServer, ClosesConnectionsBeyondItsLimit) {
  Limits limits;
  limits.max_clients = 2;
  auto server = started(limits);
  Client first(server->port()), second(server->port());
  ASSERT_TRUE(eventually([&] { return server->client_count() == 2; }));
  // A raw connection is used because a `Client` would throw from its constructor when its
  // handshake fails. Both places are known to be taken by now, so this one is the connection over
  // the limit.
  RawConnection third(server->port());
  EXPECT_TRUE(third.closed_by_server());
  server->broadcast("reload");
  EXPECT_EQ(first.read(), "reload");
}

TEST(WebsocketServer, BindsLoopbackOnlyAndReportsATakenPort) {
  EXPECT_THROW(Server::create("0.0.0.0", 0), std::invalid_argument);
  // The name is refused too, although it usually resolves to a loopback address.
  EXPECT_THROW(Server::create("localhost", 0), std::invalid_argument);
  auto server = Server::create("127.0.0.1", 0);
  // Neither server is started, so `create` itself must bind the port and report the conflict. The
  // catch block is there to look at the error code, which EXPECT_THROW would not show.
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
  // The whole origin must match, not a prefix: a loopback name followed by another domain, user
  // information, a path, an unclosed bracket, and an empty, non-numeric or seven-digit port are
  // all refused.
  for (const char* origin :
       {"", "null", "localhost", "http://", "http://example.com", "http://localhost.example.com",
        "http://127.0.0.1.example.com", "http://128.0.0.1", "http://0.0.0.0:80", "http://[::]",
        "http://[::1", "http://localhost:", "http://localhost:80x", "http://localhost:1234567",
        "http://localhost/", "http://user@localhost", "://localhost"}) {
    EXPECT_FALSE(is_loopback_origin(origin)) << origin;
  }
}

TEST(WebsocketServer, RefusesAHandshakeFromAnotherSiteAndServesItsOwnPages) {
  auto server = started();
  // The pair holds the status and whether the connection then ended, so a 403 on a connection left
  // open would fail as well.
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
  EXPECT_TRUE(client.read_fails());
  // Read once, without polling: when the client has seen its connection end, the count must
  // already be 0.
  EXPECT_EQ(server->client_count(), 0u);
}

}  // namespace
