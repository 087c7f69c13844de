// The daemon's status and events as the user sees them: the tray's texts, the status object and
// the "drive://event" payloads the web pages receive, the event forwarder that carries them, and
// the drive_status command.
//
// The JSON is written with nlohmann::ordered_json, so members keep the order written here; payloads
// are compact, every listed member is present (null where a value is missing), and the summary's
// counters are exact unsigned 64-bit integers. Text that is not valid UTF-8 (a path, a message) is
// written with U+FFFD in place of the bad bytes rather than failing the event.
//
// Thread safety: the functions share nothing; the forwarder touches the tray only through the
// ShellPort, whose calls may come from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "darsk/app/drive_state.hpp"
#include "darsk/app/shell_port.hpp"
#include "darsk/sync/daemon/daemon_channels.hpp"

namespace darsk::app {

inline constexpr std::string_view kDriveEventName = "drive://event";

// "idle", "syncing", "syncing {ws}", "paused", "offline — retrying", "sign-in required",
// "error: {message}".
std::string tray_status_text(const sync::SyncStatus& status);

// {"state": "idle"}, {"state": "syncing", "activeWs": ws-or-null}, ..., {"state": "error",
// "message": ...}.
nlohmann::ordered_json status_object(const sync::SyncStatus& status);

// Writes the member "state" with the status object into `object` (after its members so far).
void serialize_drive_state(nlohmann::ordered_json& object, const sync::SyncStatus& status);

// The payload object of one event, "type" first.
nlohmann::ordered_json daemon_event_json(const sync::DaemonEvent& event);

// A JSON value as one compact text; invalid UTF-8 in strings becomes U+FFFD.
std::string compact_json(const nlohmann::ordered_json& value);

// The tray for a new status: tooltip and status item "Velka Drive — {text}", the pause/resume item
// "Resume syncing" while paused and "Pause syncing" otherwise, enabled. A missing tray icon or
// missing items skip that change only.
void show_status_on_tray(ShellPort& shell, const sync::SyncStatus& status);

// The tray of a signed-out application: tooltip and status item "Velka Drive — not signed in",
// the pause/resume item "Pause syncing", disabled.
void show_signed_out_tray(ShellPort& shell);

// The forwarder's body: until the broadcast closes, retitles the tray for every StateChanged (only
// while `generation` is current on `gate`) and then emits every event as "drive://event". Events
// lost to lagging are skipped; the forwarder goes on with the next one.
boost::asio::awaitable<void> forward_daemon_events(std::shared_ptr<ShellPort> shell,
                                                   sync::EventReceiver events,
                                                   std::shared_ptr<TrayGate> gate,
                                                   std::uint64_t generation);

// {"state": status object, "running": bool, "root": the sync folder in use or chosen (null: none
// yet), "closeQuits": bool}: the running daemon's stored status, or Idle and false when no engine
// runs. Holds each slot only for the copy; never fails.
boost::asio::awaitable<nlohmann::ordered_json> drive_status(DriveState& state);

}  // namespace darsk::app
