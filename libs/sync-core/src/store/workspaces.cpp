// Workspace rows and their change cursor. Neither upsert touches a stored cursor, so the cycle's
// upsert at every start keeps the cursor of the last completed pass.
#include <string>

#include "darsk/sync/store/store.hpp"
#include "store/connection.hpp"
#include "store/sqlite.hpp"

namespace darsk::sync {
namespace {

// A new id is inserted with a NULL cursor. For an existing id only name and local_root change, so
// its cursor, selected flag and folder_id stay as stored.
constexpr std::string_view kUpsertWorkspace =
    "INSERT INTO sync_workspaces (id, name, local_root, cursor) VALUES (?1, ?2, ?3, NULL) "
    "ON CONFLICT(id) DO UPDATE SET name = excluded.name, local_root = excluded.local_root";

// Column order matters: map_workspace_row reads these by index, with selected at index 4 and
// folder_id at 5.
constexpr std::string_view kGetWorkspace =
    "SELECT id, name, local_root, cursor, selected, folder_id FROM sync_workspaces WHERE id = ?1";

constexpr std::string_view kSetFolderId = "UPDATE sync_workspaces SET folder_id = ?1 WHERE id = ?2";

constexpr std::string_view kSetCursor = "UPDATE sync_workspaces SET cursor = ?1 WHERE id = ?2";

// A row created here for an unseen id gets an empty name and root and a NULL cursor until
// upsert_workspace fills them in. For an existing row only the selected flag changes.
constexpr std::string_view kUpsertSelection =
    "INSERT INTO sync_workspaces (id, name, local_root, cursor, selected) "
    "VALUES (?1, '', '', NULL, ?2) "
    "ON CONFLICT(id) DO UPDATE SET selected = excluded.selected";

// `selected` is read first, then the columns in order; the first unreadable column fails the row.
StoreResult<WorkspaceRow> map_workspace_row(const sqlite::Statement& stmt) {
  // integer() checks the storage class, so a selected value stored as text or NULL fails the whole
  // row.
  auto selected = stmt.integer(4);
  if (!selected) return std::unexpected(std::move(selected.error()));
  auto id = stmt.text(0);
  if (!id) return std::unexpected(std::move(id.error()));
  auto name = stmt.text(1);
  if (!name) return std::unexpected(std::move(name.error()));
  auto local_root = stmt.text(2);
  if (!local_root) return std::unexpected(std::move(local_root.error()));
  auto cursor = stmt.optional_text(3);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  auto folder_id = stmt.optional_text(5);
  if (!folder_id) return std::unexpected(std::move(folder_id.error()));
  // Any nonzero integer counts as selected; for example, 2 maps to true.
  return WorkspaceRow{std::move(*id),     std::move(*name), std::move(*local_root),
                      std::move(*cursor), *selected != 0,   std::move(*folder_id)};
}

}  // namespace

StoreTask<void> Store::upsert_workspace(std::string_view id, std::string_view name,
                                        std::string_view local_root) const {
  auto body = [id = std::string(id), name = std::string(name),
               local_root = std::string(local_root)](sqlite3* db) {
    return sqlite::execute(db, kUpsertWorkspace, id, name, local_root);
  };
  return with_connection(*this, std::move(body));
}

StoreTask<std::optional<WorkspaceRow>> Store::get_workspace(std::string_view id) const {
  // Only the first row is stepped: id is the conflict target of the upserts, so at most one row
  // matches.
  auto body = [id = std::string(id)](sqlite3* db) -> StoreResult<std::optional<WorkspaceRow>> {
    auto stmt = sqlite::prepare_bound(db, kGetWorkspace, id);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto has_row = stmt->step();
    if (!has_row) return std::unexpected(std::move(has_row.error()));
    // No matching row is not an error; the caller gets an empty optional.
    if (!*has_row) return std::nullopt;
    return map_workspace_row(*stmt);
  };
  return with_connection(*this, std::move(body));
}

StoreTask<void> Store::set_cursor(std::string_view id,
                                  std::optional<std::string_view> cursor) const {
  // The body captures owned strings rather than views, so it does not depend on the caller's
  // buffers. An absent cursor binds as NULL and clears the stored one.
  auto body = [id = std::string(id),
               cursor = cursor ? std::optional<std::string>(*cursor) : std::nullopt](sqlite3* db) {
    // Bound in SQL order: the cursor is ?1 and the id ?2, the reverse of the method's parameters.
    return sqlite::execute(db, kSetCursor, cursor, id);
  };
  return with_connection(*this, std::move(body));
}

StoreTask<void> Store::set_folder_id(std::string_view id,
                                     std::optional<std::string_view> folder_id) const {
  auto body = [id = std::string(id), folder_id = folder_id ? std::optional<std::string>(*folder_id)
                                                           : std::nullopt](sqlite3* db) {
    // An absent folder_id binds as NULL, clearing the stored id.
    return sqlite::execute(db, kSetFolderId, folder_id, id);
  };
  return with_connection(*this, std::move(body));
}

StoreTask<void> Store::upsert_workspace_selection(std::string_view id, bool selected) const {
  // The flag binds as 1 or 0, which map_workspace_row reads back as != 0.
  auto body = [id = std::string(id), selected](sqlite3* db) {
    return sqlite::execute(db, kUpsertSelection, id, selected);
  };
  return with_connection(*this, std::move(body));
}

}  // namespace darsk::sync
