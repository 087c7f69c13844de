// The two entries that end in an engine start: the bring-up after a sign-in, which stores the new
// device token first and then picks the sync root, and the drive command drive_start, which starts
// the engine from what is already stored (the token, and the organisation in the accounts file).
//
// Root choice, first match wins:
//   bring-up:    the folder chosen in this process (sync_root), the account's stored root, the
//                default root "Velka Drive/{organisation name as a folder name, or account key}"
//   drive_start: the `root` argument, the account's stored root, "Velka Drive/{account key}"
// A `root` argument is read as the user typed it: "~/" stands for the profile folder, and an empty
// or other relative root is refused, since the engine would sync (and trash files in) a folder
// below whatever the working directory happens to be.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "darsk/api/wire.hpp"
#include "darsk/app/bring_up_port.hpp"
#include "darsk/app/command_args.hpp"
#include "darsk/app/drive_app.hpp"

namespace darsk::app {

// The label drive_start gives the engine.
inline constexpr std::string_view kDriveStartDeviceLabel = "Velka Desktop";

// "no cached organization for {} — call drive_login first"
std::string no_cached_organization_text(std::string_view base_url);

// Writes the response's token (replacing a stored one; it stays stored whatever follows), picks the
// root while holding sync_root, releases it, and starts the engine with `base_url` as received.
// The device and organisation ids, or the credential store's or the engine start's text.
boost::asio::awaitable<std::expected<SignedInDevice, std::string>> bring_up_engine_after_login(
    DriveApp& app, std::string base_url, api::DeviceTokenResponse response,
    std::string device_label);

// Success, or the credential store's text, the no-credentials text, the no-organisation text, a
// refused root's text, or the engine start's text. Writes nothing itself.
boost::asio::awaitable<std::expected<void, std::string>> drive_start(DriveApp& app, StartArgs args);

}  // namespace darsk::app
