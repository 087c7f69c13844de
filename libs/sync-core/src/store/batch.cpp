// Batched writes of a sync pass: one transaction per batch instead of one commit per row, which on
// a real disk is the difference between seconds and minutes for a first pass over many files.
#include <string>
#include <utility>
#include <vector>

#include "darsk/sync/store/store.hpp"
#include "store/connection.hpp"
#include "store/node_rows.hpp"
#include "store/sqlite.hpp"

namespace darsk::sync {
namespace {

constexpr std::string_view kListLocalPending =
    "SELECT rel_path, item_id FROM local_pending WHERE workspace_id = ?1";

constexpr std::string_view kUpsertLocalPending =
    "INSERT INTO local_pending (workspace_id, rel_path, item_id) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(workspace_id, rel_path) DO UPDATE SET item_id = excluded.item_id";

template <class T>
boost::asio::awaitable<StoreResult<void>> nothing() {
  co_return StoreResult<void>{};
}

}  // namespace

StoreTask<void> Store::upsert_nodes(std::vector<NodeRow> rows) const {
  if (rows.empty()) return nothing<void>();
  auto body = [rows = std::move(rows)](sqlite3* db) -> StoreResult<void> {
    auto upsert = prepare_upsert_node(db);
    if (!upsert) return std::unexpected(std::move(upsert.error()));
    for (const NodeRow& row : rows) {
      if (auto done = upsert_node_row(*upsert, row); !done) return done;
    }
    return {};
  };
  return with_connection_txn(*this, std::move(body));
}

StoreTask<std::vector<std::pair<std::string, std::string>>> Store::list_local_pending(
    std::string_view workspace_id) const {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  auto body = [workspace_id = std::string(workspace_id)](sqlite3* db) -> StoreResult<Pairs> {
    auto stmt = sqlite::prepare_bound(db, kListLocalPending, workspace_id);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    Pairs pairs;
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
  if (entries.empty()) return nothing<void>();
  auto body = [workspace_id = std::string(workspace_id),
               entries = std::move(entries)](sqlite3* db) -> StoreResult<void> {
    auto upsert = sqlite::Statement::prepare(db, kUpsertLocalPending);
    if (!upsert) return std::unexpected(std::move(upsert.error()));
    for (const auto& [path, id] : entries) {
      upsert->reset();
      if (auto bound = upsert->bind(workspace_id, path, id); !bound) return bound;
      if (auto done = upsert->execute(); !done) return done;
    }
    return {};
  };
  return with_connection_txn(*this, std::move(body));
}

}  // namespace darsk::sync
