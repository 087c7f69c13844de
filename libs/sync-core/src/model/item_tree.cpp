// Storing nodes in a tree and working out an item's path from its ancestors.
#include <algorithm>
#include <string>
#include <vector>

#include "darsk/sync/model/item_tree.hpp"
#include "darsk/sync/model/nfc.hpp"

namespace darsk::sync {

std::optional<TreeNode> insert_tree_node(ItemTree& tree, TreeNode node) {
  ItemId key = node.id;
  auto [it, inserted] = tree.try_emplace(std::move(key), std::move(node));
  if (inserted) return std::nullopt;
  // try_emplace leaves `node` untouched when the key is present.
  std::optional<TreeNode> previous = std::move(it->second);
  it->second = std::move(node);
  return previous;
}

TreeResult<std::string> resolve_path(const ItemTree& tree, const ItemId& id) {
  const auto found = tree.find(id);
  if (found == tree.end()) return std::unexpected(TreeError{TreeError::NotFound{id}});

  // Real folder trees are shallow enough that a linear search of the visited ids is cheap.
  std::vector<const ItemId*> visited{&id};
  std::vector<const std::string*> names{&found->second.name};
  const ItemId* current_id = &found->first;
  const TreeNode* current = &found->second;
  while (current->parent) {
    const ItemId& parent = *current->parent;
    const bool seen = std::any_of(visited.begin(), visited.end(),
                                  [&](const ItemId* v) { return *v == parent; });
    // Name the item asked for, also when the ring lies higher up among its ancestors.
    if (seen) return std::unexpected(TreeError{TreeError::Cycle{id}});
    const auto next = tree.find(parent);
    if (next == tree.end()) {
      return std::unexpected(TreeError{TreeError::MissingParent{*current_id, parent}});
    }
    visited.push_back(&parent);
    names.push_back(&next->second.name);
    current_id = &next->first;
    current = &next->second;
  }

  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (it != names.rbegin()) path += '/';
    path += to_nfc(**it);
  }
  return path;
}

}  // namespace darsk::sync
