// The browser sign-in: drive_begin_browser_login records a PKCE attempt and opens the service's
// authorize page; the service sends the browser to "velka://drive-auth?code=...&state=..."; the
// deep-link routing below starts the completion, which takes the matching attempt, exchanges code
// and verifier for a device token, brings the engine up and reports "drive://auth-complete".
// Every other URL of the application's scheme is passed on as "deep-link".
//
// Deep-link URLs are untrusted input: they only ever select an attempt by its state and are sent
// to the service as the code; nothing here logs a URL, code, verifier or token.
//
// Thread safety: every member may be called from any thread. Ownership: a completion task uses
// the BrowserLogin and the Runtime; both must outlive every task it started (the shell keeps them
// for the life of the process).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "darsk/app/bring_up_port.hpp"
#include "darsk/app/pending_auth.hpp"
#include "darsk/app/pkce.hpp"
#include "darsk/app/sign_in_requests.hpp"
#include "darsk/app/url_opener.hpp"
#include "darsk/rt/runtime.hpp"

namespace darsk::app {

inline constexpr std::string_view kAuthCompleteEvent = "drive://auth-complete";
inline constexpr std::string_view kDeepLinkEvent = "deep-link";
inline constexpr std::string_view kDefaultBrowserDeviceName = "Velka Drive Desktop";
inline constexpr std::string_view kAppScheme = "velka";
inline constexpr std::string_view kAuthHost = "drive-auth";

// Emits an event to all web views; a failure to emit is the emitter's to ignore.
using EmitEvent = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;
// Starts a task on the asynchronous runtime and returns at once.
using SpawnTask = std::function<void(boost::asio::awaitable<void>)>;
using MonotonicClock = std::function<MonotonicTime()>;

struct BrowserLoginPorts {
  std::shared_ptr<UrlOpener> opener;
  BringUpEngine bring_up;
  EmitEvent emit;
  SpawnTask spawn;  // empty: co_spawn on the runtime's executor, detached
  MonotonicClock now = [] { return std::chrono::steady_clock::now(); };
  RandomFill random = system_random_fill;
  std::shared_ptr<SignInCancel> cancel = nullptr;  // ends a code exchange in flight; none: not cancellable
};

// What drive_begin_browser_login answers: the authorize page's address, and whether the default
// browser took it. Without a browser the attempt stays pending, so the user can open the address
// by hand and finish the route.
struct BrowserLoginBegun {
  std::string authorize_url;
  bool opened = false;
};

// {"authorizeUrl": ..., "opened": ...}
nlohmann::ordered_json browser_login_begun_json(const BrowserLoginBegun& begun);

// {"ok": ok} and, only with an error text, "error" after it.
nlohmann::ordered_json auth_complete_payload(bool ok, const std::optional<std::string>& error);

class BrowserLogin {
 public:
  BrowserLogin(rt::Runtime& runtime, BrowserLoginPorts ports);

  // drive_begin_browser_login: the address and whether a browser opened it, or the text for the
  // page. `device_name` missing or null is none. The attempt is recorded before the browser is
  // opened and kept when no browser could be opened (the opener's failure goes to the log). The
  // system's default handler is asked afresh each time, so a browser made default meanwhile is
  // found.
  std::expected<BrowserLoginBegun, std::string> begin(std::string_view base_url,
                                                      std::optional<std::string_view> device_name);
  // drive_cancel_browser_login: forgets the attempt and ends a code exchange in flight; cannot
  // fail.
  void cancel();

  // The payload of the deep-link facility's new-URL event: a JSON array of URL texts. Anything
  // else (not JSON, not an array, an element that is no text or no URL, trailing text) drops the
  // whole event; otherwise each URL is routed in array order.
  void handle_open_url_event(std::string_view payload);
  // One URL: "velka://drive-auth" (host exactly so, letter case included) with a "code" starts the
  // completion and returns at once; without a code it does nothing; any other URL is emitted as
  // "deep-link" with the URL's text. A text that does not parse as a URL is ignored.
  void handle_deep_link(std::string_view url);

  // Runs as its own task. Ignores (no event, attempt untouched) a missing state, no attempt,
  // another state and an attempt more than 600 s old; otherwise the attempt is used up and the
  // outcome is emitted as "drive://auth-complete".
  boost::asio::awaitable<void> complete_browser_login(std::string code,
                                                      std::optional<std::string> state);

  void emit_auth_complete(bool ok, std::optional<std::string> error);

  PendingAuthState& pending() { return pending_; }

 private:
  rt::Runtime& runtime_;
  BrowserLoginPorts ports_;
  PendingAuthState pending_;
};

}  // namespace darsk::app
