/*
 * Performs the page's HTTP requests with libcurl in steps. make_fetch_request validates the
 * method, headers, body and URL scope; HttpFetch::open stores the request under a new id; send
 * runs it; read_body hands over the body once. Each perform call is one hop with redirects turned
 * off. send follows redirects itself up to kMaxFetchRedirects, rechecking the scope, rewriting the
 * method for 303, and for 301 or 302 after a POST, and dropping credentials across origins.
 * Entries are shared_ptrs in entries_ under mutex_, so cancel can erase an entry and raise its
 * flag while a transfer on another thread still holds it.
 */
#include "darsk/app/facilities/http_fetch.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "darsk/app/origin.hpp"
#include "updater/base64.hpp"

namespace darsk::app::facilities {
namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kStallSeconds = 60;  // slower than a byte a second for this long: lost

// HTTP token characters are letters, digits and the listed symbols. The same rule checks both
// method names and header names.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, is_token_char);
}

bool has_line_break(std::string_view text) {
  // The length 3 is given explicitly so that NUL belongs to the set along with CR and LF.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Lower-cases ASCII only, which is enough for header names that have already passed is_token.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// curl_global_init runs once, on the first perform, through the thread-safe initialisation of a
// function-local static.
void init_curl_once() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// One per perform call, shared by the body, header and progress callbacks through their user
// pointer.
struct Transfer {
  const std::atomic<bool>* cancelled = nullptr;
  FetchResponse response;
  bool too_large = false;
};

// Returning fewer bytes than given makes libcurl abort with a write error. too_large lets perform
// report the size instead of that error.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->response.body.size() + n > kMaxFetchBodyBytes) {
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

// libcurl calls this once per header line, CRLF included, for each response it receives, including
// the blank line that ends a header block.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response begins (an interim 1xx, or the next hop): only the last one counts.
    t->response.headers.clear();
    t->response.status_text.clear();
    // "HTTP/1.1 404 Not Found" gives "Not Found". "HTTP/2 200" has no second space and leaves the
    // text empty.
    const auto first = line.find(' ');
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second != std::string_view::npos) t->response.status_text = line.substr(second + 1);
    return n;
  }
  const auto colon = line.find(':');
  // Lines without a name before a colon, such as the blank terminator, are skipped.
  if (colon == std::string_view::npos || colon == 0) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Names are lower-cased, and repeated names stay as separate entries in arrival order.
  t->response.headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* t = static_cast<const Transfer*>(user);
  // A nonzero return makes libcurl abort. perform checks cancelled again afterwards, so it reports
  // the cancel rather than libcurl's abort error.
  return t->cancelled->load() ? 1 : 0;
}

struct EasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Hop {
  FetchResponse response;
  std::string redirect;  // the next address of a redirect answer, else empty
};

// Runs one request without following redirects. It returns the response and, when libcurl reports
// one, the redirect target.
std::expected<Hop, std::string> perform(const FetchRequest& request,
                                        const std::atomic<bool>& cancelled) {
  init_curl_once();
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return std::unexpected(std::string("http fetch failed: curl_easy_init failed"));
  CURL* e = easy.get();
  std::unique_ptr<curl_slist, ListFree> headers;
  bool has_content_type = false;
  const auto add_header = [&headers](const std::string& line) {
    // curl_slist_append returns the list head, which is taken back into the owning pointer.
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  for (const auto& [name, value] : request.headers) {
    if (lower(name) == "content-type") has_content_type = true;
    // "Name;" is libcurl's way to send a header with an empty value.
    add_header(value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value));
  }
  if (request.body) {
    // With a body, an empty "Expect:" stops libcurl waiting for 100-continue. An empty
    // "Content-Type:" removes the form type libcurl would otherwise add for POSTFIELDS, unless the
    // page gave its own.
    add_header("Expect:");
    if (!has_content_type) add_header("Content-Type:");
  }

  Transfer transfer{.cancelled = &cancelled, .response = {}, .too_large = false};
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  // Only http and https are accepted, so other schemes fail even if a URL reaches here.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // each hop is checked below
  curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  // An empty string makes libcurl advertise and decode every encoding it supports.
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &transfer);
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request.body) {
    // The explicit size sends a body containing NUL bytes whole. libcurl does not copy POSTFIELDS,
    // and request outlives curl_easy_perform here.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body->data());
    // Keeps the page's method, such as PUT, instead of the POST that POSTFIELDS implies.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode code = curl_easy_perform(e);
  // A cancel takes precedence over any other outcome of the transfer.
  if (cancelled.load()) return std::unexpected(std::string("request cancelled"));
  if (transfer.too_large) {
    return std::unexpected(
        fmt::format("http fetch failed: the body exceeds {} bytes", kMaxFetchBodyBytes));
  }
  if (code != CURLE_OK) {
    return std::unexpected(fmt::format(
        "http fetch failed: {}", error_text[0] != '\0' ? error_text : curl_easy_strerror(code)));
  }
  Hop hop;
  hop.response = std::move(transfer.response);
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &hop.response.status);
  hop.response.url = request.url;
  char* redirect = nullptr;
  // REDIRECT_URL gives the absolute target of a redirect even though following is off.
  if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr) {
    hop.redirect = redirect;
  }
  return hop;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// https is allowed to any host, and plain http only to localhost or 127.0.0.1. Anything
// parse_origin rejects is refused.
bool fetch_url_allowed(std::string_view url) {
  const auto origin = parse_origin(url);
  if (!origin) return false;
  if (origin->scheme == "https") return true;
  return origin->scheme == "http" && (origin->host == "localhost" || origin->host == "127.0.0.1");
}

std::expected<FetchRequest, std::string> make_fetch_request(
    std::optional<std::string> method, std::string url,
    const std::optional<nlohmann::json>& headers, std::optional<std::string> body) {
  if (!fetch_url_allowed(url)) {
    return std::unexpected(fmt::format("url not allowed on the configured scope: {}", url));
  }
  FetchRequest request;
  request.url = std::move(url);
  if (method) {
    // The method is upper-cased before it is checked, so "post" becomes "POST".
    std::string upper = *method;
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (!is_token(upper)) return std::unexpected(fmt::format("invalid HTTP method: {}", *method));
    if (upper == "CONNECT" || upper == "TRACE" || upper == "TRACK") {
      return std::unexpected(fmt::format("forbidden HTTP method: {}", *method));
    }
    request.method = std::move(upper);
  }
  if (headers) {
    for (const auto& [name, value] : headers->items()) {
      if (!is_token(name)) return std::unexpected(fmt::format("invalid header name: {}", name));
      // Header values must be JSON strings free of CR, LF and NUL, so a value cannot inject
      // further header lines.
      if (!value.is_string() || has_line_break(value.get<std::string>())) {
        return std::unexpected(fmt::format("invalid value of header {}", name));
      }
      request.headers.emplace_back(name, value.get<std::string>());
    }
  }
  // Checked after the method is set, so an omitted method is judged by the FetchRequest default.
  if (body && (request.method == "GET" || request.method == "HEAD")) {
    return std::unexpected(fmt::format("a {} request cannot have a body", request.method));
  }
  request.body = std::move(body);
  return request;
}

std::uint64_t HttpFetch::open(FetchRequest request) {
  auto entry = std::make_shared<Entry>();
  entry->request = std::move(request);
  rt::MutexLock lock(mutex_);
  // Ids come from next_id_ under the lock, so two concurrent opens never share an id.
  const std::uint64_t id = next_id_++;
  entries_.emplace(id, std::move(entry));
  return id;
}

std::expected<FetchResponse, std::string> HttpFetch::send(std::uint64_t id) {
  std::shared_ptr<Entry> entry;
  {
    rt::MutexLock lock(mutex_);
    const auto it = entries_.find(id);
    // The sending mark refuses a second send for the same id while the first is still running.
    if (it == entries_.end() || it->second->sending) {
      return std::unexpected(fmt::format("unknown or already sent request {}", id));
    }
    entry = it->second;
    entry->sending = true;
  }
  // Every failure path forgets the request, so a failed id cannot be read or sent again.
  const auto forget = [this, id] {
    rt::MutexLock lock(mutex_);
    entries_.erase(id);
  };
  // A copy is taken so that hops can rewrite the method, body, headers and URL without changing
  // the stored request.
  FetchRequest current = entry->request;
  const auto first_origin = parse_origin(current.url);
  // hop counts redirects followed. With kMaxFetchRedirects at N, N redirects are followed and the
  // next redirect answer fails.
  for (int hop = 0;; ++hop) {
    auto answer = perform(current, entry->cancelled);
    if (!answer) {
      forget();
      return std::unexpected(answer.error());
    }
    // A redirect status without a target is treated as the final answer. The body is kept in the
    // entry for read_body and left out of the response returned here.
    if (!is_redirect(answer->response.status) || answer->redirect.empty()) {
      rt::MutexLock lock(mutex_);
      // A cancel that came during the transfer already forgot the request.
      if (entries_.contains(id)) entry->body = std::move(answer->response.body);
      answer->response.body.clear();
      return std::move(answer->response);
    }
    if (hop == kMaxFetchRedirects) {
      forget();
      return std::unexpected(std::string("http fetch failed: too many redirects"));
    }
    if (!fetch_url_allowed(answer->redirect)) {
      forget();
      return std::unexpected(
          fmt::format("redirect not allowed on the configured scope: {}", answer->redirect));
    }
    const long status = answer->response.status;
    // A 303 turns anything but HEAD into a bodiless GET, and 301 or 302 do the same only after a
    // POST. Content headers are dropped with the body.
    if ((status == 303 && current.method != "HEAD") ||
        ((status == 301 || status == 302) && current.method == "POST")) {
      current.method = "GET";
      current.body.reset();
      std::erase_if(current.headers, [](const auto& h) {
        const std::string name = lower(h.first);
        return name == "content-type" || name == "content-length";
      });
    }
    // Compared with the first origin, so once removed these headers stay removed even if a later
    // hop returns to that origin.
    if (parse_origin(answer->redirect) != first_origin) {
      std::erase_if(current.headers, [](const auto& h) {
        const std::string name = lower(h.first);
        return name == "authorization" || name == "cookie";
      });
    }
    current.url = std::move(answer->redirect);
  }
}

void HttpFetch::cancel(std::uint64_t id) {
  rt::MutexLock lock(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return;
  // The entry is erased at once. A send in progress keeps its own shared_ptr and sees the flag
  // through on_progress.
  it->second->cancelled.store(true);
  entries_.erase(it);
}

std::expected<std::string, std::string> HttpFetch::read_body(std::uint64_t id) {
  rt::MutexLock lock(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end() || !it->second->body) {
    return std::unexpected(fmt::format("no response body for request {}", id));
  }
  // The body is handed over once and the entry is erased, so a second read fails, as does a read
  // before send has stored a body.
  const std::string body = std::move(*it->second->body);
  entries_.erase(it);
  return detail::base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

nlohmann::ordered_json fetch_response_json(const FetchResponse& response, std::uint64_t id) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = response.status;
  out["statusText"] = response.status_text;
  out["url"] = response.url;
  nlohmann::ordered_json headers = nlohmann::ordered_json::array();
  // Each header becomes a two-element [name, value] array, so duplicates and their order survive.
  for (const auto& [name, value] : response.headers) headers.push_back({name, value});
  out["headers"] = std::move(headers);
  out["rid"] = id;
  return out;
}

}  // namespace darsk::app::facilities
