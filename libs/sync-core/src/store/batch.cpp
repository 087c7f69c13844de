// Batched node writes of a sync pass: one transaction per batch instead of one commit per row, which on
// a real disk is the difference between seconds and minutes for a first pass over many files.
#include <string>
#include <utility>
#include <vector>

#include "darsk/sync/store/store.hpp"
#include "store/connection.hpp"
#include "store/node_rows.hpp"
#include "store/sqlite.hpp"

namespace darsk::sync {

StoreTask<void> Store::upsert_nodes(std::vector<NodeRow> rows) const {
  if (rows.empty()) return ready(StoreResult<void>{});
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

}  // namespace darsk::sync
