// Resetting a workspace's synced state when its local folder changes. Everything that describes
// the old folder goes at once, so an interrupted reset never leaves node rows without the cursor
// that belongs to them, or the reverse.
#include <string>

#include "darsk/sync/store/store.hpp"
#include "store/connection.hpp"
#include "store/sqlite.hpp"

namespace darsk::sync {
namespace {

constexpr std::string_view kDeleteNodes = "DELETE FROM nodes WHERE workspace_id = ?1";
constexpr std::string_view kDeletePending = "DELETE FROM local_pending WHERE workspace_id = ?1";
constexpr std::string_view kDeleteOpenOps =
    "DELETE FROM ops WHERE workspace_id = ?1 AND state IN ('pending', 'in_flight')";
// The folder's id goes too: the folder the workspace now names is new to it.
constexpr std::string_view kClearCursor =
    "UPDATE sync_workspaces SET cursor = NULL, folder_id = NULL WHERE id = ?1";

}  // namespace

StoreTask<void> Store::reset_workspace_state(std::string_view id) const {
  auto body = [id = std::string(id)](sqlite3* db) -> StoreResult<void> {
    for (std::string_view sql : {kDeleteNodes, kDeletePending, kDeleteOpenOps, kClearCursor}) {
      if (auto done = sqlite::execute(db, sql, id); !done) return done;
    }
    return {};
  };
  return with_connection_txn(*this, std::move(body));
}

}  // namespace darsk::sync
