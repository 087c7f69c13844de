// Provisional ids of items that so far exist only locally, one per (workspace, path). Paths are
// compared byte for byte. Only the journal's finalize step removes entries. A sync pass records
// its entries as one batch, in one transaction.
#include <string>
#include <utility>
#include <vector>

#include "darsk/sync/store/store.hpp"
#include "store/connection.hpp"
#include "store/sqlite.hpp"

namespace darsk::sync {
namespace {

// The key columns of the table are (workspace_id, rel_path), so an exact match on both returns at
// most one row.
constexpr std::string_view kGetLocalPending =
    "SELECT item_id FROM local_pending WHERE workspace_id = ?1 AND rel_path = ?2";

// There is no ORDER BY, so rows come back in whatever order SQLite reads them.
constexpr std::string_view kListLocalPending =
    "SELECT rel_path, item_id FROM local_pending WHERE workspace_id = ?1";

// If the (workspace, path) pair already exists, the id is replaced instead of failing on the
// primary key. For example, recording "a.txt" with id X and then with Y leaves one row holding Y.
constexpr std::string_view kUpsertLocalPending =
    "INSERT INTO local_pending (workspace_id, rel_path, item_id) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(workspace_id, rel_path) DO UPDATE SET item_id = excluded.item_id";

}  // namespace

StoreTask<std::optional<std::string>> Store::get_local_pending(std::string_view workspace_id,
                                                               std::string_view rel_path) const {
  // The views are copied into owned strings. The body is moved into the returned task, so it must
  // not point into the caller's buffers.
  auto body = [workspace_id = std::string(workspace_id), rel_path = std::string(rel_path)](
                  sqlite3* db) -> StoreResult<std::optional<std::string>> {
    auto stmt = sqlite::prepare_bound(db, kGetLocalPending, workspace_id, rel_path);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto has_row = stmt->step();
    if (!has_row) return std::unexpected(std::move(has_row.error()));
    // A path with no row has no pending id, which reads as an empty optional rather than an error.
    if (!*has_row) return std::nullopt;
    auto item_id = stmt->text(0);
    if (!item_id) return std::unexpected(std::move(item_id.error()));
    return std::optional<std::string>(std::move(*item_id));
  };
  return with_connection(*this, std::move(body));
}

StoreTask<void> Store::upsert_local_pending(std::string_view workspace_id,
                                            std::string_view rel_path,
                                            std::string_view item_id) const {
  auto body = [workspace_id = std::string(workspace_id), rel_path = std::string(rel_path),
               item_id = std::string(item_id)](sqlite3* db) {
    return sqlite::execute(db, kUpsertLocalPending, workspace_id, rel_path, item_id);
  };
  return with_connection(*this, std::move(body));
}

StoreTask<std::vector<std::pair<std::string, std::string>>> Store::list_local_pending(
    std::string_view workspace_id) const {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  auto body = [workspace_id = std::string(workspace_id)](sqlite3* db) -> StoreResult<Pairs> {
    auto stmt = sqlite::prepare_bound(db, kListLocalPending, workspace_id);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    Pairs pairs;
    // Steps until SQLITE_DONE. A failing step or an unreadable column returns that error, and the
    // pairs gathered so far are dropped.
    for (;;) {
      auto has_row = stmt->step();
      if (!has_row) return std::unexpected(std::move(has_row.error()));
      if (!*has_row) break;
      auto path = stmt->text(0);
      if (!path) return std::unexpected(std::move(path.error()));
      auto id = stmt->text(1);
      if (!id) return std::unexpected(std::move(id.error()));
      pairs.emplace_back(std::move(*path), std::move(*id));
    }
    return pairs;
  };
  return with_connection(*this, std::move(body));
}

StoreTask<void> Store::upsert_local_pending_many(
    std::string_view workspace_id, std::vector<std::pair<std::string, std::string>> entries) const {
  // An empty batch completes at once, without taking a connection or opening a transaction.
  if (entries.empty()) return ready(StoreResult<void>{});
  auto body = [workspace_id = std::string(workspace_id),
               entries = std::move(entries)](sqlite3* db) -> StoreResult<void> {
    // One statement for the whole batch: preparing it per row costs more than the write itself.
    auto upsert = sqlite::Statement::prepare(db, kUpsertLocalPending);
    if (!upsert) return std::unexpected(std::move(upsert.error()));
    for (const auto& [path, id] : entries) {
      // Returns the statement to its start and clears the previous row's bindings, so the same
      // prepared statement can run again.
      upsert->reset();
      // A failing row returns its error at once, and the rows after it are not attempted.
      if (auto bound = upsert->bind(workspace_id, path, id); !bound) return bound;
      if (auto done = upsert->execute(); !done) return done;
    }
    return {};
  };
  // The whole batch runs in one call of with_connection_txn, unlike the single-row calls above,
  // which use with_connection.
  return with_connection_txn(*this, std::move(body));
}

}  // namespace darsk::sync
