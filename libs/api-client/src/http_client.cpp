// The libcurl multi handle runs on one thread of its own: requests, cancellations and the
// resumption of paused transfers reach it through a queue and curl_multi_wakeup, and every
// completion is posted to the executor of the coroutine that awaits it. All curl handles are
// touched by that thread alone.
//
// A streamed body goes into its BodyChain on this thread; a full chain pauses that transfer
// (CURL_WRITEFUNC_PAUSE: curl keeps the refused piece and offers it again), and the chain's room
// callback, run by the writer's thread, queues the transfer for curl_easy_pause(CURLPAUSE_CONT),
// which only this thread may call.

#include "http_client.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "darsk/api/error.hpp"
#include "darsk/rt/text.hpp"

namespace darsk::api::detail {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kCancelledText = "request cancelled";
constexpr long kMaxIdleConnections = 16;
constexpr std::string_view kShutDownText = "HTTP client shut down";

void init_curl_once() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

struct Transfer {
  HttpRequest request;
  Reply reply;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error_text[CURL_ERROR_SIZE] = {};
  int current_status = 0;
  bool headers_done = false;
  bool declined = false;
  bool in_multi = false;
  bool paused = false;  // the curl thread's alone: on_body refused a piece for want of room
  bool completed = false;
  std::atomic<bool> cancelled{false};
  std::move_only_function<void(HttpOutcome)> complete;

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }

  void finish(HttpOutcome outcome) {
    if (completed) return;
    completed = true;
    if (const auto& chain = request.body_chain) {
      // Settled before the awaiter resumes: a whole 2xx body ends the chain, anything else stops
      // it, so its writer never waits for more. A chain its writer stopped first did not get the
      // body whole, which must not read as a success.
      const bool whole = outcome && outcome->status >= 200 && outcome->status <= 299 &&
                         !outcome->body_error;
      if (!whole || !chain->end()) {
        chain->stop();
        if (whole) outcome->body_error = std::string(kDecodeBodyText);
      }
    }
    auto done = std::move(complete);
    done(std::move(outcome));
    // The request's buffers (a content body may be large) go with the transfer's last owner;
    // release them now, since a pending cancellation may still hold it.
    request = {};
    reply = {};
  }

  TransportError transport_error(CURLcode code) const {
    std::string_view why = error_text[0] != '\0' ? std::string_view(error_text)
                                                 : std::string_view(curl_easy_strerror(code));
    return {fmt::format("error sending request for url ({}): {}", request.url, why)};
  }
};

bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = url[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kScheme[i]) return false;
  }
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx reply, or the final one.
    t.reply.headers.clear();
    t.headers_done = false;
    t.current_status = 0;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view rest = line.substr(space + 1);
      int code = 0;
      std::size_t digits = 0;
      while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9') {
        code = code * 10 + (rest[digits] - '0');
        ++digits;
      }
      if (digits == 3) t.current_status = code;
    }
    return length;
  }
  if (rt::trim_ascii_whitespace(line).empty()) {
    if (t.current_status >= 100 && t.current_status < 200 && t.current_status != 101) {
      return length;
    }
    t.headers_done = true;
    t.reply.status = t.current_status;
    if (t.reply.status >= 200 && t.reply.status <= 299 && t.request.accept_headers &&
        !t.request.accept_headers(t.reply.status, t.reply.headers)) {
      t.declined = true;
      return 0;  // stops the transfer before any body byte is taken
    }
    return length;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || line.front() == ' ' || line.front() == '\t') {
    return length;  // folded or malformed lines carry nothing we read
  }
  try {
    t.reply.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(rt::trim_ascii_whitespace(line.substr(colon + 1))));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (t.request.body_chain && t.reply.status >= 200 && t.reply.status <= 299) {
    // Streamed: a full chain pauses the transfer, a stopped one ends it with a write error.
    switch (t.request.body_chain->offer(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), length))) {
      case BodyChain::Offer::Taken: return length;
      case BodyChain::Offer::Full: t.paused = true; return CURL_WRITEFUNC_PAUSE;
      case BodyChain::Offer::Closed: return 0;
    }
    return 0;
  }
  try {
    t.reply.body.insert(t.reply.body.end(), reinterpret_cast<std::uint8_t*>(data),
                        reinterpret_cast<std::uint8_t*>(data) + length);
  } catch (const std::bad_alloc&) {
    return 0;  // curl ends the transfer with a write error; the body counts as unreadable
  }
  return length;
}

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

}  // namespace

struct HttpClient::Core : std::enable_shared_from_this<HttpClient::Core> {
  explicit Core(HttpClientOptions options)
      : stall_seconds(static_cast<long>(options.stall_timeout.count())),
        stall_floor(options.stall_floor),
        proxy(std::move(options.proxy)),
        proxy_tunnel(options.proxy_tunnel) {
    init_curl_once();
    multi = curl_multi_init();
    // curl sizes its connection cache by the transfers it holds at the moment, so idle
    // connections would be closed between bursts; keep a fixed number instead.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
    // A wake with no poll waiting stays pending, so this costs the first poll nothing more than
    // an early return.
    wakeup_works = multi != nullptr && curl_multi_wakeup(multi) == CURLM_OK;
  }
  ~Core() {
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  void enqueue(std::shared_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex);
      if (!stopping) {
        to_add.push_back(std::move(transfer));
        transfer = nullptr;
      }
    }
    if (transfer) {
      transfer->finish(std::unexpected(TransportError{std::string(kShutDownText)}));
      return;
    }
    curl_multi_wakeup(multi);
  }

  void cancel(std::shared_ptr<Transfer> transfer) {
    transfer->cancelled = true;
    {
      std::lock_guard lock(mutex);
      to_cancel.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi);
  }

  // Called by a chain's writer once it has made room; any thread.
  void resume(std::shared_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex);
      to_resume.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi);
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    curl_multi_wakeup(multi);
  }

  // Sets up and adds one transfer; one that cannot start is finished with its error at once.
  void start(const std::shared_ptr<Transfer>& t) {
    if (t->cancelled) {
      t->finish(std::unexpected(TransportError{std::string(kCancelledText)}));
      return;
    }
    t->easy = curl_easy_init();
    if (t->easy == nullptr) {
      t->finish(std::unexpected(TransportError{"builder error: cannot create a transfer"}));
      return;
    }
    CURL* e = t->easy;
    const auto& req = t->request;
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_text);
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 60L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 60L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, stall_floor);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, stall_seconds);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    // A proxy's "200 Connection established" block would otherwise reach on_header as if it
    // were the service's reply.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Concurrent requests on a cold client wait for the first connection and share it over
    // HTTP/2, instead of opening one connection each. Only over TLS, where HTTP/2 is offered and
    // the protocol is known once the handshake ends: on plain HTTP curl would learn it only from
    // the first reply, so a slow reply would hold every other request back.
    if (is_https(req.url)) curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    if (!proxy.empty()) curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    if (proxy_tunnel) curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);

    const bool sends_body =
        req.body.has_value() || (req.method != Method::Get && req.method != Method::Delete);
    if (req.method == Method::Get) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      if (req.method != Method::Post) {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_name(req.method).data());
      }
      if (sends_body) {
        static const char kEmpty[] = "";
        const void* data = req.body && !req.body->empty()
                               ? static_cast<const void*>(req.body->data())
                               : static_cast<const void*>(kEmpty);
        const auto size = static_cast<curl_off_t>(req.body ? req.body->size() : 0);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, data);
      }
    }

    curl_slist* list = nullptr;
    auto append = [&](const std::string& line) {
      curl_slist* grown = curl_slist_append(list, line.c_str());
      if (grown == nullptr) return false;
      list = grown;
      return true;
    };
    bool ok = true;
    for (const auto& [name, value] : req.headers) {
      // "Name;" is curl's spelling of a header sent with an empty value.
      ok = ok && append(value.empty() ? name + ";" : name + ": " + value);
    }
    // curl would add "Expect: 100-continue" to large bodies and a form content type to every
    // body; neither belongs to our requests.
    ok = ok && append("Expect:");
    if (sends_body && !find_header(req.headers, "Content-Type")) ok = ok && append("Content-Type:");
    t->header_list = list;
    if (!ok) {
      t->finish(std::unexpected(TransportError{std::string(kOutOfMemoryBuildText)}));
      return;
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    if (req.body_chain) {
      req.body_chain->set_room_callback(
          [core = weak_from_this(), transfer = std::weak_ptr<Transfer>(t)] {
            auto c = core.lock();
            auto tr = transfer.lock();
            if (c && tr) c->resume(std::move(tr));
          });
    }

    if (curl_multi_add_handle(multi, e) != CURLM_OK) {
      t->finish(std::unexpected(TransportError{"builder error: cannot start the transfer"}));
      return;
    }
    t->in_multi = true;
    active.emplace(e, t);
  }

  // Lets a paused transfer go on; curl offers the refused piece again at once.
  void unpause(const std::shared_ptr<Transfer>& t) {
    if (!t->in_multi || !t->paused) return;
    t->paused = false;
    if (curl_easy_pause(t->easy, CURLPAUSE_CONT) != CURLE_OK) {
      // The piece curl held was refused for good (the chain was stopped meanwhile): end the
      // transfer here rather than let curl read on past it.
      remove(t);
      t->reply.body_error = std::string(kDecodeBodyText);
      t->finish(std::move(t->reply));
    }
  }

  void remove(const std::shared_ptr<Transfer>& t) {
    if (!t->in_multi) return;
    curl_multi_remove_handle(multi, t->easy);
    t->in_multi = false;
    active.erase(t->easy);
  }

  void done(CURL* easy, CURLcode code) {
    auto it = active.find(easy);
    if (it == active.end()) return;
    std::shared_ptr<Transfer> t = it->second;
    remove(t);
    // The service's status; 0 while only a proxy has answered.
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_OK && status != 0) {
      t->reply.status = static_cast<int>(status);
      t->finish(std::move(t->reply));
    } else if (code == CURLE_OK || code == CURLE_OPERATION_TIMEDOUT || !t->headers_done ||
               status == 0) {
      // Failed before the service answered, or stalled (a failure to reach the service, also
      // mid-body): never read as an answer. A body the service began and then fed too slowly
      // is that one transfer's trouble, and says so.
      TransportError error = t->transport_error(code);
      if (code == CURLE_OPERATION_TIMEDOUT && t->headers_done && status != 0) {
        error.message = fmt::format("{}: {}", kStalledText, error.message);
      }
      t->finish(std::unexpected(std::move(error)));
    } else {
      t->reply.body_error =
          std::string(t->declined ? kBodyNotReadText : std::string_view(kDecodeBodyText));
      t->finish(std::move(t->reply));
    }
  }

  void run() {
    for (;;) {
      std::vector<std::shared_ptr<Transfer>> adds;
      std::vector<std::shared_ptr<Transfer>> cancels;
      std::vector<std::shared_ptr<Transfer>> resumes;
      bool stop_now = false;
      {
        std::lock_guard lock(mutex);
        adds.swap(to_add);
        cancels.swap(to_cancel);
        resumes.swap(to_resume);
        stop_now = stopping;
      }
      for (auto& t : adds) {
        try {
          start(t);
        } catch (const std::bad_alloc&) {
          // This thread must not end by an exception: fail the one transfer instead.
          remove(t);
          t->finish(std::unexpected(TransportError{std::string(kOutOfMemoryBuildText)}));
        }
      }
      for (auto& t : cancels) {
        remove(t);
        t->finish(std::unexpected(TransportError{std::string(kCancelledText)}));
      }
      for (auto& t : resumes) unpause(t);
      if (stop_now) break;

      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) done(message->easy_handle, message->data.result);
      }
      curl_multi_poll(multi, nullptr, 0, poll_timeout_ms(), nullptr);
    }
    auto remaining = std::move(active);
    active.clear();
    for (auto& [easy, t] : remaining) {
      curl_multi_remove_handle(multi, easy);
      t->in_multi = false;
      t->finish(std::unexpected(TransportError{std::string(kShutDownText)}));
    }
  }

  // How long the curl thread may sleep. New transfers, cancellations and stop wake it through
  // curl_multi_wakeup, which also ends a poll that starts after it; so with nothing in flight it
  // sleeps until then. With transfers, curl's timer says when it must run again (its stall check
  // arms one every second); without one, curl asks to be run again within a few seconds.
  int poll_timeout_ms() const {
    constexpr int kForever = std::numeric_limits<int>::max();
    constexpr long kUntimedTransfers = 1000;
    if (active.empty() && wakeup_works) return kForever;
    long ms = -1;
    if (curl_multi_timeout(multi, &ms) != CURLM_OK || ms < 0) ms = kUntimedTransfers;
    return static_cast<int>(std::min<long>(ms, kForever));
  }

  CURLM* multi = nullptr;
  // False when this curl cannot wake a poll from another thread; the thread then never sleeps
  // longer than a second.
  bool wakeup_works = false;
  long stall_seconds;
  long stall_floor;
  std::string proxy;
  bool proxy_tunnel;
  std::mutex mutex;
  std::vector<std::shared_ptr<Transfer>> to_add;
  std::vector<std::shared_ptr<Transfer>> to_cancel;
  std::vector<std::shared_ptr<Transfer>> to_resume;
  bool stopping = false;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;  // the curl thread's alone
  std::thread thread;
};

namespace {

struct CancelTransfer {
  std::weak_ptr<HttpClient::Core> core;
  std::weak_ptr<Transfer> transfer;

  void operator()(asio::cancellation_type) const {
    auto c = core.lock();
    auto t = transfer.lock();
    if (c && t) c->cancel(std::move(t));
  }
};

}  // namespace

HttpClient::HttpClient(HttpClientOptions options)
    : core_(std::make_shared<Core>(std::move(options))) {
  core_->thread = std::thread([core = core_.get()] { core->run(); });
}

HttpClient::~HttpClient() {
  core_->stop();
  core_->thread.join();
}

asio::awaitable<HttpOutcome> HttpClient::send(HttpRequest request) {
  auto transfer = std::make_shared<Transfer>();
  transfer->request = std::move(request);
  auto initiate = [core = core_, transfer](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.template emplace<CancelTransfer>(CancelTransfer{core, transfer});
    }
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    transfer->complete = [handler = std::move(handler),
                          work = std::move(work)](HttpOutcome outcome) mutable {
      auto executor = work.get_executor();
      asio::post(executor, [handler = std::move(handler), outcome = std::move(outcome),
                            work = std::move(work)]() mutable {
        asio::get_associated_cancellation_slot(handler).clear();
        std::move(handler)(std::move(outcome));
      });
    };
    core->enqueue(std::move(transfer));
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpOutcome)>(
      std::move(initiate), asio::use_awaitable);
}

bool is_parsable_url(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return false;
  const bool ok = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  curl_url_cleanup(handle);
  return ok;
}

}  // namespace darsk::api::detail
