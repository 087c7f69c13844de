/*
 * Sends the sign-in POST requests over libcurl and turns their replies into device tokens or
 * errors. Each public call builds one SignInClient, whose easy handle carries the connection, an
 * optional cookie store and a single deadline shared by all its requests. post_json runs one
 * request and hands back only a 2xx reply; it turns cancellation, an oversized body, transport
 * failures and other statuses into errors. sign_in_with_password posts the credentials and then
 * asks for a device token on the same handle, while exchange_authorization_code makes one exchange
 * request; read_token_reply decodes the final body. sign_in_limits and sign_in_page_text supply
 * the time bounds and the text shown for a failure.
 */
#include "darsk/app/sign_in_requests.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "darsk/app/service_url.hpp"

namespace darsk::app {
namespace {

// One 2xx reply as post_json hands it back: the status code, the Content-Type when the server sent
// one, and the whole body.
struct Reply {
  long status = 0;
  std::optional<std::string> content_type;
  std::string body;
};

using Clock = std::chrono::steady_clock;

// Write-callback state: the body grows into the string it points at, up to cap bytes, and
// too_large tells post_json why the transfer stopped.
struct BodySink {
  std::string* body;
  std::size_t cap;
  bool too_large = false;
};

// Returning less than was handed over makes libcurl stop the transfer (CURLE_WRITE_ERROR).
size_t append_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  // Room left is cap minus what is already held, with min keeping the subtraction from wrapping.
  // Example: with cap 1000 and 900 bytes held, a 200-byte chunk finds 100 free, so it is refused
  // and none of it is kept.
  if (n > sink->cap - std::min(sink->cap, sink->body->size())) {
    sink->too_large = true;
    return 0;
  }
  sink->body->append(data, n);
  return n;
}

// Called about once a second while a transfer runs, also while nothing arrives.
int check_cancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* control = static_cast<const SignInControl*>(user);
  // A nonzero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which post_json reports as
  // a cancelled sign-in.
  return control->cancel && control->cancel->cancelled(control->ticket) ? 1 : 0;
}

std::string curl_text(CURLcode code) { return curl_easy_strerror(code); }

// One libcurl easy handle: its connection and, when asked for, its cookie store live as long as
// it does. Nothing is ever printed: CURLOPT_VERBOSE stays off.
class SignInClient {
 public:
  static api::ApiResult<std::unique_ptr<SignInClient>> build(bool with_cookie_store,
                                                              const SignInControl& control) {
    // A function-local static, so the global init runs once per process and its result is kept: a
    // failure is returned again on every later build.
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) {
      return std::unexpected(api::ApiError::terminal("failed to build http client: " + curl_text(global)));
    }
    // Held by unique_ptr so the object never moves, because the progress callback keeps a pointer
    // to its control_ member.
    auto client = std::unique_ptr<SignInClient>(new SignInClient(control));
    if (!client->easy_) {
      return std::unexpected(
          api::ApiError::terminal("failed to build http client: curl_easy_init failed"));
    }
    CURL* e = client->easy_;
    // Keeps libcurl from using signals while it waits, as it must in a multi-threaded program.
    CURLcode rc = curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Plain HTTP(S) only: a loopback base URL may name any scheme, but a sign-in goes over HTTP.
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, CURLOPT_ERRORBUFFER, client->error_.data());
    // "" starts an empty in-memory store without reading any file.
    if (rc == CURLE_OK && with_cookie_store) rc = curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
    // The stall window is the stalled count, capped at the total count divided by 1000 and never
    // under 1. Example: total 30000 with stalled 20 gives 20; total 500 gives max(1, 0) = 1.
    const auto stalled = std::min<long>(
        static_cast<long>(control.limits.stalled.count()),
        std::max<long>(1, static_cast<long>(control.limits.total.count() / 1000)));
    // Together with LOW_SPEED_TIME, a transfer that averages under 1 byte per second for that many
    // seconds is aborted.
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, stalled);
    // Progress callbacks only run with NOPROGRESS off, and check_cancel is how a cancel request
    // reaches a running transfer.
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, check_cancel);
    // Points into this heap object, which outlives every transfer on the handle.
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, CURLOPT_XFERINFODATA, &client->control_);
    if (rc != CURLE_OK) {
      return std::unexpected(api::ApiError::terminal("failed to build http client: " + curl_text(rc)));
    }
    return client;
  }

  // The handle is cleaned up first, then the header list it may still reference.
  ~SignInClient() {
    if (easy_) curl_easy_cleanup(easy_);
    if (headers_) curl_slist_free_all(headers_);
  }

  // The shared request steps 1 and 2; a 2xx reply is returned for the caller to read.
  api::ApiResult<Reply> post_json(const std::string& url, const nlohmann::json& body) {
    // A cancel seen before anything is sent returns at once, without touching the handle.
    if (cancelled()) return std::unexpected(api::ApiError::terminal(std::string(kSignInCancelledText)));
    // One bound for the whole call: a second request gets what the first one left.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) {
      return std::unexpected(api::ApiError::transient(
          fmt::format("no answer within {} ms", control_.limits.total.count())));
    }
    // The replace handler dumps text that is not valid UTF-8 with replacement characters instead
    // of throwing.
    std::string payload = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    Reply reply;
    BodySink sink{&reply.body, control_.limits.max_reply_bytes};
    // libcurl only writes this buffer on failure, so a message left by an earlier request on the
    // same handle is cleared first.
    error_[0] = '\0';
    CURL* e = easy_;
    CURLcode rc = curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    if (rc == CURLE_OK) {
      // Connecting may never take longer than the time left.
      const long connect = std::min<long>(left, static_cast<long>(control_.limits.connect.count()));
      rc = curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect);
    }
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
    // An explicit size keeps libcurl from measuring the payload with strlen.
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                                              static_cast<curl_off_t>(payload.size()));
    // libcurl reads from payload without copying it, so payload must stay alive until
    // curl_easy_perform returns.
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, CURLOPT_POSTFIELDS, payload.data());
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, append_body);
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
    if (rc == CURLE_OK) rc = curl_easy_perform(e);
    // The body may hold a password or a code: leave no copy behind in our buffer.
    std::fill(payload.begin(), payload.end(), '\0');
    // Cancellation is checked first, so an aborted transfer, or a cancel that came in just as the
    // transfer ended, reads as cancelled and not as a transport error.
    if (rc == CURLE_ABORTED_BY_CALLBACK || cancelled()) {
      return std::unexpected(api::ApiError::terminal(std::string(kSignInCancelledText)));
    }
    // Checked before rc, because the refused write left rc at CURLE_WRITE_ERROR; an oversized
    // reply is reported as terminal, not transient.
    if (sink.too_large) {
      return std::unexpected(api::ApiError::terminal(fmt::format(
          "{} (more than {} bytes)", kReplyTooLargeText, control_.limits.max_reply_bytes)));
    }
    if (rc != CURLE_OK) {
      // libcurl's detailed message is preferred over the generic text for the code.
      std::string text = error_[0] != '\0' ? std::string(error_.data()) : curl_text(rc);
      return std::unexpected(api::ApiError::transient(std::move(text)));
    }
    // Only reached after a finished transfer, so the status is the one the server sent.
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &reply.status);
    char* type = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) {
      reply.content_type = type;
    }
    // Any non-2xx status goes to map_error_response together with the content type and body the
    // server sent.
    if (reply.status < 200 || reply.status > 299) {
      return std::unexpected(
          api::map_error_response(static_cast<int>(reply.status), reply.content_type, reply.body));
    }
    return reply;
  }

 private:
  // The deadline starts here, so every request made by this client shares the one total bound.
  explicit SignInClient(const SignInControl& control)
      : control_(control), deadline_(Clock::now() + control.limits.total), easy_(curl_easy_init()) {
    headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
    // libcurl would otherwise wait for "100 Continue" on larger bodies.
    headers_ = curl_slist_append(headers_, "Expect:");
  }

  bool cancelled() const { return control_.cancel && control_.cancel->cancelled(control_.ticket); }

  // Held by copy, so the callback's data does not depend on the caller's object.
  SignInControl control_;  // the progress callback's data: lives as long as the handle
  Clock::time_point deadline_;
  CURL* easy_;
  curl_slist* headers_ = nullptr;
  std::array<char, CURL_ERROR_SIZE> error_{};
};

// Turns a 2xx body into a token; a body that does not decode is a terminal error whose text starts
// with failure_prefix.
api::ApiResult<api::DeviceTokenResponse> read_token_reply(const Reply& reply,
                                                          std::string_view failure_prefix) {
  auto decoded = api::read_device_token_response(reply.body);
  if (!decoded) {
    return std::unexpected(
        api::ApiError::terminal(std::string(failure_prefix) + std::string(api::kDecodeBodyText)));
  }
  return std::move(*decoded);
}

}  // namespace

SignInLimits sign_in_limits() {
  SignInLimits limits;
  if (const char* text = std::getenv(kSignInTimeoutVariable)) {
    const std::string_view view(text);
    long seconds = 0;
    // The whole text must be a decimal count of seconds from 1 to 86400. Example: "45" sets total
    // to 45 s, while "45s", "0" or "90000" are ignored and the defaults stay.
    auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), seconds);
    if (ec == std::errc() && end == view.data() + view.size() && seconds > 0 &&
        seconds <= 24 * 3600) {
      limits.total = std::chrono::seconds(seconds);
      // The connect and stall bounds are cut so that neither exceeds the new total.
      limits.connect = std::min(limits.connect, limits.total);
      limits.stalled = std::min(limits.stalled, std::chrono::seconds(seconds));
    }
  }
  return limits;
}

std::string sign_in_page_text(const api::ApiError& error, std::string_view base) {
  // The full error goes to stderr; the page only gets the short text below.
  fmt::print(stderr, "darsk-drive: sign-in at {} failed: {}\n", base, error.message());
  // A cancel is a Terminal error too, so it is recognized by its detail text before the switch,
  // where it would get the generic text.
  if (error.kind == api::ApiErrorKind::Terminal && error.detail == kSignInCancelledText) {
    return std::string(kSignInCancelledPageText);
  }
  switch (error.kind) {
    case api::ApiErrorKind::Authentication:
      return "Adresse e-mail ou mot de passe incorrect.";
    case api::ApiErrorKind::Transient:
      return fmt::format(
          "Le serveur {} ne répond pas ou est indisponible : vérifiez son adresse et votre "
          "connexion, puis réessayez.",
          base);
    default:
      return fmt::format("La connexion au serveur {} a échoué. Réessayez plus tard.", base);
  }
}

api::ApiResult<api::DeviceTokenResponse> sign_in_with_password(std::string_view base_url,
                                                               std::string_view email,
                                                               std::string_view password,
                                                               std::string_view device_name,
                                                               const SignInControl& control) {
  // Trailing slashes are removed so the appended paths don't produce a double slash.
  std::string base = trim_trailing_slashes(base_url);
  // With a cookie store, any cookie the sign-in reply sets is sent with the device/token request
  // on the same handle.
  auto client = SignInClient::build(/*with_cookie_store=*/true, control);
  if (!client) return std::unexpected(std::move(client.error()));

  nlohmann::json sign_in = {{"email", email}, {"password", password}};
  auto signed_in = (*client)->post_json(base + "/api/auth/sign-in/email", sign_in);
  // Only this reply's status matters; its body is not read.
  if (!signed_in) return std::unexpected(std::move(signed_in.error()));

  nlohmann::json device = {
      {"appVersion", kSignInAppVersion}, {"name", device_name}, {"platform", "windows"}};
  auto reply = (*client)->post_json(base + "/api/auth/device/token", device);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return read_token_reply(*reply, "invalid device/token response: ");
}

api::ApiResult<api::DeviceTokenResponse> exchange_authorization_code(std::string_view base_url,
                                                                     std::string_view code,
                                                                     std::string_view verifier,
                                                                     const SignInControl& control) {
  std::string base = trim_trailing_slashes(base_url);
  // A single request, made without a cookie store.
  auto client = SignInClient::build(/*with_cookie_store=*/false, control);
  if (!client) return std::unexpected(std::move(client.error()));
  nlohmann::json body = {
      {"appVersion", kSignInAppVersion}, {"code", code}, {"code_verifier", verifier}};
  auto reply = (*client)->post_json(base + "/api/auth/device/token/exchange", body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return read_token_reply(*reply, "invalid token/exchange response: ");
}

}  // namespace darsk::app
