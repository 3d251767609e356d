/*
 * Runs a websocket server on a loopback address: one background thread drives the io context,
 * which accepts connections, gives each a Session and delivers broadcast texts. create() binds and
 * listens, start() launches the thread, and broadcast() and stop() post their work to it, so that
 * a running server's session set is touched on that thread alone. stop() is final: once `stopped`
 * is set, start() and broadcast() do nothing. A started server also joins a process-wide list that
 * keeps it alive and stops it at exit.
 */
#include "vessik/integrations/websocket_server.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "vessik/integrations/websocket_session.h"

namespace vessik::integrations::websocket {

namespace {

// Pause before accepting again after a failed accept (no descriptors left, say), so that a
// persistent failure does not spin the thread.
constexpr std::chrono::milliseconds kAcceptRetry{100};

[[noreturn]] void throw_system_error(const error_code& error, const std::string& what) {
  throw std::system_error(error.value(), std::generic_category(), what + ": " + error.message());
}

// ---- Servers stopped at process exit

std::mutex& exit_lock() {
  static std::mutex* lock = new std::mutex;  // never destroyed: used from an exit handler
  return *lock;
}
std::vector<std::shared_ptr<Server>>*& exit_list() {
  static std::vector<std::shared_ptr<Server>>* list = nullptr;
  return list;
}

// Takes the whole list under the lock but stops the servers after releasing it, since stop() waits
// for a thread to end.
void stop_all_at_exit() {
  std::vector<std::shared_ptr<Server>> servers;
  {
    std::lock_guard<std::mutex> guard(exit_lock());
    if (exit_list()) servers.swap(*exit_list());
  }
  for (auto& server : servers) server->stop();
  // The servers themselves are left alone: the process is ending.
  for (auto& server : servers) new std::shared_ptr<Server>(std::move(server));
}

// The exit handler is registered once, with the first server. The list owns a share of each
// server, so a started one is not destroyed when its callers let go of it.
void stop_at_exit(std::shared_ptr<Server> server) {
  std::lock_guard<std::mutex> guard(exit_lock());
  if (!exit_list()) {
    exit_list() = new std::vector<std::shared_ptr<Server>>;
    std::atexit(&stop_all_at_exit);
  }
  exit_list()->push_back(std::move(server));
}

}  // namespace

void Server::Impl::accept_next() {
  acceptor.async_accept(
      [this](const error_code& error, tcp::socket socket) { on_accept(error, std::move(socket)); });
}

void Server::Impl::on_accept(const error_code& error, tcp::socket socket) {
  // close_all() closes the acceptor, which aborts the waiting accept. The second test covers an
  // accept that had already succeeded when the acceptor was closed.
  if (error == net::error::operation_aborted || !acceptor.is_open()) return;
  if (error) {
    retry.expires_after(kAcceptRetry);
    retry.async_wait([this](const error_code& wait_error) {
      if (!wait_error) accept_next();
    });
    return;
  }
  // The limit counts sessions from the moment they connect, including those still in their
  // handshake, whereas client_count() counts only after the handshake.
  if (sessions.size() >= limits.max_clients) {
    error_code ignored;
    socket.close(ignored);
  } else {
    auto session = Session::create(std::move(socket), *this);
    sessions.insert(session);
    session->run();
  }
  accept_next();
}

void Server::Impl::close_all() {
  error_code ignored;
  acceptor.close(ignored);
  retry.cancel();
  // The loop runs over a copy, so a session may leave the set while it is being dropped.
  std::vector<std::shared_ptr<Session>> open(sessions.begin(), sessions.end());
  for (auto& session : open) session->drop();
}

bool is_loopback_origin(std::string_view origin) {
  const auto scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
  std::string_view rest = origin.substr(scheme_end + 3);
  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
  } else {
    const auto colon = rest.find(':');
    host = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
  }
  // What follows the host is nothing or a port.
  if (!rest.empty()) {
    // The size includes the colon, so a port has one to five digits.
    if (rest.front() != ':' || rest.size() == 1 || rest.size() > 6) return false;
    if (!std::all_of(rest.begin() + 1, rest.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      return false;
    }
  }
  // The length is compared first because std::equal reads as many characters of the literal as the
  // host has.
  if (host.size() == 9 &&
      std::equal(host.begin(), host.end(), "localhost", [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
      })) {
    return true;
  }
  error_code error;
  const auto address = net::ip::make_address(std::string(host), error);
  return !error && address.is_loopback();
}

std::shared_ptr<Server> Server::create(const std::string& host, std::uint16_t port, Limits limits) {
  error_code error;
  net::ip::address address = net::ip::make_address(host, error);
  if (error || !address.is_loopback()) {
    throw std::invalid_argument("the page refresher listens on a loopback address only, not " +
                                host);
  }
  auto impl = std::make_unique<Impl>(host, limits);
  tcp::endpoint endpoint(address, port);
  impl->acceptor.open(endpoint.protocol(), error);
  if (error) throw_system_error(error, "cannot open a socket");
  impl->acceptor.set_option(net::socket_base::reuse_address(true), error);
  if (error) throw_system_error(error, "cannot set up the socket");
  impl->acceptor.bind(endpoint, error);
  if (error) throw_system_error(error, "cannot bind " + host + ":" + std::to_string(port));
  impl->acceptor.listen(net::socket_base::max_listen_connections, error);
  if (error) throw_system_error(error, "cannot listen on " + host + ":" + std::to_string(port));
  // Read back from the socket because a requested port of 0 lets the system choose one.
  impl->port = impl->acceptor.local_endpoint().port();
  return std::shared_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

void Server::start() {
  {
    std::lock_guard<std::mutex> guard(impl_->state_lock);
    if (impl_->thread.joinable() || impl_->stopped) return;
    // Queued before the thread begins, because io.run() returns as soon as it has no work.
    impl_->accept_next();
    impl_->owner = getpid();
    // The thread takes no signal: they are the interpreter's, on its main thread.
    sigset_t all, previous;
    sigfillset(&all);
    // A new thread inherits its creator's signal mask, so all signals are blocked around its
    // creation and the caller's mask is put back afterwards.
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    impl_->thread = std::thread([impl = impl_.get()] {
      while (true) {
        try {
          impl->io.run();
          return;
        } catch (...) {
          // A handler never throws; should one do so, the server goes on serving.
        }
      }
    });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  // Outside the state lock: the exit handler takes the exit list's lock, then each state lock.
  stop_at_exit(shared_from_this());
}

void Server::broadcast(const std::string& text) {
  if (impl_->stopped) return;
  // All sessions share this one immutable string, which lives until the last send lets go of it.
  auto message = std::make_shared<const std::string>(text);
  net::post(impl_->io, [impl = impl_.get(), message] {
    std::vector<std::shared_ptr<Session>> open(impl->sessions.begin(), impl->sessions.end());
    for (auto& session : open) session->send(message);
  });
}

void Server::stop() {
  std::lock_guard<std::mutex> guard(impl_->state_lock);
  // The exchange lets only the first call go on; later ones, such as the destructor's, return
  // here.
  if (impl_->stopped.exchange(true)) return;
  // A fork copies only the calling thread, so the child has no server thread to join.
  if (impl_->thread.joinable() && impl_->owner != getpid()) return;  // in a forked child
  if (impl_->thread.joinable()) {
    net::post(impl_->io, [impl = impl_.get()] {
      impl->close_all();
      impl->io.stop();
    });
    impl_->thread.join();
  } else {
    // The thread was never started, so no handler can be running and the sockets are closed
    // directly.
    impl_->close_all();
  }
}

const std::string& Server::host() const { return impl_->host; }
std::uint16_t Server::port() const { return impl_->port; }
std::size_t Server::client_count() const { return impl_->clients; }

}  // namespace vessik::integrations::websocket
