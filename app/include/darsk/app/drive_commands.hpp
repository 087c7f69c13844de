// The drive commands that steer the running engine or act on the local folder, and the wiring of
// all twelve drive command bodies into the command router.
//
// Each body answers with JSON null or a plain text. None waits for the daemon to act: a command
// is only queued, and one sent to a daemon that has ended is dropped without a report.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "darsk/app/command_args.hpp"
#include "darsk/app/command_router.hpp"
#include "darsk/app/drive_app.hpp"

namespace darsk::app {

inline constexpr std::string_view kEngineNotRunningText =
    "engine not running \u2014 call drive_login or drive_start first";

enum class EngineControl { Pause, Resume, SyncNow };

// drive_pause, drive_resume, drive_sync_now: queued while the engine slot is held.
boost::asio::awaitable<CommandResult> drive_control(DriveState& state, EngineControl control);

// Records the folder ("~/" expanded; an empty or relative path is refused) and, when an engine
// runs, forwards it as SetRoot.
boost::asio::awaitable<CommandResult> drive_choose_root(DriveApp& app, ChooseRootArgs args);
// drive_resolve_held_deletions: the user's answer to deletions the engine held back for their
// number ("delete" carries them out, "keep" brings the items back), then a cycle.
boost::asio::awaitable<CommandResult> drive_resolve_held_deletions(DriveState& state,
                                                                  bool carry_out);

// The folder in sync_root, or "Velka Drive" in the profile folder; created (a failure is left to
// the opener to report) and handed to the opener as a file:// URI.
boost::asio::awaitable<std::expected<void, std::string>> open_drive_folder(DriveApp& app);
boost::asio::awaitable<CommandResult> drive_open_folder(DriveApp& app);

// Stops the engine, deletes the last signed-in account's token (none stored counts as success),
// and resets the tray to its signed-out texts.
boost::asio::awaitable<CommandResult> drive_logout(DriveApp& app);

// Plugs the twelve drive command bodies into `router`; `app` must outlive every call.
void register_drive_commands(CommandRouter& router, DriveApp& app);

}  // namespace darsk::app
