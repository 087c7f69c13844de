/*
 * Runs the browser sign-in: begin builds a PKCE authorize URL, records the pending attempt and
 * asks the opener to show it, and the app's deep links later bring the result back.
 * handle_open_url_event and handle_deep_link sort incoming URLs: one with the app scheme and auth
 * host starts complete_browser_login through the spawn port when it carries a code, and one of any
 * other scheme or host is re-emitted as a deep-link event. Completion takes the pending attempt
 * whose state matches, exchanges the code on the blocking pool and hands the token response to the
 * bring_up port, reporting the outcome as an auth-complete event.
 */
#include "darsk/app/browser_login.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "curl_url.hpp"
#include "darsk/app/service_url.hpp"
#include "darsk/app/sign_in_requests.hpp"
#include "darsk/rt/spawn_blocking.hpp"
#include "darsk/rt/text.hpp"
#include "darsk/rt/utf8.hpp"
#include "unicode_text.hpp"

namespace darsk::app {
namespace {

// Query values of a completion URL; each stays empty when its name never appears.
struct CompletionParams {
  std::optional<std::string> code;
  std::optional<std::string> state;
};

// The first "code" and the first "state" of a form-encoded query; empty pieces are skipped.
CompletionParams read_completion_query(std::string_view query) {
  CompletionParams out;
  while (true) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      std::string name = rt::form_decode(piece.substr(0, eq));
      // A piece without '=' gives an empty value, so "code&state=s" yields code "" and state "s".
      std::string value = eq == std::string_view::npos ? "" : rt::form_decode(piece.substr(eq + 1));
      // Later repeats are ignored: "code=a&code=b" keeps "a".
      if (name == "code" && !out.code) out.code = std::move(value);
      if (name == "state" && !out.state) out.state = std::move(value);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace

// Keys keep insertion order, so ok comes before error; error appears only when given, made valid
// UTF-8 first.
nlohmann::ordered_json auth_complete_payload(bool ok, const std::optional<std::string>& error) {
  nlohmann::ordered_json payload;
  payload["ok"] = ok;
  if (error) payload["error"] = rt::utf8_lossy(*error);
  return payload;
}

nlohmann::ordered_json browser_login_begun_json(const BrowserLoginBegun& begun) {
  nlohmann::ordered_json out;
  out["authorizeUrl"] = begun.authorize_url;
  out["opened"] = begun.opened;
  return out;
}

BrowserLogin::BrowserLogin(rt::Runtime& runtime, BrowserLoginPorts ports)
    : runtime_(runtime), ports_(std::move(ports)) {
  if (!ports_.spawn) {
    // The default spawn runs the task detached on the runtime's executor, so nothing waits on it
    // and the runtime must outlive this object.
    ports_.spawn = [&runtime](boost::asio::awaitable<void> task) {
      boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::detached);
    };
  }
}

std::expected<BrowserLoginBegun, std::string> BrowserLogin::begin(
    std::string_view base_url, std::optional<std::string_view> device_name) {
  auto pkce = generate_pkce(ports_.random);
  if (!pkce) return std::unexpected(pkce.error().message());

  // A name that is blank after trimming falls back to the default device name.
  std::string name = device_name ? detail::trim_white_space(*device_name) : std::string();
  if (name.empty()) name = kDefaultBrowserDeviceName;

  // The trimmed base both builds the authorize URL and is kept with the attempt for the code
  // exchange.
  std::string base = trim_trailing_slashes(base_url);
  auto url = authorize_url(base, pkce->challenge, pkce->state, name);
  if (!url) return std::unexpected(std::move(url.error()));

  // Recorded before the browser opens: the completion URL may come back before open_url returns.
  pending_.set(PendingAuth{.code_verifier = std::move(pkce->verifier),
                           .state = std::move(pkce->state),
                           .base_url = std::move(base),
                           .device_name = std::move(name),
                           .created = ports_.now()});
  BrowserLoginBegun begun{.authorize_url = *url, .opened = true};
  // A browser that fails to open is not an error: the URL is still returned with opened false for
  // the caller to show, and the pending attempt stays recorded.
  if (auto opened = ports_.opener->open_url(*url); !opened) {
    // The address itself stays out of the log: it carries the attempt's state.
    fmt::print(stderr, "darsk-drive: no browser could open the sign-in page: {}\n", opened.error());
    begun.opened = false;
  }
  return begun;
}

void BrowserLogin::cancel() {
  // The pending attempt goes first, so a completion arriving later finds nothing to match; the
  // cancel port then marks any exchange in flight as cancelled.
  pending_.clear();
  if (ports_.cancel) ports_.cancel->cancel();
}

void BrowserLogin::handle_open_url_event(std::string_view payload) {
  auto urls = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  // Malformed JSON or a payload that is not an array is dropped without a sign.
  if (urls.is_discarded() || !urls.is_array()) return;
  std::vector<std::string> texts;
  for (const auto& element : urls) {
    // One bad element drops the whole batch: every element is checked before any is handled.
    if (!element.is_string()) return;
    detail::CurlUrl parsed;
    if (parsed.parse(element.get<std::string>()) != CURLUE_OK) return;
    texts.push_back(element.get<std::string>());
  }
  for (const auto& text : texts) handle_deep_link(text);
}

void BrowserLogin::handle_deep_link(std::string_view url_text) {
  detail::CurlUrl url;
  if (url.parse(std::string(url_text)) != CURLUE_OK) return;
  auto scheme = url.part(CURLUPART_SCHEME);
  auto host = url.part(CURLUPART_HOST);
  // The scheme compares without regard to ASCII case, the host exactly.
  if (scheme && rt::equals_ignoring_ascii_case(*scheme, kAppScheme) && host && *host == kAuthHost) {
    CompletionParams params = read_completion_query(url.part(CURLUPART_QUERY).value_or(""));
    // An auth URL without a code ends here and is not re-emitted as a deep link.
    if (!params.code) return;
    ports_.spawn(complete_browser_login(std::move(*params.code), std::move(params.state)));
    return;
  }
  if (ports_.emit) {
    // The URL as libcurl renders it is emitted, or the raw text if that fails.
    std::string text = url.part(CURLUPART_URL).value_or(std::string(url_text));
    ports_.emit(kDeepLinkEvent, nlohmann::ordered_json(rt::utf8_lossy(text)));
  }
}

boost::asio::awaitable<void> BrowserLogin::complete_browser_login(
    std::string code, std::optional<std::string> state) {
  // Without a state no pending attempt can match, so the URL is ignored.
  if (!state) co_return;
  // Only an attempt matching this state, judged at the current time, goes on; otherwise the
  // completion is dropped with no event.
  std::optional<PendingAuth> attempt = pending_.take_matching(*state, ports_.now());
  if (!attempt) co_return;

  SignInControl control;
  control.cancel = ports_.cancel;
  // The ticket is taken before the exchange, so a cancel issued while it runs is seen below; with
  // no cancel port it is 0.
  control.ticket = ports_.cancel ? ports_.cancel->ticket() : 0;
  auto body = [base = attempt->base_url, code = std::move(code),
               verifier = attempt->code_verifier, control] {
    return exchange_authorization_code(base, code, verifier, control);
  };
  auto joined = co_await rt::spawn_blocking(runtime_, std::move(body));
  if (!joined) {
    // A failed join becomes a terminal API error, turned into sign-in page text like any exchange
    // failure.
    emit_auth_complete(false, sign_in_page_text(api::ApiError::terminal(joined.error().message),
                                                attempt->base_url));
    co_return;
  }
  if (!*joined) {
    emit_auth_complete(false, sign_in_page_text(joined->error(), attempt->base_url));
    co_return;
  }
  // A cancel during the exchange drops the token response silently: no bring-up and no event.
  if (control.cancel && control.cancel->cancelled(control.ticket)) co_return;
  // The bring_up port's error text goes to the page as is.
  auto brought_up = co_await ports_.bring_up(std::move(attempt->base_url), std::move(**joined),
                                             std::move(attempt->device_name));
  if (brought_up) {
    emit_auth_complete(true, std::nullopt);
  } else {
    emit_auth_complete(false, std::move(brought_up.error()));
  }
}

void BrowserLogin::emit_auth_complete(bool ok, std::optional<std::string> error) {
  // Without an emit port the outcome is dropped.
  if (ports_.emit) ports_.emit(kAuthCompleteEvent, auth_complete_payload(ok, error));
}

}  // namespace darsk::app
