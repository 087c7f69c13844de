#include "darsk/app/password_login.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "darsk/app/service_url.hpp"
#include "darsk/app/sign_in_requests.hpp"
#include "darsk/rt/spawn_blocking.hpp"

namespace darsk::app {
namespace {

// What the page shows for a failed request, by the error's kind: the service's own wording and
// the HTTP client's description stay out of the French page and go to the log instead. The
// password is in neither (no request error carries it).
std::string page_text(const api::ApiError& error, std::string_view base) {
  fmt::print(stderr, "darsk-drive: password sign-in at {} failed: {}\n", base, error.message());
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

}  // namespace

boost::asio::awaitable<std::expected<SignedInDevice, std::string>> drive_login(
    rt::Runtime& runtime, DriveLoginArgs args, BringUpEngine bring_up) {
  std::string base = trim_trailing_slashes(args.base_url);
  if (auto checked = check_service_url(base, "/api/auth/sign-in/email"); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  auto body = [base, email = args.email, password = std::move(args.password),
               device_name = args.device_name] {
    return sign_in_with_password(base, email, password, device_name);
  };
  auto joined = co_await rt::spawn_blocking(runtime, std::move(body));
  if (!joined) {
    co_return std::unexpected(page_text(api::ApiError::terminal(joined.error().message), base));
  }
  if (!*joined) co_return std::unexpected(page_text(joined->error(), base));
  api::DeviceTokenResponse response = std::move(**joined);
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
