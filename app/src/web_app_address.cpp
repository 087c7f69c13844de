/*
 * Chooses the web application's address. The build default is used unless the environment gives a
 * non-empty value that passes check_service_url and has an http or https scheme. In that case the
 * value is used with its trailing slashes removed. A refused value keeps the default and records
 * the reason in refused.
 */
#include "darsk/app/web_app_address.hpp"

#include "darsk/app/origin.hpp"
#include "darsk/app/service_url.hpp"

namespace darsk::app {

WebAppAddress choose_web_app_address(std::string_view build_default,
                                     std::optional<std::string_view> environment) {
  WebAppAddress out{std::string(build_default), false, std::nullopt};
  if (!environment || environment->empty()) return out;
  const std::string trimmed = trim_trailing_slashes(*environment);
  // The same rules as a service's base URL: parsed, https unless loopback, no credentials.
  auto checked = check_service_url(trimmed, "");
  if (!checked) {
    out.refused = std::move(checked.error());
    return out;
  }
  const auto scheme = url_scheme(trimmed);
  if (scheme != "http" && scheme != "https") {
    out.refused = "the web application's address must be http(s)";
    return out;
  }
  out.url = trimmed;
  out.from_environment = true;
  return out;
}

}  // namespace darsk::app
