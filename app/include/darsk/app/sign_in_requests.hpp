// The service requests of the two sign-in routes. Each request is a POST with a JSON body
// (keys in byte order), Content-Type "application/json", no Authorization header and no retry,
// bounded by SignInLimits (a hung server, a captive portal or a proxy holding the connection must
// not keep the form busy for good):
//   - not sent, not answered or out of time: Transient with the HTTP client's description;
//   - a reply body above the cap: Terminal (kReplyTooLargeText);
//   - cancelled through a SignInCancel: Terminal (kSignInCancelledText);
//   - a status outside 200..299: what map_error_response makes of the reply;
//   - otherwise success, the reply decoded where a record is expected.
//
// The password route's two requests share one HTTP client with its own in-memory cookie store,
// which is created empty for the call and dropped with it: the session cookie of the sign-in is
// the device-token request's only credential. The code exchange carries no cookies at all.
//
// These calls block the calling thread until the service has answered; run them on the blocking
// pool. They log nothing (no verbose output), and the password, code and verifier appear in no
// error text. Thread-safe: calls share nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "darsk/api/error.hpp"
#include "darsk/api/wire.hpp"

namespace darsk::app {

// The "appVersion" every sign-in body carries, whatever the application's own version is.
inline constexpr std::string_view kSignInAppVersion = "0.1.0";

inline constexpr std::string_view kReplyTooLargeText = "the sign-in reply is too large";
inline constexpr std::string_view kSignInCancelledText = "sign-in cancelled";
// The page's text for a sign-in the user cancelled.
inline constexpr std::string_view kSignInCancelledPageText = "Connexion annulée.";

struct SignInLimits {
  std::chrono::milliseconds total{60'000};    // the whole call, both requests of the password route
  std::chrono::milliseconds connect{15'000};  // each connection, within `total`
  std::chrono::seconds stalled{20};           // under one byte a second this long: given up
  std::size_t max_reply_bytes = 1 << 20;
};

// The environment variable that shortens (or lengthens) `total`: whole seconds, above zero.
inline constexpr const char* kSignInTimeoutVariable = "DARSK_SIGN_IN_TIMEOUT_SECONDS";

// The default limits, `total` from kSignInTimeoutVariable when it holds a valid number of seconds
// (`connect` and `stalled` never exceed it).
SignInLimits sign_in_limits();

// Ends sign-in requests in flight: a call holds the ticket current when it started and stops at
// its next progress check (within about a second) once cancel() has moved past it.
// Thread-safe.
class SignInCancel {
 public:
  std::uint64_t ticket() const { return generation_.load(); }
  void cancel() { ++generation_; }
  bool cancelled(std::uint64_t ticket) const { return generation_.load() != ticket; }

 private:
  std::atomic<std::uint64_t> generation_{0};
};

struct SignInControl {
  SignInLimits limits = sign_in_limits();
  std::shared_ptr<const SignInCancel> cancel = nullptr;  // none: not cancellable
  std::uint64_t ticket = 0;
};

// What the page shows for a failed sign-in request, by the error's kind (French; the service's
// wording and the HTTP client's description go to the log, never to the page).
std::string sign_in_page_text(const api::ApiError& error, std::string_view base);

// POST {base}/api/auth/sign-in/email {"email","password"}, then, on the same client,
// POST {base}/api/auth/device/token {"appVersion","name","platform":"windows"}. `base_url` loses
// its trailing "/"; `device_name` is sent unchanged.
api::ApiResult<api::DeviceTokenResponse> sign_in_with_password(std::string_view base_url,
                                                               std::string_view email,
                                                               std::string_view password,
                                                               std::string_view device_name,
                                                               const SignInControl& control = {});

// POST {base}/api/auth/device/token/exchange {"appVersion","code","code_verifier"}.
api::ApiResult<api::DeviceTokenResponse> exchange_authorization_code(std::string_view base_url,
                                                                     std::string_view code,
                                                                     std::string_view verifier,
                                                                     const SignInControl& control = {});

}  // namespace darsk::app
