// The parts of the websocket server that its sources share: websocket_server.cpp (the listening
// socket and the server's thread), websocket_request.cpp (a connection's HTTP upgrade request and
// the refusal of a page of another site), websocket_handshake.cpp (the websocket handshake),
// websocket_session.cpp (the read loop) and websocket_write.cpp (the write queue). Beast's
// templates are instantiated in the last four only, split so that a change of one source
// compiles a part of them. Private to those sources, which are built with these Boost headers
// precompiled (CMakeLists.txt).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>  // before Boost 1.74's coroutine header, which uses std::exchange without it

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "vessik/integrations/websocket_server.h"

namespace vessik::integrations::websocket {

namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

class Session;

struct Server::Impl {
  Impl(std::string host_text, Limits limits_value)
      : host(std::move(host_text)), limits(limits_value) {}

  void accept_next();
  void on_accept(const error_code& error, tcp::socket socket);
  void close_all();

  net::io_context io{1};
  tcp::acceptor acceptor{io};
  net::steady_timer retry{io};
  std::string host;
  std::uint16_t port = 0;
  Limits limits;
  // Touched on the server's thread only.
  std::unordered_set<std::shared_ptr<Session>> sessions;
  std::atomic<std::size_t> clients{0};
  std::atomic<bool> stopped{false};
  std::mutex state_lock;  // start and stop
  std::thread thread;
  pid_t owner = 0;  // the process whose thread serves: a forked child has no such thread
};

// One connection: the handshake, then a read loop that lets the stream answer pings and close
// frames, and a write queue for the messages the server sends.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // A new connection of the server, which holds it in its sessions and runs it.
  static std::shared_ptr<Session> create(tcp::socket socket, Server::Impl& server);
  Session(tcp::socket socket, Server::Impl& server);
  ~Session();

  // The HTTP upgrade request is read first: a page of another site (an Origin that is not a
  // loopback host) is answered 403 and closed before any websocket handshake.
  void run();
  // A message for a client still in its handshake waits for the handshake's end: the client may
  // already hold the server's answer and count itself connected.
  void send(const std::shared_ptr<const std::string>& text);
  void drop();

 private:
  void on_request(const error_code& error);                     // websocket_handshake.cpp
  void refuse(const http::request<http::empty_body>& request);  // websocket_request.cpp
  void on_accept(const error_code& error);                      // websocket_handshake.cpp
  void read_next();
  void on_read(const error_code& error);
  void write_next();                       // websocket_write.cpp
  void on_write(const error_code& error);  // websocket_write.cpp

  // Without permessage-deflate, which the server never negotiates (Beast leaves it off unless
  // set): the stream's templates then compile no compression code.
  ws::stream<beast::tcp_stream, false> stream_;
  Server::Impl& server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::optional<http::response<http::string_body>> refusal_;
  std::deque<std::shared_ptr<const std::string>> pending_;
  bool open_ = false;
  bool closed_ = false;
};

}  // namespace vessik::integrations::websocket
