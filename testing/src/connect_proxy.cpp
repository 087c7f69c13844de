/*
 * Serves CONNECT requests on a loopback listener. An accept thread takes each client, registers
 * its socket in the shared State and starts a worker for it. The worker reads the request head,
 * records the target, and then either sends the mode's refusal or dials the target and relays
 * bytes both ways. Every socket a thread may block on is listed in State::open_fds, so the
 * destructor can shut them all down to wake those threads and then join them. Threads reach the
 * State through a raw pointer, which stays valid because the destructor joins every thread before
 * the object goes away.
 */
#include "darsk/testing/connect_proxy.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <fmt/format.h>

namespace darsk::testing {

// Shared by the owning object, the acceptor and every worker. `mutex` guards stopping, open_fds,
// connects and workers; mode, listener and port are set before the acceptor starts and are only
// read afterwards.
struct ConnectProxy::State {
  Mode mode = Mode::Tunnel;
  int listener = -1;
  int port = 0;
  mutable std::mutex mutex;
  bool stopping = false;
  std::vector<int> open_fds;  // every connection's sockets, shut down by the destructor
  std::vector<std::string> connects;
  std::thread acceptor;
  std::vector<std::thread> workers;

  // Registers `fd` to be shut down on stop; false (and `fd` closed) when stopping already.
  bool track(int fd) {
    std::lock_guard lock(mutex);
    // Checking `stopping` under the lock the destructor takes means each socket is either shut
    // down by the destructor or closed here, so no thread blocks on a socket the destructor
    // missed.
    if (stopping) {
      ::close(fd);
      return false;
    }
    open_fds.push_back(fd);
    return true;
  }

  // Unlists before closing, so a descriptor number the system reuses after the close is no longer
  // in the list the destructor shuts down.
  void release(int fd) {
    {
      std::lock_guard lock(mutex);
      std::erase(open_fds, fd);
    }
    ::close(fd);
  }
};

namespace {

// Loops because send may take only part of the buffer; MSG_NOSIGNAL turns a closed peer into a
// failed send instead of SIGPIPE.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The request head up to its blank line; "" when the client went away first.
std::string read_head(int fd) {
  std::string head;
  char buffer[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    // A head over 64 KiB is treated like a client that went away, which bounds memory.
    if (head.size() > 64 * 1024) return {};
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return {};
    head.append(buffer, static_cast<std::size_t>(n));
  }
  return head;
}

// Splits at the last colon, so "localhost:8443" gives host "localhost" and port "443"... resolves
// IPv4 only and connects to the first address found; -1 when there is no colon, resolution fails
// or the connection is refused.
int connect_to(const std::string& target) {
  const auto colon = target.rfind(':');
  if (colon == std::string::npos) return -1;
  const std::string host = target.substr(0, colon);
  const std::string port = target.substr(colon + 1);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  return fd;
}

// Copies bytes both ways until either side closes.
void relay(int a, int b) {
  // Polls with no timeout; the destructor's shutdown of both sockets makes recv return 0, which
  // ends the loop.
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buffer[16 * 1024];
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      // Zero bytes means one side closed, and the whole tunnel ends at once instead of
      // half-closing.
      if (n <= 0) return;
      if (!send_all(fds[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(n)))) return;
    }
  }
}

void serve(ConnectProxy::State& s, int client) {
  const std::string head = read_head(client);
  const auto line_end = head.find("\r\n");
  const std::string_view line = std::string_view(head).substr(0, line_end);
  // An empty head (client gone, or more than 64 KiB) lands here too and is answered with 405; a
  // client that has left simply does not receive it.
  if (!line.starts_with("CONNECT ")) {
    send_all(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  // Skips the 8 characters of "CONNECT "; the target runs to the next space, so "CONNECT
  // localhost:8443 HTTP/1.1" records "localhost:8443".
  const std::string_view rest = line.substr(8);
  const std::string target(rest.substr(0, rest.find(' ')));
  {
    // The target is recorded before the mode is consulted, so refused requests also appear in
    // connects().
    std::lock_guard lock(s.mutex);
    s.connects.push_back(target);
  }
  switch (s.mode) {
    case ConnectProxy::Mode::Forbid:
      send_all(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nforbidden");
      return;
    case ConnectProxy::Mode::RequireAuth:
      send_all(client,
               "HTTP/1.1 407 Proxy Authentication Required\r\n"
               "Proxy-Authenticate: Basic realm=\"proxy\"\r\nContent-Length: 0\r\n\r\n");
      return;
    case ConnectProxy::Mode::UnreachableTarget:
      send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    case ConnectProxy::Mode::Tunnel: break;
  }
  const int upstream = connect_to(target);
  if (upstream < 0) {
    send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  // If the proxy is already stopping, track closes upstream and the worker returns; the worker
  // lambda then releases the client socket.
  if (!s.track(upstream)) return;
  // Anything the client sent after its head already belongs to the tunnel.
  const std::string early = head.substr(head.find("\r\n\r\n") + 4);
  if (send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") &&
      send_all(upstream, early)) {
    relay(client, upstream);
  }
  s.release(upstream);
}

}  // namespace

ConnectProxy::ConnectProxy(Mode mode) : state_(std::make_shared<State>()) {
  state_->mode = mode;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("connect proxy: socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a port; getsockname reads the chosen port back into `address`.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("connect proxy: cannot listen on 127.0.0.1");
  }
  state_->listener = fd;
  state_->port = ntohs(address.sin_port);
  state_->acceptor = std::thread([s = state_.get()] {
    for (;;) {
      const int client = ::accept(s->listener, nullptr, nullptr);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listener was shut down
      }
      // If destruction has begun, track closes the client and accepting stops.
      if (!s->track(client)) return;
      std::lock_guard lock(s->mutex);
      s->workers.emplace_back([s, client] {
        serve(*s, client);
        s->release(client);
      });
    }
  });
}

ConnectProxy::~ConnectProxy() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    // Shutdown rather than close wakes each thread blocked in recv, poll or send. The descriptors
    // stay owned by their workers, which close them through release.
    for (const int fd : state_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(state_->listener, SHUT_RDWR);
  state_->acceptor.join();
  ::close(state_->listener);
  // No worker starts after the acceptor has ended.
  for (auto& worker : state_->workers) worker.join();
}

std::string ConnectProxy::url() const { return fmt::format("http://127.0.0.1:{}", state_->port); }

std::vector<std::string> ConnectProxy::connects() const {
  std::lock_guard lock(state_->mutex);
  return state_->connects;
}

}  // namespace darsk::testing
