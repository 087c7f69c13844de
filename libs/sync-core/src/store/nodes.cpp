// Node rows: the last synced state of every remote item, one row per (workspace, remote id).
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "darsk/sync/store/store.hpp"
#include "store/connection.hpp"
#include "store/file_time_text.hpp"
#include "store/node_rows.hpp"
#include "store/sqlite.hpp"

namespace darsk::sync {
namespace {

// Parameters ?1 to ?12 follow the order of kNodeColumns and the bind order in upsert_node_row. On
// conflict, the key pair (workspace_id, remote_id) stays and every other column is overwritten,
// including with NULL.
constexpr std::string_view kUpsertNode =
    "INSERT INTO nodes "
    "(workspace_id, remote_id, kind, parent_remote_id, name, rel_path, content_hash, etag, "
    "file_id, local_size, local_mtime_ns, local_ctime_ns) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
    "ON CONFLICT(workspace_id, remote_id) DO UPDATE SET "
    "kind = excluded.kind, parent_remote_id = excluded.parent_remote_id, name = excluded.name, "
    "rel_path = excluded.rel_path, content_hash = excluded.content_hash, etag = excluded.etag, "
    "file_id = excluded.file_id, local_size = excluded.local_size, "
    "local_mtime_ns = excluded.local_mtime_ns, local_ctime_ns = excluded.local_ctime_ns";

// Built from kNodeColumns, so the selected columns sit at the indexes that map_node_row reads.
const std::string kGetNode = "SELECT " + std::string(kNodeColumns) +
                             " FROM nodes WHERE workspace_id = ?1 AND remote_id = ?2";
const std::string kListNodes =
    "SELECT " + std::string(kNodeColumns) + " FROM nodes WHERE workspace_id = ?1";
// Used only to size the vector in list_nodes.
constexpr std::string_view kCountNodes = "SELECT count(*) FROM nodes WHERE workspace_id = ?1";

constexpr std::string_view kRemoveNode =
    "DELETE FROM nodes WHERE workspace_id = ?1 AND remote_id = ?2";

// EXISTS stops at the first matching row and always yields one row holding 0 or 1.
constexpr std::string_view kHasNodes = "SELECT EXISTS (SELECT 1 FROM nodes WHERE workspace_id = ?1)";

// Below a folder: the paths from "folder/" up to, not including, "folder0" ("0" follows "/"),
// in the column's byte-wise order. A range, unlike LIKE, gives "%" and "_" in names no meaning.
constexpr std::string_view kRemoveBelow =
    "DELETE FROM nodes WHERE workspace_id = ?1 AND rel_path >= ?2 || '/' AND rel_path < ?2 || '0' "
    "RETURNING remote_id, kind, rel_path";
// Only the prefix is rewritten. With ?2 = "a/b" and ?3 = "c", "a/b/x.txt" becomes "c" followed by
// substr from position 4, which is "/x.txt", giving "c/x.txt". The folder's own row "a/b" lies
// outside the range and is left alone.
constexpr std::string_view kMoveBelow =
    "UPDATE nodes SET rel_path = ?3 || substr(rel_path, length(?2) + 1) "
    "WHERE workspace_id = ?1 AND rel_path >= ?2 || '/' AND rel_path < ?2 || '0' "
    "RETURNING remote_id, kind, rel_path";

// Runs a statement with RETURNING remote_id, kind, rel_path and collects each returned row as a
// PathRow. Any read or kind failure returns that error and drops the rows gathered so far.
template <class... Args>
StoreResult<std::vector<PathRow>> path_rows_of(sqlite3* db, std::string_view sql,
                                               const Args&... args) {
  std::vector<PathRow> rows;
  auto stmt = sqlite::prepare_bound(db, sql, args...);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  for (;;) {
    auto has_row = stmt->step();
    if (!has_row) return std::unexpected(std::move(has_row.error()));
    if (!*has_row) break;
    PathRow row;
    std::string kind;
    // The && chain stops at the first column that cannot be read, and that column's error is what
    // lands in error.
    StoreError error{};
    const bool ok = sqlite::read_into(stmt->text(0), row.remote_id, error) &&
                    sqlite::read_into(stmt->text(1), kind, error) &&
                    sqlite::read_into(stmt->text(2), row.rel_path, error);
    if (!ok) return std::unexpected(std::move(error));
    // "folder" sets the kind. "file" leaves the kind a default-constructed PathRow has. Any other
    // text is an InvalidKind error.
    if (kind == "folder") {
      row.kind = NodeKind::folder;
    } else if (kind != "file") {
      return std::unexpected(StoreError::invalid_kind(std::move(kind)));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

// Prepared once so a caller can run upsert_node_row on it row after row.
StoreResult<sqlite::Statement> prepare_upsert_node(sqlite3* db) {
  return sqlite::Statement::prepare(db, kUpsertNode);
}

StoreResult<void> upsert_node_row(sqlite::Statement& upsert, const NodeRow& row) {
  // Stored as the text the table's CHECK accepts: "file" or "folder".
  const char* kind = row.kind == NodeKind::folder ? "folder" : "file";
  std::optional<std::string> mtime;
  // The times are 128-bit nanosecond values, wider than SQLite's 64-bit integers, so they are
  // bound as text from file_time_text. Absent times stay absent and bind as NULL.
  if (row.local_mtime_ns) mtime = file_time_text(*row.local_mtime_ns);
  std::optional<std::string> ctime;
  if (row.local_ctime_ns) ctime = file_time_text(*row.local_ctime_ns);
  // Resetting first lets a statement that already ran for an earlier row take new bindings.
  upsert.reset();
  // The argument order must match ?1 to ?12 of kUpsertNode, since binding is by position.
  auto bound = upsert.bind(row.workspace_id, row.remote_id, kind, row.parent_remote_id, row.name,
                           row.rel_path, row.content_hash, row.etag, row.file_id, row.local_size,
                           mtime, ctime);
  if (!bound) return bound;
  return upsert.execute();
}

// Prepares a fresh statement on every call. For many rows, prepare_upsert_node plus the statement
// overload avoids that cost.
StoreResult<void> upsert_node_row(sqlite3* db, const NodeRow& row) {
  auto upsert = prepare_upsert_node(db);
  if (!upsert) return std::unexpected(std::move(upsert.error()));
  return upsert_node_row(*upsert, row);
}

StoreResult<RawNodeRow> map_node_row(const sqlite::Statement& stmt) {
  using sqlite::read_into;
  // error stays empty unless a read_into fails, in which case it holds that column's error.
  RawNodeRow raw;
  StoreError error{};
  // && stops at the first unreadable column; the later ones are not read.
  const bool ok = read_into(stmt.text(0), raw.workspace_id, error) &&
                  read_into(stmt.text(1), raw.remote_id, error) &&
                  read_into(stmt.text(2), raw.kind, error) &&
                  read_into(stmt.optional_text(3), raw.parent_remote_id, error) &&
                  read_into(stmt.text(4), raw.name, error) &&
                  read_into(stmt.text(5), raw.rel_path, error) &&
                  read_into(stmt.optional_text(6), raw.content_hash, error) &&
                  read_into(stmt.text(7), raw.etag, error) &&
                  read_into(stmt.optional_text(8), raw.file_id, error) &&
                  read_into(stmt.optional_integer(9), raw.local_size, error) &&
                  read_into(stmt.optional_text(10), raw.local_mtime_ns, error) &&
                  read_into(stmt.optional_text(11), raw.local_ctime_ns, error);
  if (!ok) return std::unexpected(std::move(error));
  return raw;
}

StoreResult<NodeRow> node_row_from_raw(RawNodeRow raw) {
  NodeKind kind;
  if (raw.kind == "file") {
    kind = NodeKind::file;
  } else if (raw.kind == "folder") {
    kind = NodeKind::folder;
  } else {
    return std::unexpected(StoreError::invalid_kind(std::move(raw.kind)));
  }
  std::optional<__int128> mtime;
  if (raw.local_mtime_ns) mtime = parse_file_time_text(*raw.local_mtime_ns);
  std::optional<__int128> ctime;
  if (raw.local_ctime_ns) ctime = parse_file_time_text(*raw.local_ctime_ns);
  return NodeRow{std::move(raw.workspace_id),
                 std::move(raw.remote_id),
                 kind,
                 std::move(raw.parent_remote_id),
                 std::move(raw.name),
                 std::move(raw.rel_path),
                 std::move(raw.content_hash),
                 std::move(raw.etag),
                 std::move(raw.file_id),
                 raw.local_size,
                 mtime,
                 ctime};
}

StoreTask<void> Store::upsert_node(NodeRow row) const {
  // A single statement without a surrounding transaction.
  auto body = [row = std::move(row)](sqlite3* db) { return upsert_node_row(db, row); };
  return with_connection(*this, std::move(body));
}

StoreTask<void> Store::remove_node(std::string_view workspace_id,
                                   std::string_view remote_id) const {
  auto body = [workspace_id = std::string(workspace_id),
               remote_id = std::string(remote_id)](sqlite3* db) {
    return sqlite::execute(db, kRemoveNode, workspace_id, remote_id);
  };
  return with_connection(*this, std::move(body));
}

StoreTask<void> Store::remove_nodes(std::string_view workspace_id,
                                    std::vector<std::string> remote_ids) const {
  // An empty list completes at once, without a connection. Ids that have no row delete nothing and
  // are not an error.
  if (remote_ids.empty()) return ready(StoreResult<void>{});
  auto body = [workspace_id = std::string(workspace_id),
               remote_ids = std::move(remote_ids)](sqlite3* db) -> StoreResult<void> {
    // One statement is prepared for the batch and reset before each id. The first failure returns
    // and stops the loop.
    auto remove = sqlite::Statement::prepare(db, kRemoveNode);
    if (!remove) return std::unexpected(std::move(remove.error()));
    for (const std::string& remote_id : remote_ids) {
      remove->reset();
      if (auto bound = remove->bind(workspace_id, remote_id); !bound) return bound;
      if (auto done = remove->execute(); !done) return done;
    }
    return {};
  };
  return with_connection_txn(*this, std::move(body));
}

StoreTask<std::optional<NodeRow>> Store::get_node(std::string_view workspace_id,
                                                  std::string_view remote_id) const {
  auto body = [workspace_id = std::string(workspace_id), remote_id = std::string(remote_id)](
                  sqlite3* db) -> StoreResult<std::optional<NodeRow>> {
    // Declared outside the block so the statement goes out of scope before the conversion, which
    // works only on the copied strings.
    StoreResult<RawNodeRow> raw;
    {
      auto stmt = sqlite::prepare_bound(db, kGetNode, workspace_id, remote_id);
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      auto has_row = stmt->step();
      if (!has_row) return std::unexpected(std::move(has_row.error()));
      // No row means no node with that remote id, which is an empty optional.
      if (!*has_row) return std::nullopt;
      raw = map_node_row(*stmt);
    }
    if (!raw) return std::unexpected(std::move(raw.error()));
    return node_row_from_raw(std::move(*raw));
  };
  return with_connection(*this, std::move(body));
}

StoreTask<bool> Store::has_nodes(std::string_view workspace_id) const {
  auto body = [workspace_id = std::string(workspace_id)](sqlite3* db) -> StoreResult<bool> {
    auto stmt = sqlite::prepare_bound(db, kHasNodes, workspace_id);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto has_row = stmt->step();
    if (!has_row) return std::unexpected(std::move(has_row.error()));
    // EXISTS always yields a row, so this branch only covers an empty result should one occur.
    if (!*has_row) return false;
    auto any = stmt->integer(0);
    if (!any) return std::unexpected(std::move(any.error()));
    return *any != 0;
  };
  return with_connection(*this, std::move(body));
}

StoreTask<std::vector<PathRow>> Store::remove_nodes_below(std::string_view workspace_id,
                                                          std::string_view folder_path) const {
  auto body = [workspace_id = std::string(workspace_id), folder_path = std::string(folder_path)](
                  sqlite3* db) -> StoreResult<std::vector<PathRow>> {
    // An empty path would make the range run from "/" to "0", matching only paths that begin with
    // "/". It returns no rows instead, without touching the table.
    if (folder_path.empty()) return std::vector<PathRow>{};
    return path_rows_of(db, kRemoveBelow, workspace_id, folder_path);
  };
  return with_connection(*this, std::move(body));
}

StoreTask<std::vector<PathRow>> Store::move_nodes_below(std::string_view workspace_id,
                                                        std::string_view folder_path,
                                                        std::string_view new_folder_path) const {
  auto body = [workspace_id = std::string(workspace_id), folder_path = std::string(folder_path),
               new_folder_path = std::string(new_folder_path)](
                  sqlite3* db) -> StoreResult<std::vector<PathRow>> {
    // Same guard as remove_nodes_below. With an empty folder path, nothing is moved.
    if (folder_path.empty()) return std::vector<PathRow>{};
    return path_rows_of(db, kMoveBelow, workspace_id, folder_path, new_folder_path);
  };
  return with_connection(*this, std::move(body));
}

StoreTask<std::vector<NodeRow>> Store::list_nodes(std::string_view workspace_id) const {
  auto body = [workspace_id =
                   std::string(workspace_id)](sqlite3* db) -> StoreResult<std::vector<NodeRow>> {
    // Each row is converted as it is read, into one vector: a pass lists every row of the drive,
    // and a second copy of them all costs more than the reading. A row that cannot be read wins
    // over an earlier one that cannot be converted, as when all rows were read first.
    std::vector<NodeRow> rows;
    // Holds the first conversion failure. Later rows are still read so that a read failure can
    // take its place, but they are no longer converted.
    std::optional<StoreError> conversion_error;
    {
      // Sized once: growing a vector of many rows copies them all at each step, into memory
      // that is new each time.
      auto count = sqlite::prepare_bound(db, kCountNodes, workspace_id);
      if (!count) return std::unexpected(std::move(count.error()));
      auto has_count = count->step();
      if (!has_count) return std::unexpected(std::move(has_count.error()));
      if (*has_count) {
        auto n = count->integer(0);
        if (!n) return std::unexpected(std::move(n.error()));
        // The count is only a size hint: a negative value becomes 0, and the loop below does not
        // rely on it.
        rows.reserve(static_cast<std::size_t>(std::max<std::int64_t>(*n, 0)));
      }
    }
    {
      auto stmt = sqlite::prepare_bound(db, kListNodes, workspace_id);
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      for (;;) {
        auto has_row = stmt->step();
        if (!has_row) return std::unexpected(std::move(has_row.error()));
        if (!*has_row) break;
        auto raw = map_node_row(*stmt);
        if (!raw) return std::unexpected(std::move(raw.error()));
        // Once a conversion has failed, the rows are no longer kept, because the result will be
        // that error.
        if (conversion_error) continue;
        auto row = node_row_from_raw(std::move(*raw));
        if (!row) {
          conversion_error = std::move(row.error());
          continue;
        }
        rows.push_back(std::move(*row));
      }
    }
    // Reached only when every row could be read. The first conversion failure, if any, is returned
    // instead of the rows.
    if (conversion_error) return std::unexpected(std::move(*conversion_error));
    return rows;
  };
  return with_connection(*this, std::move(body));
}

}  // namespace darsk::sync
