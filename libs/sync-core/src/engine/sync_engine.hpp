// What every cycle, pass and apply step of one daemon works through: the service client, the
// state store, the runtime whose blocking pool runs the disk work, and the local file-system seam.
//
// Ownership: the daemon task owns its SyncEngine and lends it by reference; the Runtime must
// outlive it. WatchState borrows the daemon's shared echo map and dirty set.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "darsk/api/drive_api.hpp"
#include "darsk/sync/daemon/daemon_event.hpp"
#include "darsk/sync/daemon/folder_marker.hpp"
#include "darsk/sync/disk/file_system.hpp"
#include "darsk/sync/model/item_tree.hpp"
#include "darsk/sync/model/planner.hpp"
#include "darsk/sync/store/store.hpp"
#include "darsk/sync/watch/echo.hpp"
#include "disk/folder_traits.hpp"
#include "engine/skip_reason.hpp"

namespace darsk::rt {
class Runtime;
}

namespace darsk::sync {

// Every engine call names this workspace.
inline constexpr std::string_view kWorkspaceId = "drive";
inline constexpr std::string_view kWorkspaceName = "Velka Drive";

// What to do with deletions held back for their number: keep the items (each side gets its copy
// back) or carry the deletions out.
enum class HeldDeletionChoice : std::uint8_t { Keep, Delete };

// A download whose name the local file system refused: the same version at the same place is
// refused again, so it is not fetched again for that.
struct RefusedDownload {
  std::filesystem::path target;  // the local path it was to take
  std::optional<std::string> content_hash;
  std::string reason;  // the file system's words
};

// An item whose operation failed for itself. It is tried again in a later cycle, after a wait
// that grows with each failure up to about an hour; a change of the operation or of the item on
// either side tries it at once.
struct ItemRetry {
  PlanOp op;              // the operation that failed
  std::string sides;      // the item's state on both sides then: listed tag, scanned size and times
  ItemSkip skip;          // how it was named then; it is named so while it waits
  unsigned failures = 0;
  std::uint64_t cycle = 0;  // the cycle of the last failure
  std::chrono::steady_clock::time_point not_before;
};

struct SyncEngine {
  rt::Runtime* runtime = nullptr;       // its blocking pool runs store, scan, hash and disk work
  std::shared_ptr<api::DriveApi> api;   // the service client
  Store store;                          // the account's state database
  std::shared_ptr<FileSystem> fs;       // the local disk the engine writes (POSIX, or a faulty one)
  // By item, for the daemon's life: the apply step alone reads and writes it, one operation at
  // a time. A new name or new content on the service, or another sync folder, is tried again.
  std::unordered_map<ItemId, RefusedDownload> refused_downloads = {};
  // The account the sync folder's marker must name.
  std::string service_address = {};
  std::string organization_id = {};
  // The lock on the sync folder this engine syncs, taken at its first cycle there.
  std::optional<EngineFileLock> folder_lock = {};
  // The user's answer to deletions held back for their number, for the next pass that holds
  // them; dropped at the end of the cycle after it was given.
  std::optional<HeldDeletionChoice> held_deletion_choice = {};
  // By item, for the daemon's life, as refused_downloads: a restart tries every item again once,
  // which costs one request each and keeps the store's format as it is.
  // Keyed by the item's id and the operation's kind.
  std::unordered_map<std::string, ItemRetry> retries = {};
  std::uint64_t cycle = 0;  // the cycles begun so far
  std::function<std::chrono::steady_clock::time_point()> clock = [] {
    return std::chrono::steady_clock::now();
  };
  // The daemon's poll interval: a cycle that finds the service unreachable says when the next
  // try comes at the latest. Zero: not known.
  std::chrono::nanoseconds retry_interval = {};
  // Where a pass reports how far its transfers have come; empty: nowhere.
  std::function<void(const SyncProgress&)> on_progress = {};
  // The sync folder's file system, found out at the first cycle of each folder; until then (a
  // pass run on its own) the defaults: case kept, a change time of its own.
  std::optional<FolderTraits> folder_traits = std::nullopt;

  const FolderTraits& traits() const {
    static const FolderTraits defaults;
    return folder_traits ? *folder_traits : defaults;
  }
};

// The watcher's shared state; absent (null pointers) when the daemon runs without a watcher.
struct WatchState {
  std::shared_ptr<EchoMap> echo;
  std::shared_ptr<DirtySet> dirty;
};

}  // namespace darsk::sync
