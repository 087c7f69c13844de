// A small HTTP proxy on 127.0.0.1 that understands CONNECT only, for the HTTP client's tests: it
// tunnels to the asked target, or refuses the way a real proxy does.
//
// The proxy runs on its own threads (one accept thread, one per connection). Every member
// function may be called from any thread. The destructor closes every connection and joins its
// threads.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace darsk::testing {

class ConnectProxy {
 public:
  enum class Mode {
    Tunnel,             // "200 Connection established", then relay bytes both ways
    Forbid,             // "403 Forbidden"
    RequireAuth,        // "407 Proxy Authentication Required"
    UnreachableTarget,  // the target cannot be reached: "502 Bad Gateway"
  };

  explicit ConnectProxy(Mode mode = Mode::Tunnel);  // listening when the constructor returns
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>"

  // The request-target of every CONNECT received so far ("host:port"), in arrival order.
  std::vector<std::string> connects() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace darsk::testing
