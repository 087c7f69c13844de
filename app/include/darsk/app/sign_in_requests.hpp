// The service requests of the two sign-in routes. Each request is a POST with a JSON body
// (keys in byte order), Content-Type "application/json", no Authorization header, no time-out and
// no retry:
//   - not sent or not answered: Transient with the HTTP client's description;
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

#include <string_view>

#include "darsk/api/error.hpp"
#include "darsk/api/wire.hpp"

namespace darsk::app {

// The "appVersion" every sign-in body carries, whatever the application's own version is.
inline constexpr std::string_view kSignInAppVersion = "0.1.0";

// POST {base}/api/auth/sign-in/email {"email","password"}, then, on the same client,
// POST {base}/api/auth/device/token {"appVersion","name","platform":"windows"}. `base_url` loses
// its trailing "/"; `device_name` is sent unchanged.
api::ApiResult<api::DeviceTokenResponse> sign_in_with_password(std::string_view base_url,
                                                               std::string_view email,
                                                               std::string_view password,
                                                               std::string_view device_name);

// POST {base}/api/auth/device/token/exchange {"appVersion","code","code_verifier"}.
api::ApiResult<api::DeviceTokenResponse> exchange_authorization_code(std::string_view base_url,
                                                                     std::string_view code,
                                                                     std::string_view verifier);

}  // namespace darsk::app
