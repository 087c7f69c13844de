// The row records of the sync state store, as they are written and read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace darsk::sync {

// One row of `sync_workspaces`.
struct WorkspaceRow {
  std::string id;
  std::string name;
  std::string local_root;
  std::optional<std::string> cursor;  // decimal change cursor; absent before the first listing
  bool selected = true;
  // The id the sync folder's marker carries once the folder was first synced; absent before.
  std::optional<std::string> folder_id = {};

  bool operator==(const WorkspaceRow&) const = default;
};

enum class NodeKind { file, folder };

// One row of `nodes`: the last synced state of one remote item, keyed by
// (workspace_id, remote_id).
struct NodeRow {
  std::string workspace_id;
  std::string remote_id;
  NodeKind kind = NodeKind::file;
  std::optional<std::string> parent_remote_id;  // absent at the top of the drive
  std::string name;
  std::string rel_path;
  std::optional<std::string> content_hash;
  std::string etag;  // empty when none is on record
  std::optional<std::string> file_id;
  std::optional<std::int64_t> local_size;
  // Nanoseconds since 1970-01-01 UTC, stored as signed decimal text.
  std::optional<__int128> local_mtime_ns;
  // The file's status-change time with those stats, in the same unit and form; absent in rows
  // written before it was kept, whose files are then judged by size and time alone.
  std::optional<__int128> local_ctime_ns = std::nullopt;

  bool operator==(const NodeRow&) const = default;
};

// The identity, kind and path of one node row, as the prefix operations report the rows they
// touched.
struct PathRow {
  std::string remote_id;
  NodeKind kind = NodeKind::file;
  std::string rel_path;

  bool operator==(const PathRow&) const = default;
};

// The state of a journal entry; stored as "pending", "in_flight" or "done".
enum class OpState { pending, in_flight, done };

// One entry of the crash-recovery journal `ops`.
struct OpRow {
  std::string workspace_id;
  std::string id;
  std::string kind;
  std::string item_key;
  std::string payload;
  OpState state = OpState::pending;
  std::int32_t attempts = 0;
  std::string created_at;  // byte-wise ascending in creation order
  std::optional<std::string> result;

  bool operator==(const OpRow&) const = default;
};

}  // namespace darsk::sync
