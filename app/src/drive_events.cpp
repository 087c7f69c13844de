/*
 * Converts sync daemon statuses and events into the JSON the page receives and into the tray's
 * tooltip and menu texts. Variant types are handled with std::visit over an Overloaded set of
 * lambdas, one per alternative. forward_daemon_events reads one daemon's broadcast in a loop and
 * emits every event to the shell. It updates the tray on state changes only while its generation
 * is still current in the TrayGate. drive_status builds a snapshot from the engine and root slots,
 * each locked in turn.
 */
#include "darsk/app/drive_events.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <type_traits>
#include <utility>

#include "darsk/app/tray_menu.hpp"
#include "darsk/rt/utf8.hpp"

namespace darsk::app {
namespace {

using nlohmann::ordered_json;
using sync::DaemonEvent;
using sync::SyncStatus;

// Merges several lambdas into one visitor whose call operator overloads all of them.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

ordered_json optional_text(const std::optional<std::string>& text) {
  // An absent value becomes JSON null, not a missing key.
  if (!text) return nullptr;
  return *text;
}

std::string_view activity_kind_name(sync::ActivityKind kind) {
  switch (kind) {
    case sync::ActivityKind::Synced: return "synced";
    case sync::ActivityKind::Unlinked: return "unlinked";
    case sync::ActivityKind::Selected: return "selected";
    case sync::ActivityKind::Deselected: return "deselected";
  }
  // Reached only for a value outside the listed enumerators, which is reported as synced.
  return "synced";
}

// The window gives each its own text and, for held deletions, the two choices.
std::string_view error_cause_name(sync::ErrorCause cause) {
  switch (cause) {
    // None maps to the same name as the fallback below.
    case sync::ErrorCause::None: return "other";
    case sync::ErrorCause::FolderMissing: return "folderMissing";
    case sync::ErrorCause::FolderEmpty: return "folderEmpty";
    case sync::ErrorCause::FolderUnknown: return "folderUnknown";
    case sync::ErrorCause::OtherAccount: return "otherAccount";
    case sync::ErrorCause::OtherEngine: return "otherEngine";
    case sync::ErrorCause::DeletionsHeld: return "deletionsHeld";
  }
  return "other";
}

// Each count goes under a fixed key, in this order, because ordered_json keeps insertion order.
ordered_json summary_json(const sync::SyncSummary& s) {
  ordered_json out = ordered_json::object();
  out["uploaded"] = s.uploaded;
  out["downloaded"] = s.downloaded;
  out["moved"] = s.moved;
  out["deleted"] = s.deleted;
  out["conflicts"] = s.conflicts;
  out["skipped"] = s.skipped;
  return out;
}

}  // namespace

std::string tray_status_text(const SyncStatus& status) {
  return std::visit(
      Overloaded{
          [](const SyncStatus::Idle&) -> std::string { return "idle"; },
          [](const SyncStatus::Syncing& s) -> std::string {
            // The workspace id is added when known, e.g. a workspace_id of "ws1" gives "syncing
            // ws1".
            return s.workspace_id ? "syncing " + *s.workspace_id : std::string("syncing");
          },
          [](const SyncStatus::Paused&) -> std::string { return "paused"; },
          [](const SyncStatus::Offline&) -> std::string { return "offline \u2014 retrying"; },
          [](const SyncStatus::AuthRequired&) -> std::string { return "sign-in required"; },
          [](const SyncStatus::Error& e) -> std::string { return "error: " + e.message; },
      },
      status.value);
}

ordered_json status_object(const SyncStatus& status) {
  ordered_json out = ordered_json::object();
  std::visit(Overloaded{
                 [&](const SyncStatus::Idle&) { out["state"] = "idle"; },
                 [&](const SyncStatus::Syncing& s) {
                   out["state"] = "syncing";
                   out["activeWs"] = optional_text(s.workspace_id);
                 },
                 [&](const SyncStatus::Paused&) { out["state"] = "paused"; },
                 [&](const SyncStatus::Offline& o) {
                   out["state"] = "offline";
                   // The reason key is left out when the reason is empty.
                   if (!o.reason.empty()) out["reason"] = rt::utf8_lossy(o.reason);
                   if (o.retry_at) {
                     // Milliseconds since the clock's epoch, e.g. a retry time 1.5 s past the
                     // epoch gives 1500.
                     out["retryAt"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                          o.retry_at->time_since_epoch())
                                          .count();
                   }
                 },
                 [&](const SyncStatus::AuthRequired&) { out["state"] = "authRequired"; },
                 [&](const SyncStatus::Error& e) {
                   out["state"] = "error";
                   out["message"] = e.message;
                 },
             },
             status.value);
  return out;
}

void serialize_drive_state(ordered_json& object, const SyncStatus& status) {
  // The status is nested under "state", so a paused status gives {"state":{"state":"paused"}}.
  object["state"] = status_object(status);
}

ordered_json daemon_event_json(const DaemonEvent& event) {
  ordered_json out = ordered_json::object();
  std::visit(Overloaded{
                 [&](const DaemonEvent::StateChanged& e) {
                   out["type"] = "stateChanged";
                   serialize_drive_state(out, e.status);
                 },
                 [&](const DaemonEvent::WorkspaceSynced& e) {
                   out["type"] = "workspaceSynced";
                   out["wsId"] = e.ws_id;
                   out["summary"] = summary_json(e.summary);
                 },
                 [&](const DaemonEvent::Activity& e) {
                   out["type"] = "activity";
                   out["wsId"] = optional_text(e.ws_id);
                   out["kind"] = activity_kind_name(e.kind);
                   out["relPath"] = optional_text(e.rel_path);
                   out["detail"] = e.detail;
                 },
                 [&](const DaemonEvent::Error& e) {
                   out["type"] = "error";
                   out["wsId"] = optional_text(e.ws_id);
                   out["message"] = e.message;
                   // The cause key is written only for a specific cause; None leaves it out.
                   if (e.cause != sync::ErrorCause::None) out["cause"] = error_cause_name(e.cause);
                 },
                 [&](const DaemonEvent::Progress& e) {
                   const sync::SyncProgress& p = e.progress;
                   out["type"] = "progress";
                   out["wsId"] = e.ws_id;
                   out["done"] = p.done;
                   out["total"] = p.total;
                   out["uploaded"] = p.uploaded;
                   out["downloaded"] = p.downloaded;
                   out["relPath"] = optional_text(p.rel_path);
                   out["fileBytesDone"] = p.file_bytes_done;
                   out["fileBytes"] = p.file_bytes;
                 },
             },
             event.value);
  return out;
}

std::string compact_json(const ordered_json& value) {
  // A file name with bytes that are not UTF-8 must not cost the user the whole event.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void show_status_on_tray(ShellPort& shell, const SyncStatus& status) {
  const std::string title = tray_title(tray_status_text(status));
  if (auto tray = shell.tray_by_id(kTrayIconId)) tray->set_tooltip(title);
  if (auto items = shell.tray_menu_items()) {
    if (items->status) items->status->set_text(title);
    if (items->pause_resume) {
      // The pause/resume item is enabled again on every status and reads as resume only while
      // paused.
      const bool paused = status.kind() == sync::SyncStatusKind::Paused;
      items->pause_resume->set_text(std::string(paused ? kResumeSyncingText : kPauseSyncingText));
      items->pause_resume->set_enabled(true);
    }
  }
}

// The same items as show_status_on_tray, but with the pause label and the item disabled, since
// there is no engine to pause.
void show_signed_out_tray(ShellPort& shell) {
  if (auto tray = shell.tray_by_id(kTrayIconId)) {
    tray->set_tooltip(std::string(kTrayNotSignedInText));
  }
  if (auto items = shell.tray_menu_items()) {
    if (items->status) items->status->set_text(std::string(kTrayNotSignedInText));
    if (items->pause_resume) {
      items->pause_resume->set_text(std::string(kPauseSyncingText));
      items->pause_resume->set_enabled(false);
    }
  }
}

boost::asio::awaitable<void> forward_daemon_events(std::shared_ptr<ShellPort> shell,
                                                   sync::EventReceiver events,
                                                   std::shared_ptr<TrayGate> gate,
                                                   std::uint64_t generation) {
  for (;;) {
    auto next = co_await events.receive();
    if (!next) {
      if (next.error().kind == rt::BroadcastErrorKind::lagged) continue;  // lost events: skipped
      co_return;  // closed: the daemon has ended and its handle is gone
    }
    if (const auto* changed = std::get_if<DaemonEvent::StateChanged>(&next->value)) {
      // Only the tray depends on the generation; the page still receives every event, including
      // those of a superseded daemon until its broadcast closes.
      gate->run_if_current(generation, [&] { show_status_on_tray(*shell, changed->status); });
    }
    shell->emit_event(std::string(kDriveEventName), compact_json(daemon_event_json(*next)));
  }
}

boost::asio::awaitable<ordered_json> drive_status(DriveState& state) {
  // With no engine, a default status is reported, and running set to false tells this case apart
  // from a real status.
  SyncStatus status;
  bool running = false;
  {
    auto engine = co_await state.engine->lock();
    if (*engine) {
      status = (*engine)->daemon_status();
      running = true;
    }
  }
  std::optional<std::filesystem::path> root;
  {
    auto slot = co_await state.sync_root->lock();
    root = *slot;
  }
  ordered_json out = ordered_json::object();
  serialize_drive_state(out, status);
  out["running"] = running;
  // The root is reported as null when none is chosen.
  out["root"] = root ? ordered_json(rt::utf8_lossy(root->native())) : ordered_json(nullptr);
  // close_quits is read atomically, without any slot lock.
  out["closeQuits"] = state.close_quits->load();
  co_return out;
}

}  // namespace darsk::app
