// The remote web application's address. The build names a default; DARSK_WEB_APP_URL, read once
// at start, replaces it for this run (a local stand-in, a test service). The address is granted
// the page bridge, so it must be https unless its host is a loopback host, and carry no user name
// or password; an unusable value is reported and the build's default kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace darsk::app {

inline constexpr std::string_view kWebAppUrlVariable = "DARSK_WEB_APP_URL";

struct WebAppAddress {
  std::string url;
  bool from_environment = false;
  std::optional<std::string> refused;  // why the environment's value was not taken
};

// `environment` is the variable's value, none when it is not set (an empty value counts as not
// set).
WebAppAddress choose_web_app_address(std::string_view build_default,
                                     std::optional<std::string_view> environment);

}  // namespace darsk::app
