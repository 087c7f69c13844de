// The drive command drive_login: e-mail and password sign-in, a device token for this computer,
// then the engine bring-up.
//
// Before any request the base URL passes the browser route's checks (https unless the host is a
// loopback host, no credentials in the URL), so a password is never sent in the clear to another
// machine. Nothing is written to the machine before the bring-up; the password lives only in the
// arguments and the one request, and is never logged.
#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>

#include "darsk/app/bring_up_port.hpp"
#include "darsk/app/sign_in_requests.hpp"
#include "darsk/rt/runtime.hpp"

namespace darsk::app {

// The page's arguments "baseUrl", "email", "password", "deviceName" (all required texts; the shell
// refuses the call before it runs otherwise).
struct DriveLoginArgs {
  std::string base_url;
  std::string email;
  std::string password;
  std::string device_name;  // sent and used as the label unchanged, not trimmed
};

// The requests run on the runtime's blocking pool; the bring-up receives the base URL as passed.
// The result, or the text for the page: for a failed request a French text chosen by the error's
// kind (refused sign-in, service unreachable or unavailable, any other failure), its technical
// detail written to standard error; a base-URL check's plain text; or the bring-up's text
// unchanged. `cancel` (when given) ends the requests in flight and keeps a sign-in whose answer
// came after the cancel from the bring-up: kSignInCancelledPageText.
boost::asio::awaitable<std::expected<SignedInDevice, std::string>> drive_login(
    rt::Runtime& runtime, DriveLoginArgs args, BringUpEngine bring_up,
    std::shared_ptr<SignInCancel> cancel = nullptr);

// {"deviceId": ..., "organizationId": ...}, in that order: what the page receives.
nlohmann::ordered_json signed_in_device_json(const SignedInDevice& device);

}  // namespace darsk::app
