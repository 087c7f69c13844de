// The sync state store: one SQLite connection per account, reached only through asynchronous
// operations that run their SQL on the runtime's blocking pool.
//
// Thread safety: a Store may be copied and shared by any number of tasks; copies refer to the same
// connection. Its mutex lets one operation use the database at a time, in the order in which they
// acquire it. Once a body has thrown while holding it, every later operation of that Store fails
// with `Poisoned` without touching the database.
//
// Ownership: the connection closes when the last Store copy and the last running operation have
// let go of it; the close (with its final checkpoint) runs on the blocking pool, wherever that
// last reference was dropped. The Runtime passed to open_store must outlive every Store and
// operation.
//
// Arguments are copied when an operation is called, so the caller's texts may go away before the
// returned awaitable is awaited. A caller that stops waiting does not stop the operation: once it
// reaches the blocking pool it runs to its end and its writes take effect.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "darsk/sync/store/rows.hpp"
#include "darsk/sync/store/store_error.hpp"

namespace darsk::rt {
class Runtime;
}

namespace darsk::sync {

struct Connection;
struct StoreAccess;

template <class T>
using StoreTask = boost::asio::awaitable<StoreResult<T>>;

class Store {
 public:
  // An empty handle, a placeholder to assign an opened Store to (co_spawn and std::expected need
  // one). Its operations fail with a Sqlite error "store is not open"; only open_store gives a
  // usable Store.
  Store() = default;

  // Workspaces.
  StoreTask<void> upsert_workspace(std::string_view id, std::string_view name,
                                   std::string_view local_root) const;
  StoreTask<std::optional<WorkspaceRow>> get_workspace(std::string_view id) const;
  StoreTask<void> set_cursor(std::string_view id, std::optional<std::string_view> cursor) const;
  StoreTask<void> upsert_workspace_selection(std::string_view id, bool selected) const;
  // The id of the folder the workspace syncs, as its marker carries it (absent: none yet).
  StoreTask<void> set_folder_id(std::string_view id,
                                std::optional<std::string_view> folder_id) const;
  // Forgets what was synced for the workspace, in one transaction: its node rows, its provisional
  // ids, its open journal entries, its cursor and its folder's id. The workspace row itself (name, local root,
  // selection) stays. Used when the workspace is pointed at another local folder, so that the
  // next pass is a first sync of that folder rather than a diff against the old one.
  StoreTask<void> reset_workspace_state(std::string_view id) const;

  // Node rows: the last synced state of each remote item.
  StoreTask<void> upsert_node(NodeRow row) const;
  StoreTask<void> remove_node(std::string_view workspace_id, std::string_view remote_id) const;
  StoreTask<std::optional<NodeRow>> get_node(std::string_view workspace_id,
                                             std::string_view remote_id) const;
  // Every row of the workspace, in no defined order.
  StoreTask<std::vector<NodeRow>> list_nodes(std::string_view workspace_id) const;
  // Whether the workspace has any row.
  StoreTask<bool> has_nodes(std::string_view workspace_id) const;
  // The rows below the folder at `folder_path` (its own row not included), by path prefix:
  // folder_path + "/" compared byte for byte, so "a" holds "a/x" but not "ab". Each is one
  // statement, all of it or nothing, however many rows it touches; an empty folder_path (the sync
  // root, never a folder's path) touches nothing. Both return the rows they touched.
  StoreTask<std::vector<PathRow>> remove_nodes_below(std::string_view workspace_id,
                                                     std::string_view folder_path) const;
  // Their paths then begin with `new_folder_path` instead; the returned rows hold the new paths.
  StoreTask<std::vector<PathRow>> move_nodes_below(std::string_view workspace_id,
                                                   std::string_view folder_path,
                                                   std::string_view new_folder_path) const;

  // Provisional ids of items that so far exist only locally.
  StoreTask<std::optional<std::string>> get_local_pending(std::string_view workspace_id,
                                                          std::string_view rel_path) const;
  StoreTask<void> upsert_local_pending(std::string_view workspace_id, std::string_view rel_path,
                                       std::string_view item_id) const;

  // Batched forms for the steps of a sync pass. Each runs in one transaction: every write takes
  // effect or none does. An empty batch touches nothing.
  StoreTask<void> upsert_nodes(std::vector<NodeRow> rows) const;
  // remove_node of each id; ids without a row are no failure.
  StoreTask<void> remove_nodes(std::string_view workspace_id,
                               std::vector<std::string> remote_ids) const;
  // Every provisional id of the workspace as (rel_path, item_id), in no defined order.
  StoreTask<std::vector<std::pair<std::string, std::string>>> list_local_pending(
      std::string_view workspace_id) const;
  // (rel_path, item_id) pairs, each replacing an earlier id of its path.
  StoreTask<void> upsert_local_pending_many(
      std::string_view workspace_id,
      std::vector<std::pair<std::string, std::string>> entries) const;

  // The crash-recovery journal.
  // The id of the open entry of (workspace, kind, item key): an existing one, whose payload is
  // kept, or a new one created with `payload`.
  StoreTask<std::string> journal_op_begin(std::string_view workspace_id, std::string_view kind,
                                          std::string_view item_key,
                                          std::string_view payload) const;
  StoreTask<void> journal_op_mark_in_flight(std::string_view workspace_id,
                                            std::string_view op_id) const;
  StoreTask<void> journal_op_record_result(std::string_view workspace_id, std::string_view op_id,
                                           std::string_view result) const;
  StoreTask<void> journal_op_delete(std::string_view workspace_id, std::string_view op_id) const;
  // The open entries of the workspace, in insertion order.
  StoreTask<std::vector<OpRow>> journal_pending_ops(std::string_view workspace_id) const;
  // In one transaction: upserts `row`, drops the provisional id of `pending_path` (when given) and
  // deletes the entry `op_id`, all in the row's workspace. All of it happens or none of it.
  StoreTask<void> journal_op_finalize(NodeRow row, std::optional<std::string> pending_path,
                                      std::string op_id) const;

 private:
  friend struct StoreAccess;
  Store(std::shared_ptr<Connection> connection, rt::Runtime& runtime)
      : connection_(std::move(connection)), runtime_(&runtime) {}

  std::shared_ptr<Connection> connection_;
  rt::Runtime* runtime_ = nullptr;
};

// Opens (creating it when missing) and migrates the database at `path`.
StoreTask<Store> open_store(rt::Runtime& runtime, const std::filesystem::path& path);

}  // namespace darsk::sync
