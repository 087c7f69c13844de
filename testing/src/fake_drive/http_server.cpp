// The server's threads: one Asio I/O thread owns the listening socket and every connection (all
// their state is touched there only); a pool runs the handler and reads streamed bodies, and hands
// each result back to the I/O thread with a post. So a connection costs no thread while it waits,
// and a slow client costs none while its answer leaves.
#include "http_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace darsk::testing::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::uint32_t kMaxHeadBytes = 1 << 20;
// An answer leaves, and a streamed body is read, a bounded piece at a time.
constexpr std::size_t kPiece = 256 * 1024;
// After an error answer the rest of the request is read and dropped for a while, so that closing
// does not reset the connection before the client has read the answer.
constexpr std::size_t kMaxDrainBytes = 1 << 20;
constexpr std::chrono::seconds kDrainTime{2};
// Out of descriptors with no idle connection to close: accepting is tried again after this.
constexpr std::chrono::milliseconds kAcceptRetry{100};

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
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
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

// Threads for the handler: a fixed number started at once, or (0) one more whenever every one is
// busy. A thread that cannot start leaves the work to those that run; with none, it is refused.
class HandlerPool {
 public:
  explicit HandlerPool(std::size_t fixed) : fixed_(fixed) {}
  ~HandlerPool() { stop(); }

  void start() {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < fixed_; ++i) threads_.emplace_back([this] { run(); });
  }

  // False when no thread can run `job` (stopping, or none could start).
  bool submit(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
    if (fixed_ == 0 && jobs_.size() > idle_) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (const std::system_error&) {
        if (threads_.empty()) {
          jobs_.pop_back();
          return false;
        }
      }
    }
    wake_.notify_one();
    return true;
  }

  // Waits for the running jobs; no job starts after this.
  void stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& t : threads) t.join();
  }

  // The jobs that never ran, with what they hold; once nothing else runs.
  void drop_queued() {
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(jobs_);
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (stopping_) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what it holds goes before the next wait
      lock.lock();
    }
  }

  const std::size_t fixed_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

struct ServerConnection;

struct HttpServer::Impl {
  explicit Impl(Options o) : options(o), pool(o.handler_threads) {}

  void accept_next();
  void accept_ready();
  bool close_longest_waiting();
  std::size_t open_connections();
  void close_all();

  const Options options;
  Handler handler;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> accepted{0};
  std::uint16_t port = 0;
  HandlerPool pool;

  // Below: the I/O thread's, and destroyed in this order after it ended.
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_retry{io};
  std::list<std::weak_ptr<ServerConnection>> connections;
  std::thread io_thread;
};

namespace {

std::string_view sv(beast::string_view text) { return {text.data(), text.size()}; }

bool is_parse_error(const beast::error_code& ec) {
  return ec.category() == beast::http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

// One connection; every member function runs on the I/O thread.
struct ServerConnection : std::enable_shared_from_this<ServerConnection> {
  ServerConnection(HttpServer::Impl& s, tcp::socket socket) : server(s), stream(std::move(socket)) {}

  void arm() {
    if (server.options.idle_timeout.count() > 0) stream.expires_after(server.options.idle_timeout);
  }

  void read_next() {
    if (closed) return;
    parser.emplace();
    parser->header_limit(kMaxHeadBytes);
    if (server.options.max_body != 0) {
      parser->body_limit(server.options.max_body);
    } else {
      parser->body_limit(boost::none);
    }
    waiting = true;
    waiting_since = std::chrono::steady_clock::now();
    // The whole head within one timeout, however slowly its bytes come.
    arm();
    http::async_read_header(stream, buffer, *parser,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->on_head(ec);
                            });
  }

  void on_head(beast::error_code ec) {
    waiting = false;
    if (ec) return read_failed(ec);
    const auto& message = parser->get();
    auto expect = message.find(http::field::expect);
    if (expect != message.end() && iequals(sv(expect->value()), "100-continue") &&
        (parser->chunked() || parser->content_length())) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      arm();
      asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code ec2, std::size_t) {
                          if (ec2) return self->close();
                          self->read_body();
                        });
      return;
    }
    read_body();
  }

  // The body a read at a time, each within one timeout.
  void read_body() {
    if (closed) return;
    if (parser->is_done()) return dispatch();
    arm();
    http::async_read_some(stream, buffer, *parser,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) return self->read_failed(ec);
                            self->read_body();
                          });
  }

  void read_failed(beast::error_code ec) {
    if (ec == http::error::body_limit) return refuse(413, "request body too large");
    if (ec == http::error::header_limit) return refuse(431, "request head too large");
    if (is_parse_error(ec)) return refuse(400, "malformed request");
    close();  // end of stream, a timeout, a reset, or the server stopping
  }

  void dispatch() {
    auto message = parser->release();
    parser.reset();
    keep_alive = message.keep_alive();
    RecordedRequest req;
    req.method = std::string(sv(message.method_string()));
    req.target = std::string(sv(message.target()));
    std::size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    for (const auto& field : message) {
      req.headers.emplace_back(std::string(sv(field.name_string())), std::string(sv(field.value())));
    }
    req.body = std::move(message.body());
    auto self = shared_from_this();
    const bool queued = server.pool.submit([self, req = std::move(req)]() mutable {
      ScriptedAnswer answer;
      try {
        answer = self->server.handler(std::move(req));
      } catch (const std::exception& e) {
        // A fault of the handler must not end the whole program.
        answer = {.status = 500, .body = std::string("fake drive: ") + e.what()};
      }
      asio::post(self->server.io, [self, answer = std::move(answer)]() mutable {
        self->on_answer(std::move(answer));
      });
    });
    if (!queued) {
      if (server.stopping) return close();
      refuse(503, "the server cannot take this request now");
    }
  }

  void on_answer(ScriptedAnswer a) {
    if (closed || server.stopping) return close();
    answer = std::move(a);
    switch (answer.fault) {
      case ScriptedAnswer::Fault::CloseWithoutAnswer:
        return close();
      case ScriptedAnswer::Fault::Stall:
        // Nothing more is read or sent; the connection stays open (held by this pointer, which
        // the server's end breaks) until the server stops.
        stalled = shared_from_this();
        return;
      case ScriptedAnswer::Fault::TruncateBody:
        close_after = true;
        limit = std::min<std::uint64_t>(answer.truncate_at, body_size());
        break;
      case ScriptedAnswer::Fault::None:
        close_after = !keep_alive;
        limit = body_size();
        break;
    }
    head = answer_head(answer);
    head_sent = false;
    sent = 0;
    send_more();
  }

  std::uint64_t body_size() const {
    return answer.stream ? answer.stream->size : answer.body.size();
  }

  void send_more() {
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, limit - sent));
    if (!answer.stream || piece == 0) {
      return write(std::string_view(answer.body).substr(static_cast<std::size_t>(sent), piece));
    }
    // Read on the pool: it may wait on the disk.
    auto self = shared_from_this();
    const bool queued = server.pool.submit(
        [self, stream_body = *answer.stream, offset = sent, piece]() {
          std::vector<char> bytes(piece);
          std::size_t got = 0;
          try {
            got = stream_body.read(offset, std::span<char>(bytes.data(), piece));
          } catch (const std::exception&) {
            got = 0;
          }
          if (got > piece) got = 0;
          bytes.resize(got);
          asio::post(self->server.io, [self, bytes = std::move(bytes)]() mutable {
            self->on_piece(std::move(bytes));
          });
        });
    if (!queued) on_piece({});
  }

  void on_piece(std::vector<char> bytes) {
    if (closed) return;
    if (bytes.empty()) {
      // A body cut short leaves the client a body shorter than announced, never another
      // request's bytes.
      limit = sent;
      close_after = true;
      if (head_sent) return close();
    }
    piece_bytes = std::move(bytes);
    write(std::string_view(piece_bytes.data(), piece_bytes.size()));
  }

  // The head (until sent once) and `body_part`, then on to the next piece or request.
  void write(std::string_view body_part) {
    if (closed) return;
    std::array<asio::const_buffer, 2> buffers{
        asio::buffer(head_sent ? std::string_view() : std::string_view(head)),
        asio::buffer(body_part.data(), body_part.size())};
    arm();
    asio::async_write(stream, buffers,
                      [self = shared_from_this(), n = body_part.size()](beast::error_code ec,
                                                                        std::size_t) {
                        if (ec) return self->close();
                        self->head_sent = true;
                        self->sent += n;
                        self->written();
                      });
  }

  void written() {
    if (sent < limit) return send_more();
    answer = {};
    piece_bytes = {};
    if (close_after) return close();
    read_next();
  }

  // An answer of the server's own, then the connection ends.
  void refuse(int status, std::string text) {
    answer = {.status = status,
              .headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Connection", "close"}},
              .body = std::move(text)};
    head = answer_head(answer) + answer.body;
    arm();
    asio::async_write(stream, asio::buffer(head),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->close();
                        self->drain();
                      });
  }

  // Reads and drops what the client still sends, for a bounded time and amount, after its
  // side was told the connection ends.
  void drain() {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(kDrainTime);
    drain_more();
  }

  void drain_more() {
    buffer.clear();
    stream.async_read_some(buffer.prepare(64 * 1024),
                           [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                             self->drained += n;
                             if (ec || self->drained >= kMaxDrainBytes) return self->close();
                             self->drain_more();
                           });
  }

  void close() {
    if (closed) return;
    closed = true;
    waiting = false;
    stream.close();
    stalled.reset();  // may be the last owner: nothing follows
  }

  HttpServer::Impl& server;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  bool waiting = false;  // for the head of its next request
  std::chrono::steady_clock::time_point waiting_since;
  bool closed = false;
  bool keep_alive = true;
  std::shared_ptr<ServerConnection> stalled;

  // The answer being sent: `limit` body bytes of it, `sent` of them gone.
  ScriptedAnswer answer;
  std::string head;
  bool head_sent = false;
  std::uint64_t limit = 0;
  std::uint64_t sent = 0;
  bool close_after = false;
  std::vector<char> piece_bytes;
  std::size_t drained = 0;
};

void HttpServer::Impl::accept_next() {
  acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
    if (ec || stopping) return;
    accept_ready();
  });
}

// Accepts what the backlog holds. No error ends accepting: out of descriptors, the connection
// waiting longest for a request is closed for room, or accepting is tried again shortly.
void HttpServer::Impl::accept_ready() {
  while (!stopping) {
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int error = errno;
      if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) break;
      if ((error == EMFILE || error == ENFILE) && close_longest_waiting()) continue;
      accept_retry.expires_after(kAcceptRetry);
      accept_retry.async_wait([this](beast::error_code ec) {
        if (!ec && !stopping) accept_ready();
      });
      return;
    }
    ++accepted;
    // An answer's last segment must not wait for the acknowledgement of the one before.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    tcp::socket socket(io);
    beast::error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    auto connection = std::make_shared<ServerConnection>(*this, std::move(socket));
    const std::size_t open = open_connections();
    const bool full = options.max_connections != 0 && open >= options.max_connections &&
                      !close_longest_waiting();
    connections.push_back(connection);
    if (full) {
      connection->refuse(503, "too many connections");
    } else {
      connection->read_next();
    }
  }
  accept_next();
}

// Also forgets the connections that ended.
std::size_t HttpServer::Impl::open_connections() {
  std::size_t open = 0;
  for (auto it = connections.begin(); it != connections.end();) {
    auto c = it->lock();
    if (!c || c->closed) {
      it = connections.erase(it);
    } else {
      ++open;
      ++it;
    }
  }
  return open;
}

bool HttpServer::Impl::close_longest_waiting() {
  std::shared_ptr<ServerConnection> oldest;
  for (const auto& weak : connections) {
    auto c = weak.lock();
    if (c && !c->closed && c->waiting && (!oldest || c->waiting_since < oldest->waiting_since)) {
      oldest = std::move(c);
    }
  }
  if (!oldest) return false;
  oldest->close();
  return true;
}

void HttpServer::Impl::close_all() {
  beast::error_code ignored;
  acceptor.close(ignored);
  accept_retry.cancel();
  for (const auto& weak : connections) {
    if (auto c = weak.lock()) c->close();
  }
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

HttpServer::HttpServer(Options options) : impl_(std::make_unique<Impl>(options)) {
  // The socket is made here, not by Asio, so that it and every connection accepted from it are
  // closed on exec: a child the test program starts must not keep them open.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::runtime_error(std::string("cannot open a socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(options.port);
  // A restarted service takes its port back at once, not after TIME_WAIT (the connections it
  // accepted inherit this, which is what the next start needs).
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " +
                             std::strerror(error));
  }
  impl_->port = ntohs(addr.sin_port);
  beast::error_code ec;
  impl_->acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1: " + ec.message());
  }
}

void HttpServer::start(Handler handler) {
  impl_->handler = std::move(handler);
  try {
    impl_->pool.start();
    impl_->work.emplace(impl_->io.get_executor());
    impl_->accept_next();
    impl_->io_thread = std::thread([impl = impl_.get()] { impl->io.run(); });
  } catch (const std::system_error& e) {
    impl_->stopping = true;
    impl_->pool.stop();
    throw std::runtime_error(std::string("cannot start the server's threads: ") + e.what());
  }
}

HttpServer::~HttpServer() {
  Impl& impl = *impl_;
  impl.stopping = true;
  if (impl.io_thread.joinable()) {
    // Clients see their connections end now, also while running handlers finish.
    asio::post(impl.io, [&impl] { impl.close_all(); });
    impl.pool.stop();  // no handler runs after this
    impl.work.reset();
    impl.io.stop();
    impl.io_thread.join();
  }
  impl.pool.stop();
  impl.pool.drop_queued();
  // What the I/O thread left (stalled connections hold themselves) goes with the io_context.
  for (const auto& weak : impl.connections) {
    if (auto c = weak.lock()) c->close();
  }
  beast::error_code ignored;
  impl.acceptor.close(ignored);
}

std::uint16_t HttpServer::port() const { return impl_->port; }

std::size_t HttpServer::connections_accepted() const { return impl_->accepted.load(); }

}  // namespace darsk::testing::detail
