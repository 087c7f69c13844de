// Storing nodes in a tree and working out an item's path from its ancestors.
#include <algorithm>
#include <string>
#include <vector>

#include "darsk/sync/model/item_tree.hpp"
#include "darsk/sync/model/layered_tree.hpp"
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

namespace {

// `find(id)` gives the node of `id` or null.
template <class Find>
TreeResult<std::string> resolve_with(const Find& find, const ItemId& id) {
  const TreeNode* current = find(id);
  if (current == nullptr) return std::unexpected(TreeError{TreeError::NotFound{id}});

  // Real folder trees are shallow enough that a linear search of the visited ids is cheap.
  std::vector<const ItemId*> visited{&id};
  std::vector<const std::string*> names{&current->name};
  while (current->parent) {
    const ItemId& parent = *current->parent;
    const bool seen = std::any_of(visited.begin(), visited.end(),
                                  [&](const ItemId* v) { return *v == parent; });
    // Name the item asked for, also when the ring lies higher up among its ancestors.
    if (seen) return std::unexpected(TreeError{TreeError::Cycle{id}});
    const TreeNode* next = find(parent);
    if (next == nullptr) {
      return std::unexpected(TreeError{TreeError::MissingParent{current->id, parent}});
    }
    visited.push_back(&parent);
    names.push_back(&next->name);
    current = next;
  }

  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (it != names.rbegin()) path += '/';
    path += to_nfc(**it);
  }
  return path;
}

}  // namespace

TreeResult<std::string> resolve_path(const ItemTree& tree, const ItemId& id) {
  return resolve_with(
      [&](const ItemId& at) -> const TreeNode* {
        auto node = tree.find(at);
        return node == tree.end() ? nullptr : &node->second;
      },
      id);
}

TreeResult<std::string> resolve_path(const LayeredTree& tree, const ItemId& id) {
  return resolve_with([&](const ItemId& at) { return tree.find(at); }, id);
}

}  // namespace darsk::sync
