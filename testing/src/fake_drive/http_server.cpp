#include "http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace darsk::testing::detail {
namespace {

constexpr std::size_t kMaxHeadBytes = 1 << 20;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 416: return "Range Not Satisfiable";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

bool send_all(int fd, std::string_view data, int flags = 0) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | flags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads from the socket until `buf` holds at least `size` bytes; false at end of stream.
bool fill(int fd, std::string& buf, std::size_t size) {
  char chunk[64 * 1024];
  while (buf.size() < size) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until `buf` contains `needle` after `from`; returns its position or npos at end of stream.
std::size_t fill_until(int fd, std::string& buf, std::string_view needle, std::size_t from) {
  while (true) {
    std::size_t pos = buf.find(needle, from);
    if (pos != std::string::npos) return pos;
    if (buf.size() > kMaxHeadBytes + from) return std::string::npos;
    if (!fill(fd, buf, buf.size() + 1)) return std::string::npos;
  }
}

std::optional<std::size_t> parse_size(std::string_view text, int base) {
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Reads one request from `buf` (and the socket). Sends "100 Continue" when the client waits for
// it. Returns none at end of stream or on a request it cannot parse; sets `too_large` (and returns
// none) when its body would pass `max_body`.
std::optional<RecordedRequest> read_request(int fd, std::string& buf, std::size_t max_body,
                                            bool& too_large) {
  std::size_t head_end = fill_until(fd, buf, "\r\n\r\n", 0);
  if (head_end == std::string::npos) return std::nullopt;
  std::string head = buf.substr(0, head_end);
  buf.erase(0, head_end + 4);

  RecordedRequest req;
  std::size_t line_end = head.find("\r\n");
  std::string_view line = std::string_view(head).substr(0, line_end);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? "" : req.target.substr(q + 1);

  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string_view h = std::string_view(head).substr(pos, end - pos);
    std::size_t colon = h.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    req.headers.emplace_back(std::string(h.substr(0, colon)),
                             std::string(trim(h.substr(colon + 1))));
    pos = end + 2;
  }

  auto expect = req.header("Expect");
  auto content_length = req.header("Content-Length");
  auto transfer_encoding = req.header("Transfer-Encoding");
  bool chunked = transfer_encoding && iequals(*transfer_encoding, "chunked");
  if (max_body != 0 && content_length && !chunked) {
    auto size = parse_size(*content_length, 10);
    if (size && *size > max_body) {
      too_large = true;
      return std::nullopt;
    }
  }
  if (expect && iequals(*expect, "100-continue") && (chunked || content_length)) {
    if (!send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
  }

  if (chunked) {
    while (true) {
      std::size_t size_end = fill_until(fd, buf, "\r\n", 0);
      if (size_end == std::string::npos) return std::nullopt;
      std::string_view size_text = std::string_view(buf).substr(0, size_end);
      size_text = size_text.substr(0, size_text.find(';'));
      auto size = parse_size(trim(size_text), 16);
      if (!size) return std::nullopt;
      buf.erase(0, size_end + 2);
      if (*size == 0) {
        std::size_t trailer_end = fill_until(fd, buf, "\r\n", 0);
        while (trailer_end != 0 && trailer_end != std::string::npos) {
          buf.erase(0, trailer_end + 2);
          trailer_end = fill_until(fd, buf, "\r\n", 0);
        }
        if (trailer_end == std::string::npos) return std::nullopt;
        buf.erase(0, 2);
        break;
      }
      if (max_body != 0 && req.body.size() + *size > max_body) {
        too_large = true;
        return std::nullopt;
      }
      if (!fill(fd, buf, *size + 2)) return std::nullopt;
      req.body.append(buf, 0, *size);
      buf.erase(0, *size + 2);
    }
  } else if (content_length) {
    auto size = parse_size(*content_length, 10);
    if (!size) return std::nullopt;
    if (!fill(fd, buf, *size)) return std::nullopt;
    req.body = buf.substr(0, *size);
    buf.erase(0, *size);
  }
  return req;
}

std::string answer_head(const ScriptedAnswer& answer) {
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                     reason_phrase(answer.status) + "\r\n";
  bool has_length = false;
  for (const auto& [name, value] : answer.headers) {
    if (iequals(name, "Content-Length")) has_length = true;
    head += name + ": " + value + "\r\n";
  }
  bool bodiless = answer.status < 200 || answer.status == 204 || answer.status == 304;
  const std::uint64_t length = answer.stream ? answer.stream->size : answer.body.size();
  if (!has_length && !bodiless) head += "Content-Length: " + std::to_string(length) + "\r\n";
  head += "\r\n";
  return head;
}

// Sends the first `limit` bytes of a streamed body, a bounded piece at a time; false when the
// connection or the read failed (the body is then cut short).
bool send_stream(int fd, const ScriptedAnswer::Stream& stream, std::uint64_t limit) {
  constexpr std::size_t kPiece = 256 * 1024;
  std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, limit)));
  std::uint64_t sent = 0;
  while (sent < limit) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), limit - sent));
    std::size_t got = 0;
    try {
      got = stream.read(sent, std::span<char>(piece.data(), want));
    } catch (const std::exception&) {
      return false;
    }
    if (got == 0 || got > want) return false;
    if (!send_all(fd, std::string_view(piece.data(), got))) return false;
    sent += got;
  }
  return true;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

HttpServer::HttpServer(Options options) : max_body_(options.max_body) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fake drive: socket() failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(options.port);
  // A restarted service takes its port back at once, not after TIME_WAIT (the connections it
  // accepted inherit this, which is what the next start needs).
  int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " +
                             std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
}

void HttpServer::start(Handler handler) {
  handler_ = std::move(handler);
  accept_thread_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  ::close(listen_fd_);
  {
    std::lock_guard lock(mutex_);
    for (auto& c : connections_) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  stop_cv_.notify_all();
  // No new connection can appear now; the list is only read below.
  for (auto& c : connections_) c.thread.join();
}

void HttpServer::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // A long-running server sees many connections: those that ended are joined here, not only at
    // the end. Their threads have left the lock for good.
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (it->done) {
        it->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    ++accepted_;
    // An answer is one write, but a client's next request must not wait for the acknowledgement
    // of the last segment of the previous one.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Connection& c = connections_.emplace_back();
    c.fd = fd;
    c.thread = std::thread([this, fd, conn = &c] {
      serve(fd);
      std::lock_guard inner(mutex_);
      ::close(fd);
      conn->fd = -1;
      conn->done = true;
    });
  }
}

void HttpServer::wait_for_stop() {
  std::unique_lock lock(mutex_);
  stop_cv_.wait(lock, [this] { return stopping_.load(); });
}

void HttpServer::serve(int fd) {
  std::string buf;
  while (!stopping_) {
    bool too_large = false;
    auto req = read_request(fd, buf, max_body_, too_large);
    if (too_large) {
      const ScriptedAnswer answer{.status = 413,
                                  .headers = {{"Content-Type", "text/plain; charset=utf-8"},
                                              {"Connection", "close"}},
                                  .body = "request body too large"};
      send_all(fd, answer_head(answer) + answer.body);
      return;
    }
    if (!req) return;
    auto connection = req->header("Connection");
    bool keep_alive = !(connection && iequals(*connection, "close"));

    ScriptedAnswer answer;
    try {
      answer = handler_(std::move(*req));
    } catch (const std::exception& e) {
      // A fault of the fake must not end the whole test program.
      answer = {.status = 500, .body = std::string("fake drive: ") + e.what()};
    }
    switch (answer.fault) {
      case ScriptedAnswer::Fault::CloseWithoutAnswer:
        return;
      case ScriptedAnswer::Fault::Stall:
        wait_for_stop();
        return;
      case ScriptedAnswer::Fault::TruncateBody: {
        if (answer.stream) {
          if (send_all(fd, answer_head(answer), MSG_MORE)) {
            send_stream(fd, *answer.stream, std::min<std::uint64_t>(answer.truncate_at,
                                                                    answer.stream->size));
          }
          return;
        }
        std::size_t n = std::min(answer.truncate_at, answer.body.size());
        send_all(fd, answer_head(answer) + answer.body.substr(0, n));
        return;
      }
      case ScriptedAnswer::Fault::None: {
        // The head waits for the body (MSG_MORE) to leave in the same segments, without a copy
        // of a large body.
        const bool has_body = answer.stream ? answer.stream->size > 0 : !answer.body.empty();
        if (!send_all(fd, answer_head(answer), has_body ? MSG_MORE : 0)) return;
        // A streamed body cut short leaves the client a body shorter than announced, never
        // another request's bytes.
        if (answer.stream ? !send_stream(fd, *answer.stream, answer.stream->size)
                          : !send_all(fd, answer.body)) {
          return;
        }
        break;
      }
    }
    if (!keep_alive) return;
  }
}

}  // namespace darsk::testing::detail
