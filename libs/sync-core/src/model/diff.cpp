// The comparison of an older and a newer tree of one side.
#include <utility>

#include "darsk/sync/model/diff.hpp"

namespace darsk::sync {
namespace {

ParentChange parent_change(const std::optional<ItemId>& older, const std::optional<ItemId>& newer) {
  if (older == newer) return ParentChange::unchanged();
  if (!newer) return ParentChange::to_root();
  return ParentChange::under(*newer);
}

ParentChange placement_of(const TreeNode& node) {
  return node.parent ? ParentChange::under(*node.parent) : ParentChange::to_root();
}

// A file that became a folder reports no content change; a missing hash on either side can
// prove nothing, so it always counts as a change.
bool content_changed(const std::optional<FileContent>& older,
                     const std::optional<FileContent>& newer) {
  if (!newer) return false;
  if (!older) return true;
  if (!older->content_hash || !newer->content_hash) return true;
  return *older->content_hash != *newer->content_hash || older->size != newer->size;
}

}  // namespace

ChangeSet diff_trees(const ItemTree& older, const ItemTree& newer) {
  ChangeSet changes;
  for (const auto& [id, old_node] : older) {
    const auto found = newer.find(id);
    if (found == newer.end()) {
      TreeChange removed;
      removed.existed = true;
      removed.removed = true;
      changes.emplace(id, std::move(removed));
      continue;
    }
    const TreeNode& new_node = found->second;
    TreeChange change;
    change.existed = true;
    if (old_node.name != new_node.name) change.name = new_node.name;
    change.parent = parent_change(old_node.parent, new_node.parent);
    if (content_changed(old_node.content, new_node.content)) change.content = new_node.content;
    if (change.name || !change.parent.is_unchanged() || change.content) {
      changes.emplace(id, std::move(change));
    }
  }
  for (const auto& [id, node] : newer) {
    if (older.contains(id)) continue;
    TreeChange created;
    created.name = node.name;
    created.parent = placement_of(node);
    created.content = node.content;
    changes.emplace(id, std::move(created));
  }
  return changes;
}

}  // namespace darsk::sync
