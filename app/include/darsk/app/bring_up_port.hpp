// What both sign-in routes hand a new device token to: the engine bring-up, which stores the
// token, chooses the sync root and starts the engine. The shell binds the application handle and
// the DriveState into it; tests pass their own.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "darsk/api/wire.hpp"

namespace darsk::app {

struct SignedInDevice {
  std::string device_id;
  std::string organization_id;

  bool operator==(const SignedInDevice&) const = default;
};

// base URL as the sign-in received it, the token reply, the device label; the device and
// organisation ids, or the bring-up's error text (passed on unchanged).
using BringUpEngine = std::function<boost::asio::awaitable<std::expected<SignedInDevice, std::string>>(
    std::string base_url, api::DeviceTokenResponse response, std::string device_label)>;

}  // namespace darsk::app
