// A small HTTP/1.1 server on 127.0.0.1 for the fake drive and the local drive service. Requests are
// read with Boost.Beast's parser on Asio; answers are written as the handler gave them, byte for
// byte, because the tests need what server libraries hide: the raw request-target, the headers in
// arrival order with their names as sent, and answers that break off mid-way.
//
// One thread does all the network work, for every connection; the handler runs on a pool of its
// own (it may block: on the disk, or on a test's held request), for one request at a time per
// connection. Connections are kept alive between requests. Listening and serving are two steps,
// so that the owner knows the port (and has finished setting itself up) before its handler can
// run: a client that knows the port already, like one reconnecting to a restarted service, may
// connect the moment the socket listens.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "darsk/testing/fake_drive.hpp"

namespace darsk::testing::detail {

// ASCII case-insensitive equality, as header names compare.
bool iequals(std::string_view a, std::string_view b);

class HttpServer {
 public:
  using Handler = std::function<ScriptedAnswer(RecordedRequest)>;

  struct Options {
    std::uint16_t port = 0;  // 0: one chosen by the system
    // A request announcing or sending a longer body is answered 413 and its connection closed;
    // 0: no limit.
    std::size_t max_body = 0;
    // How long a connection may take to send the head of its next request, and may stay silent
    // while it sends a body or takes an answer; then it is closed. 0: no limit.
    std::chrono::milliseconds idle_timeout{0};
    // Connections open at once; 0: no cap. At the cap, the connection that has waited longest for
    // its next request is closed to make room (or, when every one is busy, the new one is
    // answered 503).
    std::size_t max_connections = 0;
    // Threads that run the handler, started with the server; 0: one more whenever all are busy
    // (a test's held requests each keep one).
    std::size_t handler_threads = 0;
  };

  // Listening when the constructor returns (connections wait in the backlog until `start`);
  // throws std::runtime_error when it cannot listen.
  HttpServer() : HttpServer(Options{}) {}
  explicit HttpServer(Options options);
  ~HttpServer();  // closes every connection, stalled ones included, once running handlers return
  // Starts accepting connections and answering them with `handler`; called once. Throws
  // std::runtime_error when its threads cannot start.
  void start(Handler handler);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  std::size_t connections_accepted() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace darsk::testing::detail
