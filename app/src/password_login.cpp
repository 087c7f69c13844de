/*
 * Runs the email-and-password sign-in. It checks the service URL, then runs the blocking sign-in
 * request through rt::spawn_blocking so it stays off the coroutine's executor. It maps every
 * failure to page text with sign_in_page_text, and only after a successful answer hands the device
 * token to the bring_up step. The optional cancel object is read twice: once for its ticket before
 * the request and once after the answer.
 */
#include "darsk/app/password_login.hpp"

#include "darsk/app/service_url.hpp"
#include "darsk/app/sign_in_requests.hpp"
#include "darsk/rt/spawn_blocking.hpp"

namespace darsk::app {

boost::asio::awaitable<std::expected<SignedInDevice, std::string>> drive_login(
    rt::Runtime& runtime, DriveLoginArgs args, BringUpEngine bring_up,
    std::shared_ptr<SignInCancel> cancel) {
  // Trailing slashes are trimmed so that appending the endpoint path never produces "//".
  std::string base = trim_trailing_slashes(args.base_url);
  if (auto checked = check_service_url(base, "/api/auth/sign-in/email"); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  SignInControl control;
  // With no cancel object the ticket is 0 and no cancel check is ever made.
  control.ticket = cancel ? cancel->ticket() : 0;
  control.cancel = cancel;
  // The body captures copies of everything it uses, so it does not depend on args or any other
  // state of this coroutine while it runs elsewhere.
  auto body = [base, email = args.email, password = std::move(args.password),
               device_name = args.device_name, control] {
    return sign_in_with_password(base, email, password, device_name, control);
  };
  auto joined = co_await rt::spawn_blocking(runtime, std::move(body));
  // The outer expected failing means the blocking task itself did not complete. The inner expected
  // carries the sign-in's own API error.
  if (!joined) {
    co_return std::unexpected(
        sign_in_page_text(api::ApiError::terminal(joined.error().message), base));
  }
  if (!*joined) co_return std::unexpected(sign_in_page_text(joined->error(), base));
  // A cancel that came as the answer arrived still counts: the user has left the form.
  if (control.cancel && control.cancel->cancelled(control.ticket)) {
    co_return std::unexpected(std::string(kSignInCancelledPageText));
  }
  api::DeviceTokenResponse response = std::move(**joined);
  // bring_up gets the base URL as the caller gave it, not the trimmed copy that was used for the
  // request.
  co_return co_await bring_up(std::move(args.base_url), std::move(response),
                              std::move(args.device_name));
}

nlohmann::ordered_json signed_in_device_json(const SignedInDevice& device) {
  nlohmann::ordered_json out;
  out["deviceId"] = device.device_id;
  out["organizationId"] = device.organization_id;
  return out;
}

}  // namespace darsk::app
