// The page refresher's websocket server (RFC 6455, on Boost.Beast): pages connect to it and
// receive a text message when they should reload.
//
// A pure C++ server: its thread never touches Python, so it needs no GIL, it keeps running while
// the interpreter finalises, and it does not keep the process alive (it is stopped and joined when
// the process exits). It listens on a loopback address only, answers the websocket handshake and
// then only reads what the protocol needs (pings are answered, a close is completed); the payload
// of every client message is ignored. A client that sends more than the frame limit, breaks the
// protocol or does not finish its handshake in time is dropped, and so is a client that no longer
// answers the keep-alive pings.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vessik::integrations::websocket {

struct Limits {
  // Open connections; a connection beyond this is closed at once.
  std::size_t max_clients = 512;
  // The largest message a client may send (its payload is ignored); a larger one drops it.
  std::size_t max_message = 64 * 1024;
  // Messages waiting to be written to one client; more are not queued for it.
  std::size_t max_pending = 8;
  // Time for the HTTP upgrade and the websocket handshake.
  std::chrono::milliseconds handshake_timeout{10'000};
  // A connection that receives nothing for this long is pinged; one more period without an
  // answer drops it.
  std::chrono::milliseconds idle_timeout{60'000};
};

// True for the Origin of a page served from this machine: any scheme and port, with the host
// "localhost", an address of 127.0.0.0/8 or [::1]. "null" and anything malformed are not.
bool is_loopback_origin(std::string_view origin);

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Binds and listens on host:port at once (port 0: a free port chosen by the system). `host`
  // is an IPv4 or IPv6 address literal and must be a loopback address. Throws
  // std::invalid_argument for another host and std::system_error (with the errno value) when the
  // socket cannot be bound or listened on.
  static std::shared_ptr<Server> create(const std::string& host, std::uint16_t port,
                                        Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts serving on the server's own thread; a second call does nothing. The server is
  // registered to be stopped at process exit.
  void start();
  // Sends the text to every connected client; one still in its handshake gets it once the
  // handshake is complete. Never blocks: the sending happens on the server's thread. Callable
  // from any thread.
  void broadcast(const std::string& text);
  // Stops serving, closes every connection and joins the thread. Later broadcasts do nothing.
  void stop();

  const std::string& host() const;
  std::uint16_t port() const;
  // Clients whose handshake is complete and that have not been dropped.
  std::size_t client_count() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vessik::integrations::websocket
