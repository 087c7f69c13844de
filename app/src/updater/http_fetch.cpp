/*
 * Performs one blocking HTTP GET through libcurl and follows redirects by hand, so every hop is
 * checked by is_update_address before it is fetched. http_get initializes libcurl once and then
 * loops. In each pass, get_once builds a new easy handle with automatic redirects off. It collects
 * the body through on_body into a Sink capped at max_bytes. It returns either the body of a 2xx
 * answer or, through its location out-parameter, the absolute target of a redirect. http_get
 * follows at most kMaxRedirects such targets.
 */
#include "updater/http_fetch.hpp"

#include <memory>
#include <optional>

#include <curl/curl.h>
#include <fmt/format.h>

namespace darsk::app::detail {
namespace {

// Limits only the connection phase; a transfer that has started is bounded by the stall rule below
// instead.
constexpr long kConnectTimeoutSeconds = 30;
// A transfer slower than one byte a second for this long counts as lost.
constexpr long kStallSeconds = 60;
// With redirects counted from 0, five redirects are followed and a sixth Location answer is
// refused.
constexpr long kMaxRedirects = 5;

// curl_global_init must run before any easy handle exists. The function-local static runs it once,
// and C++ makes that initialization thread-safe.
void init_curl_once() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// Body collected by on_body. too_large records that the cap, rather than the network, stopped the
// transfer, so get_once can report the size limit.
struct Sink {
  std::string body;
  std::size_t max_bytes;
  bool too_large = false;
};

// libcurl write callback: returning fewer bytes than it was given makes curl_easy_perform fail.
// Example: with max_bytes 100, 60 bytes held and a 50-byte chunk, 110 exceeds the cap, so nothing
// is appended and the transfer stops.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->body.size() + n > sink->max_bytes) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, n);
  return n;
}

struct EasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One request without following redirects; `location` gets a redirect's absolute target.
UpdateResult<std::string> get_once(const std::string& url, std::string_view accept,
                                   std::size_t max_bytes, bool allow_loopback_http,
                                   std::optional<std::string>& location) {
  // Cleared first, so only a redirect answered by this request sets it.
  location.reset();
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return std::unexpected(UpdateError{UpdateErrorKind::Network, "curl_easy_init failed"});
  const std::string accept_header = fmt::format("Accept: {}", accept);
  // curl uses the list during curl_easy_perform without copying it. The unique_ptr keeps it alive
  // until then and frees it on every return path.
  std::unique_ptr<curl_slist, ListFree> headers(curl_slist_append(nullptr, accept_header.c_str()));
  if (!headers) return std::unexpected(UpdateError{UpdateErrorKind::Network, "out of memory"});

  Sink sink{.body = {}, .max_bytes = max_bytes};
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // Limits the schemes curl will speak at all. Plain http is possible only when loopback http is
  // allowed, matching the rule of is_update_address.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, allow_loopback_http ? "http,https" : "https");
  // Redirects are not followed inside curl, so each target goes back through http_get's address
  // check.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
  // Keeps curl from using signals for its timeouts, which matters when requests run on pool
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // Together with the next option: fewer than 1 byte per second for kStallSeconds aborts the
  // transfer.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);

  const CURLcode code = curl_easy_perform(e);
  // Checked before code, because the abort from on_body also makes curl_easy_perform fail; this
  // way the error names the size limit instead of curl's write error.
  if (sink.too_large) {
    return std::unexpected(
        UpdateError{UpdateErrorKind::Network, fmt::format("the answer exceeds {} bytes", max_bytes)});
  }
  if (code != CURLE_OK) {
    return std::unexpected(UpdateError{
        UpdateErrorKind::Network, error_text[0] != '\0' ? error_text : curl_easy_strerror(code)});
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  char* redirect = nullptr;
  // A 3xx whose target curl can resolve yields an empty body plus the target. A 3xx without one
  // falls through to the status check and becomes HttpStatus.
  if (status >= 300 && status <= 399 &&
      curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr) {
    location = std::string(redirect);
    return std::string();
  }
  // Example: a 404 answer gives HttpStatus with the text "HTTP 404".
  if (status < 200 || status > 299) {
    return std::unexpected(UpdateError{UpdateErrorKind::HttpStatus, fmt::format("HTTP {}", status)});
  }
  return std::move(sink.body);
}

}  // namespace

UpdateResult<std::string> http_get(const std::string& url, std::string_view accept,
                                   std::size_t max_bytes, bool allow_loopback_http) {
  init_curl_once();
  std::string target = url;
  for (long redirects = 0;; ++redirects) {
    // Applies to the first address as well as to every redirect target, so a redirect cannot lead
    // to plain http on a non-loopback host.
    if (!is_update_address(target, allow_loopback_http)) {
      return std::unexpected(UpdateError{UpdateErrorKind::Network,
                                         fmt::format("refused to fetch {}: not https", target)});
    }
    std::optional<std::string> location;
    auto body = get_once(target, accept, max_bytes, allow_loopback_http, location);
    // Returns the error, or the body when the answer was not a redirect.
    if (!body || !location) return body;
    if (redirects == kMaxRedirects) {
      return std::unexpected(UpdateError{UpdateErrorKind::Network, "too many redirects"});
    }
    target = std::move(*location);
  }
}

}  // namespace darsk::app::detail
