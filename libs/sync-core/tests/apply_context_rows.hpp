// The ApplyContext of the apply-step tests, made the way a pass makes it at its start: every node
// row's tag as both its stored and its remote one, its path by id, and the folders by path.
#pragma once

#include <filesystem>
#include <vector>

#include "apply/apply.hpp"
#include "darsk/sync/model/item_tree.hpp"
#include "darsk/sync/store/rows.hpp"

namespace darsk::sync {

// One operation as a pass's loop runs it: a skip for its item is named and counted, and only a
// failure for the pass is the error.
inline boost::asio::awaitable<SyncResult<void>> apply_alone(ApplyContext& cx, const PlanOp& op) {
  const std::vector<PlanOp> ops{op};
  auto done = co_await apply_ops(cx, ops, [](const ItemId&) { return false; });
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return SyncResult<void>{};
}

inline ApplyContext apply_context_from_rows(SyncEngine& engine,
                                            const std::filesystem::path& sync_root,
                                            const ItemTree& baseline_tree,
                                            const ItemTree& local_tree,
                                            const ItemTree& remote_tree,
                                            const std::vector<NodeRow>& rows) {
  ApplyContext cx{.sync_engine = engine,
                  .sync_root = sync_root,
                  .baseline_tree = baseline_tree,
                  .local_tree = local_tree,
                  .remote_tree = remote_tree,
                  .stored_etags = {},
                  .remote_etags = {},
                  .path_by_id = {},
                  .folder_id_by_path = {},
                  .id_remap = {},
                  .watch_state = {},
                  .summary = {},
                  .another_pass = false};
  for (const NodeRow& row : rows) {
    ItemId id(row.remote_id);
    cx.stored_etags.insert_or_assign(id, row.etag);
    cx.remote_etags.insert_or_assign(id, row.etag);
    cx.path_by_id.insert_or_assign(id, row.rel_path);
    if (row.kind == NodeKind::folder) cx.folder_id_by_path.insert_or_assign(row.rel_path, id);
  }
  return cx;
}

}  // namespace darsk::sync
