// The events the daemon publishes on its broadcast, and the records they carry. Events never make
// the daemon wait; a listener gets its own copy of each (see darsk/rt/broadcast.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "darsk/sync/daemon/sync_status.hpp"

namespace darsk::sync {

// What one pass or one cycle did. Counted by the apply step; a cycle reports the sum of its passes.
struct SyncSummary {
  std::uint64_t uploaded = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t moved = 0;
  std::uint64_t deleted = 0;
  std::uint64_t conflicts = 0;
  std::uint64_t skipped = 0;

  SyncSummary& operator+=(const SyncSummary& other) {
    uploaded += other.uploaded;
    downloaded += other.downloaded;
    moved += other.moved;
    deleted += other.deleted;
    conflicts += other.conflicts;
    skipped += other.skipped;
    return *this;
  }

  friend bool operator==(const SyncSummary&, const SyncSummary&) = default;
};

// An item a pass left out, and why: the cycle names each in an Activity, so that one item that
// cannot be synced is seen and never stops the others.
struct SkippedItem {
  std::string rel_path;  // root-relative; for a service item without a place, its name
  std::string reason;

  friend bool operator==(const SkippedItem&, const SkippedItem&) = default;
};

// The order is the kind's number. Nothing emits Unlinked; every consumer accepts it.
enum class ActivityKind : std::uint8_t { Synced, Unlinked, Selected, Deselected };

// How far a pass has come through its transfers: `done` of `total` uploads and downloads, and
// of the file being sent in parts, `file_bytes_done` of `file_bytes`.
struct SyncProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t uploaded = 0;
  std::uint64_t downloaded = 0;
  std::optional<std::string> rel_path = std::nullopt;  // the file being sent in parts, if any
  std::uint64_t file_bytes_done = 0;
  std::uint64_t file_bytes = 0;

  friend bool operator==(const SyncProgress&, const SyncProgress&) = default;
};

// Why a cycle synced nothing on purpose, for the window to say so and offer what fits.
enum class ErrorCause : std::uint8_t {
  None,           // any other failure
  FolderMissing,  // the sync folder is not there (unmounted, moved away)
  FolderEmpty,    // an empty folder in place of the synced one
  FolderUnknown,  // a folder without the marker, with content, in place of the synced one
  OtherAccount,   // the folder's marker names another account
  OtherEngine,    // another engine syncs the folder or the store, or the marker names another store
  DeletionsHeld,  // more than half of the synced items would be deleted on one side's word
};

// The order is the event's tag.
enum class DaemonEventKind : std::uint8_t { StateChanged, WorkspaceSynced, Activity, Error, Progress };

struct DaemonEvent {
  struct StateChanged {
    SyncStatus status;
    friend bool operator==(const StateChanged&, const StateChanged&) = default;
  };
  struct WorkspaceSynced {
    std::string ws_id;
    SyncSummary summary;
    friend bool operator==(const WorkspaceSynced&, const WorkspaceSynced&) = default;
  };
  struct Activity {
    std::optional<std::string> ws_id;
    ActivityKind kind = ActivityKind::Synced;
    std::optional<std::string> rel_path;
    std::string detail;
    friend bool operator==(const Activity&, const Activity&) = default;
  };
  struct Error {
    std::optional<std::string> ws_id;
    std::string message;
    ErrorCause cause = ErrorCause::None;
    friend bool operator==(const Error&, const Error&) = default;
  };

  // Sent while a pass transfers files, at most a few times a second, so a long pass is seen to
  // move; a listener may drop any of them.
  struct Progress {
    std::string ws_id;
    SyncProgress progress;
    friend bool operator==(const Progress&, const Progress&) = default;
  };

  using Value = std::variant<StateChanged, WorkspaceSynced, Activity, Error, Progress>;

  template <class Kind>
    requires(!std::is_same_v<std::remove_cvref_t<Kind>, DaemonEvent> &&
             std::is_constructible_v<Value, Kind &&>)
  DaemonEvent(Kind kind) : value(std::move(kind)) {}  // NOLINT: implicit by design

  DaemonEventKind kind() const { return static_cast<DaemonEventKind>(value.index()); }

  Value value;

  friend bool operator==(const DaemonEvent&, const DaemonEvent&) = default;
};

}  // namespace darsk::sync
