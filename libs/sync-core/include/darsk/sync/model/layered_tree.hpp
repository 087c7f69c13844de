// A tree seen through a few changes laid over another one: the planner's expected and simulated
// trees differ from the local tree in a handful of nodes, and a copy of a large tree would cost
// a node per item in every pass.
//
// Ownership and thread safety: refers to its base tree, which must outlive it and stay unchanged;
// owned by one task like the trees themselves.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>
#include <utility>

#include "darsk/sync/model/item_tree.hpp"

namespace darsk::sync {

class LayeredTree {
 public:
  explicit LayeredTree(const ItemTree& base) : base_(&base) {}

  // The node stored under `id`, from the layer where it was changed; null when absent.
  const TreeNode* find(const ItemId& id) const {
    if (!layer_.empty()) {
      if (auto changed = layer_.find(id); changed != layer_.end()) return &changed->second;
    }
    if (!erased_.empty() && erased_.contains(id)) return nullptr;
    auto node = base_->find(id);
    return node == base_->end() ? nullptr : &node->second;
  }
  bool contains(const ItemId& id) const { return find(id) != nullptr; }

  // The node of `id`, to be changed in the layer (copied there from the base the first time);
  // null when absent.
  TreeNode* find_for_change(const ItemId& id) {
    if (auto changed = layer_.find(id); changed != layer_.end()) return &changed->second;
    if (erased_.contains(id)) return nullptr;
    auto node = base_->find(id);
    if (node == base_->end()) return nullptr;
    return &layer_.emplace(id, node->second).first->second;
  }

  // Stores `node` under its own id, in place of any node of that id.
  void insert(TreeNode node) {
    erased_.erase(node.id);
    insert_tree_node(layer_, std::move(node));
  }

  void erase(const ItemId& id) {
    layer_.erase(id);
    if (base_->contains(id)) erased_.insert(id);
  }

  // At least the number of nodes: the bound of a walk up the parents.
  std::size_t size_bound() const { return base_->size() + layer_.size(); }

  // Calls f(node) once for each node, in no defined order.
  template <class F>
  void for_each(F&& f) const {
    const bool plain = layer_.empty() && erased_.empty();
    for (const auto& [id, node] : *base_) {
      if (plain || (!layer_.contains(id) && !erased_.contains(id))) f(node);
    }
    for (const auto& [id, node] : layer_) f(node);
  }

  // Calls f(base_node, node) for each node of the base, `node` being the one this tree holds
  // under its id (the same pointer when unchanged, null when erased), then f(nullptr, node) for
  // each node that only this tree holds: one walk for a question asked of both trees.
  template <class F>
  void for_each_with_base(F&& f) const {
    const bool plain = !changed();
    for (const auto& [id, node] : *base_) {
      if (plain) {
        f(&node, &node);
      } else if (auto changed = layer_.find(id); changed != layer_.end()) {
        f(&node, &changed->second);
      } else {
        f(&node, erased_.contains(id) ? nullptr : &node);
      }
    }
    for (const auto& [id, node] : layer_) {
      if (!base_->contains(id)) f(nullptr, &node);
    }
  }

  // Whether a node differs from the base's.
  bool changed() const { return !layer_.empty() || !erased_.empty(); }

 private:
  const ItemTree* base_;
  ItemTree layer_;                      // nodes added or changed
  std::unordered_set<ItemId> erased_;   // nodes of the base that are gone
};

// As resolve_path on a plain tree, with the same errors.
TreeResult<std::string> resolve_path(const LayeredTree& tree, const ItemId& id);

}  // namespace darsk::sync
