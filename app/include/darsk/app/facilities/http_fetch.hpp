// The page's HTTP fetch facility over libcurl. A page opens a request (http_fetch: the address is
// checked here, and a refused one is an error, never a request), sends it (http_fetch_send: the
// status and headers), reads its body (http_fetch_read_body) or cancels it (http_fetch_cancel).
//
// Scope: "http://localhost:*", "http://127.0.0.1:*" and "https://*", compared as parsed URLs.
// Redirects are followed here, each hop checked against the same scope; Authorization and Cookie
// headers the page set are dropped when a redirect leaves the first origin. Header names and
// values with CR, LF or NUL are refused (libcurl would send them as they are).
//
// Thread safety: every member may be called from any thread. send() blocks for the whole
// transfer: run it on the blocking pool. cancel() may come while send() runs and ends the
// transfer early.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "darsk/rt/thread_annotations.hpp"

namespace darsk::app::facilities {

// Bodies larger than this end the transfer with an error rather than fill the memory.
inline constexpr std::size_t kMaxFetchBodyBytes = 32 * 1024 * 1024;
inline constexpr int kMaxFetchRedirects = 10;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// True for an address the pages may fetch.
bool fetch_url_allowed(std::string_view url);

struct FetchRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;
};

// Checks what the page asked for: the address against the scope, the method and the headers
// (a JSON object of texts, or none) for what HTTP allows.
std::expected<FetchRequest, std::string> make_fetch_request(
    std::optional<std::string> method, std::string url,
    const std::optional<nlohmann::json>& headers, std::optional<std::string> body);

struct FetchResponse {
  long status = 0;
  std::string status_text;
  std::string url;  // the address that answered, after redirects
  HeaderList headers;
  std::string body;
};

class HttpFetch {
 public:
  // http_fetch: the id of the new request.
  std::uint64_t open(FetchRequest request);
  // http_fetch_send: performs the request; the body is kept for read_body.
  std::expected<FetchResponse, std::string> send(std::uint64_t id);
  // http_fetch_cancel: ends a running transfer and forgets the request; unknown ids are fine.
  void cancel(std::uint64_t id);
  // http_fetch_read_body: the body of a sent request, once; the request is forgotten after.
  std::expected<std::string, std::string> read_body(std::uint64_t id);

 private:
  struct Entry {
    FetchRequest request;
    std::atomic<bool> cancelled{false};
    bool sending = false;             // guarded by HttpFetch::mutex_
    std::optional<std::string> body;  // guarded by HttpFetch::mutex_
  };

  rt::Mutex mutex_;
  std::uint64_t next_id_ GUARDED_BY(mutex_) = 1;
  std::map<std::uint64_t, std::shared_ptr<Entry>> entries_ GUARDED_BY(mutex_);
};

// {"status", "statusText", "url", "headers": [[name, value]...], "rid"}
nlohmann::ordered_json fetch_response_json(const FetchResponse& response, std::uint64_t id);

}  // namespace darsk::app::facilities
