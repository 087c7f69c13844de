// start_engine: the one routine that starts the sync engine for an account. It checks that a
// token is stored, prepares the account's data folder (mode 0700) and its record in the accounts
// file, builds the service client and the daemon's configuration, then, under lifecycle_lock,
// ends any running daemon before it starts the new one, records it in DriveState, asks for a
// first sync and starts the event forwarder.
//
// A start that fails returns before lifecycle_lock is taken: DriveState and a running daemon stay
// as they were, and no record is written. The token is read only to check that it exists; it is
// never kept, logged or put into a text.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "darsk/app/drive_app.hpp"

namespace darsk::app {

inline constexpr std::chrono::seconds kEnginePollInterval{60};

// "no stored credentials for {} — call drive_login first"
std::string no_stored_credentials_text(std::string_view base_url);

// `base_url` as the caller has it (texts and signed_in_base_url keep it so; everything durable
// uses it normalised), `root` and `device_label` unchanged. Success, or the credential store's
// text, the no-credentials text, kNoDataDirText or the folder creation's system text.
boost::asio::awaitable<std::expected<void, std::string>> start_engine(
    DriveApp& app, std::string base_url, std::string organization_id, std::filesystem::path root,
    std::string device_label);

}  // namespace darsk::app
