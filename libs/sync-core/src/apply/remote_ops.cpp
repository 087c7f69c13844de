// The apply step's changes to the service's tree that move no content: creating a folder, renaming
// or moving an item, deleting an item.
//
// Every id sent to the service goes through remap_item_id, because an item created earlier in the
// same pass is still named by its provisional id in the plan. A Conflict is counted and asks for
// another pass; it never stops the pass and writes no row, so the next pass plans again from a
// fresh listing. Deleted, about an item or parent the listing shows, goes back to apply_op as the
// item's failure: the listing is stale.
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "apply/apply_handlers.hpp"
#include "apply/local_fs.hpp"
#include "darsk/sync/model/item_tree.hpp"

namespace darsk::sync::detail {
namespace {

bool is_refusal(const api::ApiError& error) { return error.kind == api::ApiErrorKind::Conflict; }

void count_refusal(ApplyContext& cx) {
  ++cx.summary.conflicts;
  cx.another_pass = true;
}

// The item's folder flag as this pass knows it, trees in order of trust; unknown counts as a file.
bool is_folder_in_trees(const ApplyContext& cx, const ItemId& id) {
  for (const ItemTree* tree : {&cx.local_tree, &cx.remote_tree, &cx.baseline_tree}) {
    if (auto it = tree->find(id); it != tree->end()) return it->second.is_folder;
  }
  return false;
}

void point_folder_path_at(ApplyContext& cx, const std::string& path, const ItemId& id) {
  std::erase_if(cx.folder_id_by_path, [&](const auto& entry) { return entry.second == id; });
  cx.folder_id_by_path.insert_or_assign(path, id);
}

// After a folder moved from `old_path` to `new_path`, the rows below it follow, as a local move
// does: otherwise the next pass finds every item inside at a path no row names, and would delete
// each one on the service and upload it again as new. One statement moves them all; each row's
// old path is known from its new one, so no map is searched per row.
ApplyTask<> move_rows_below(ApplyContext& cx, const std::string& old_path,
                            const std::string& new_path) {
  auto moved = co_await cx.sync_engine.store.move_nodes_below(kWorkspaceId, old_path, new_path);
  if (!moved) co_return std::unexpected(MirrorError(std::move(moved.error())));
  for (const PathRow& row : *moved) {
    ItemId row_id(row.remote_id);
    if (row.kind == NodeKind::folder) {
      const std::string was = old_path + row.rel_path.substr(new_path.size());
      if (auto stale = cx.folder_id_by_path.find(was);
          stale != cx.folder_id_by_path.end() && stale->second == row_id) {
        cx.folder_id_by_path.erase(stale);
      }
      cx.folder_id_by_path.insert_or_assign(row.rel_path, row_id);
    }
    cx.path_by_id.insert_or_assign(std::move(row_id), row.rel_path);
  }
  co_return MirrorResult<void>{};
}

}  // namespace

OpTask apply_create_remote_folder(ApplyContext& cx, const PlanOp::CreateRemoteFolder& op) {
  std::optional<std::string> parent;
  if (op.parent) parent = remap_item_id(cx, *op.parent).str();

  auto created = co_await cx.sync_engine.api->create_folder(std::move(parent), op.name);
  if (!created) {
    if (!is_refusal(created.error())) co_return std::unexpected(MirrorError(created.error()));
    // The folder keeps its provisional id: later operations naming it send that id and are
    // refused in turn, and the next pass sees what the service holds.
    count_refusal(cx);
    co_return refused();
  }

  const ItemId service_id(created->id);
  record_remap(cx, op.id, service_id);
  std::string local_path = resolve_path(cx.local_tree, op.id).value_or(std::string());
  cx.path_by_id.insert_or_assign(service_id, local_path);
  cx.folder_id_by_path.insert_or_assign(local_path, service_id);

  NodeRow row;
  row.workspace_id = std::string(kWorkspaceId);
  row.remote_id = created->id;
  row.kind = NodeKind::folder;
  row.parent_remote_id = created->parent_id;
  row.name = created->name;
  row.rel_path = std::move(local_path);
  row.etag = created->etag;
  auto stored = co_await cx.sync_engine.store.upsert_node(std::move(row));
  if (!stored) co_return std::unexpected(MirrorError(std::move(stored.error())));
  // A folder the service deleted, made again, is a new node: the row of the old one would read
  // as a folder deleted here at the next pass.
  if (op.id != service_id) {
    auto dropped = co_await cx.sync_engine.store.remove_node(kWorkspaceId, op.id.str());
    if (!dropped) co_return std::unexpected(MirrorError(std::move(dropped.error())));
  }

  ++cx.summary.uploaded;
  co_return applied();
}

OpTask apply_move_remote(ApplyContext& cx, const PlanOp::MoveRemote& op) {
  const ItemId service_id = remap_item_id(cx, op.id);
  auto& api = *cx.sync_engine.api;

  // Rename first, then move; a refusal of either leaves rows and maps as they are. A rename that
  // went through before a refused move stays done on the service; the next listing shows it.
  if (op.new_name) {
    auto renamed = co_await api.rename_node(service_id.str(), *op.new_name);
    if (!renamed) {
      if (!is_refusal(renamed.error())) co_return std::unexpected(MirrorError(renamed.error()));
      count_refusal(cx);
      co_return refused();
    }
  }
  std::optional<std::string> new_parent;
  if (op.new_parent.kind == ParentChange::Kind::Under) {
    new_parent = remap_item_id(cx, op.new_parent.parent).str();
  }
  if (!op.new_parent.is_unchanged()) {
    auto moved = co_await api.move_node(service_id.str(), new_parent);
    if (!moved) {
      if (!is_refusal(moved.error())) co_return std::unexpected(MirrorError(moved.error()));
      count_refusal(cx);
      co_return refused();
    }
  }

  const bool is_folder = is_folder_in_trees(cx, op.id);
  std::optional<std::string> local_path;
  if (auto resolved = resolve_path(cx.local_tree, op.id)) local_path = std::move(*resolved);

  auto existing = co_await cx.sync_engine.store.get_node(kWorkspaceId, service_id.str());
  if (!existing) co_return std::unexpected(MirrorError(std::move(existing.error())));
  std::optional<std::string> old_path;
  if (*existing) {
    NodeRow row = std::move(**existing);
    old_path = row.rel_path;
    if (op.new_name) row.name = *op.new_name;
    if (!op.new_parent.is_unchanged()) row.parent_remote_id = new_parent;
    if (local_path) row.rel_path = *local_path;
    auto stored = co_await cx.sync_engine.store.upsert_node(std::move(row));
    if (!stored) co_return std::unexpected(MirrorError(std::move(stored.error())));
  }

  if (local_path) {
    cx.path_by_id.insert_or_assign(service_id, *local_path);
    if (is_folder) {
      point_folder_path_at(cx, *local_path, service_id);
      if (old_path && !old_path->empty() && *old_path != *local_path) {
        auto below = co_await move_rows_below(cx, *old_path, *local_path);
        if (!below) co_return std::unexpected(std::move(below.error()));
      }
    }
  }

  ++cx.summary.moved;
  co_return applied();
}

OpTask apply_delete_remote(ApplyContext& cx, const PlanOp::DeleteRemote& op) {
  const ItemId service_id = remap_item_id(cx, op.id);

  auto deleted = co_await cx.sync_engine.api->delete_node(service_id.str());
  bool already_gone = false;
  if (!deleted) {
    const api::ApiError& error = deleted.error();
    if (error.kind == api::ApiErrorKind::Conflict) {
      count_refusal(cx);
      co_return refused();
    }
    if (error.kind != api::ApiErrorKind::Deleted) co_return std::unexpected(MirrorError(error));
    // Gone already, so the deletion is done: the row goes, and nothing is left to retry.
    already_gone = true;
  }

  // The service deletes what lies below a folder with it: the rows below its row's path go too.
  std::optional<std::string> folder_path;
  if (is_folder_in_trees(cx, op.id)) {
    auto row = co_await cx.sync_engine.store.get_node(kWorkspaceId, service_id.str());
    if (!row) co_return std::unexpected(MirrorError(std::move(row.error())));
    if (*row) folder_path = std::move((*row)->rel_path);
  }
  auto removed = co_await cx.sync_engine.store.remove_node(kWorkspaceId, service_id.str());
  if (!removed) co_return std::unexpected(MirrorError(std::move(removed.error())));
  std::size_t below_count = 0;
  if (folder_path && !folder_path->empty()) {
    auto below = co_await remove_rows_below(cx, *folder_path);
    if (!below) co_return std::unexpected(std::move(below.error()));
    below_count = *below;
  }
  if (already_gone) {
    ++cx.summary.conflicts;
  } else {
    // What went with the folder counts as deleted, as when the items go one by one.
    cx.summary.deleted += 1 + below_count;
  }
  co_return applied();
}

}  // namespace darsk::sync::detail
