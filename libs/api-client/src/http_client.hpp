// The one HTTP client of an ApiClient: a libcurl multi handle (one connection cache shared by all
// requests, HTTP/2 over TLS where offered) driven by a thread of its own, awaitable from Asio
// coroutines. Each completion is posted to the awaiting coroutine's executor.
//
// A request is abandoned when its awaiting operation is cancelled through Asio's per-operation
// cancellation: its transfer is removed from the multi handle and the await completes with a
// transport error. Destroying the client fails the transfers still in flight the same way.
//
// Requests carry TCP keep-alive, and a transfer that moves no byte for the stall time-out fails.
// Nothing is logged: no verbose output, no header or body is ever printed.
//
// Proxies come from curl's environment variables (https_proxy and the like) unless the options
// name one. Only the service's own header block is ever read as the reply: a proxy's answer to
// CONNECT is not, and a transfer that fails before the service answered (a refused or failed
// tunnel among them) is a TransportError with curl's reason.
//
// Thread safety: send may be called from any thread, any number of times at once.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "darsk/api/body_chain.hpp"
#include "http_message.hpp"

namespace darsk::api::detail {

struct HttpRequest {
  Method method = Method::Get;
  std::string url;
  std::vector<Header> headers;  // values already checked
  std::optional<Bytes> body;
  std::function<bool(int, const std::vector<Header>&)> accept_headers;
  // Set: the body of a 2xx answer goes into this chain instead of into Reply::body. While the
  // chain is full the transfer is paused (this transfer alone; the client's thread goes on with
  // the others), and resumed once its writer has taken a block. A chain stopped by its writer
  // ends the transfer; the reply then carries kDecodeBodyText as its body_error. When the request
  // completes, the chain has been ended (a whole 2xx body) or stopped (anything else). Other
  // answers' bodies are still held, for their error texts.
  std::shared_ptr<BodyChain> body_chain;
};

struct TransportError {
  std::string message;
};

using HttpOutcome = std::expected<Reply, TransportError>;

struct HttpClientOptions {
  std::chrono::seconds stall_timeout{60};
  std::string proxy;          // "": curl's choice from the environment
  bool proxy_tunnel = false;  // CONNECT through the proxy also for plain-HTTP URLs
  long stall_floor = 1024;    // bytes a second, below which for stall_timeout a transfer stalls
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  boost::asio::awaitable<HttpOutcome> send(HttpRequest request);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// True when curl can parse `url`.
bool is_parsable_url(const std::string& url);

}  // namespace darsk::api::detail
