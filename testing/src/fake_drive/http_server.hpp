// A small HTTP/1.1 server on 127.0.0.1 for the fake drive. Hand-written on sockets rather than on a
// server library because the tests need what such libraries hide: the raw request-target, the
// headers in arrival order with their names as sent, and answers that break off mid-way.
//
// One accept thread, one thread per connection; connections are kept alive between requests.
// The handler is called on the connection's thread, for one request at a time per connection.
// Listening and serving are two steps, so that the owner knows the port (and has finished
// setting itself up) before its handler can run: a client that knows the port already, like one
// reconnecting to a restarted service, may connect the moment the socket listens.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>

#include "darsk/testing/fake_drive.hpp"

namespace darsk::testing::detail {

// ASCII case-insensitive equality, as header names compare.
bool iequals(std::string_view a, std::string_view b);

class HttpServer {
 public:
  using Handler = std::function<ScriptedAnswer(RecordedRequest)>;

  struct Options {
    std::uint16_t port = 0;  // 0: one chosen by the system
    // A request announcing a longer body is answered 413 and its connection closed; 0: no limit.
    std::size_t max_body = 0;
  };

  // Listening when the constructor returns (connections wait in the backlog until `start`);
  // throws std::runtime_error when it cannot listen.
  HttpServer() : HttpServer(Options{}) {}
  explicit HttpServer(Options options);
  ~HttpServer();                         // closes every connection, stalled ones included
  // Starts accepting connections and answering them with `handler`; called once.
  void start(Handler handler);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t connections_accepted() const { return accepted_.load(); }

 private:
  struct Connection {
    int fd = -1;
    bool done = false;  // its thread is about to end
    std::thread thread;
  };

  void accept_loop();
  void serve(int fd);
  // Blocks until the server stops; for `Stall`.
  void wait_for_stop();

  Handler handler_;
  std::size_t max_body_ = 0;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;
  std::condition_variable stop_cv_;
  std::list<Connection> connections_;
  std::thread accept_thread_;
};

}  // namespace darsk::testing::detail
