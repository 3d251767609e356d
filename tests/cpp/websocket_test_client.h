// Clients of the websocket server for its test (websocket_server_test.cpp), on Boost.Beast over
// the loopback interface. Beast's templates are compiled in websocket_test_client.cpp and
// websocket_test_raw.cpp only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace websocket_test {

// A websocket client. With `origin`, the handshake carries it as a browser's does; a refused
// handshake throws boost::system::system_error. A message that never comes fails the read
// instead of blocking the test.
class Client {
 public:
  explicit Client(std::uint16_t port, const std::string& origin = "");
  ~Client();

  // The next message; throws when the read fails.
  std::string read();
  // Whether the next read fails (the server closed or broke the connection).
  bool read_fails();
  // Whether the last message read was a text message.
  bool got_text() const;
  // Sends a text message; throws when the write fails.
  void write(const std::string& text);
  // Sends a text message and ignores a failure.
  void write_ignoring_errors(const std::string& text);
  void ping();
  // Closes the websocket with a close frame (code "normal").
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A plain TCP connection to the server.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  ~RawConnection();

  void send(const std::string& data);
  // Whether the server closes the connection (a read ends) within the deadline.
  bool closed_by_server();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The status that the server answers a raw upgrade request with `origin` by, and whether it
// then closes the connection.
std::pair<std::string, bool> raw_handshake(std::uint16_t port, const std::string& origin);

}  // namespace websocket_test
