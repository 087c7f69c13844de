// Node rows between the table and NodeRow: the one write statement, shared by upsert_node and the
// journal's finalize step, and the typed read of one result row.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>

#include "darsk/sync/store/rows.hpp"
#include "darsk/sync/store/store_error.hpp"
#include "store/sqlite.hpp"

namespace darsk::sync {

// Column i of every node read is the i-th name of this list.
inline constexpr std::string_view kNodeColumns =
    "workspace_id, remote_id, kind, parent_remote_id, name, rel_path, content_hash, etag, file_id, "
    "local_size, local_mtime_ns, local_ctime_ns";

// A row as read, before its kind and file time are interpreted.
struct RawNodeRow {
  std::string workspace_id;
  std::string remote_id;
  std::string kind;
  std::optional<std::string> parent_remote_id;
  std::string name;
  std::string rel_path;
  std::optional<std::string> content_hash;
  std::string etag;
  std::optional<std::string> file_id;
  std::optional<std::int64_t> local_size;
  std::optional<std::string> local_mtime_ns;
  std::optional<std::string> local_ctime_ns;
};

// Inserts the row, or replaces all ten non-key columns of the stored one.
StoreResult<void> upsert_node_row(sqlite3* db, const NodeRow& row);
// The same through a statement from prepare_upsert_node, reused row after row.
StoreResult<sqlite::Statement> prepare_upsert_node(sqlite3* db);
StoreResult<void> upsert_node_row(sqlite::Statement& upsert, const NodeRow& row);

// Reads the current row of a statement whose columns are kNodeColumns.
StoreResult<RawNodeRow> map_node_row(const sqlite::Statement& stmt);

// Fails with InvalidKind for a kind other than "file" or "folder"; a file time that does not
// parse reads as absent.
StoreResult<NodeRow> node_row_from_raw(RawNodeRow raw);

}  // namespace darsk::sync
