// The comparison of two trees of one side (last synced against local, or against remote).
//
// diff_trees yields, for every item that differs, what changed on that side; plan_input.hpp
// turns such a change into planner records.
//
// Ownership: pure functions on borrowed trees; the results own copies of every id, name and
// hash they carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "darsk/sync/model/item_tree.hpp"

namespace darsk::sync {

// A change of an item's parent. Build it through the three factories so that equal changes
// compare equal (`parent` is empty unless the kind is Under).
struct ParentChange {
  enum class Kind : std::uint8_t { Unchanged, ToRoot, Under };

  Kind kind = Kind::Unchanged;
  ItemId parent;  // the new parent; set only for Under

  static ParentChange unchanged() { return {}; }
  static ParentChange to_root() { return {Kind::ToRoot, ItemId()}; }
  static ParentChange under(ItemId new_parent) { return {Kind::Under, std::move(new_parent)}; }

  bool is_unchanged() const noexcept { return kind == Kind::Unchanged; }

  friend bool operator==(const ParentChange&, const ParentChange&) = default;
};

// The difference of one item between an older and a newer tree. Shapes:
//   created: existed and removed clear; name and parent set, content for a file only;
//   removed: existed and removed set; nothing else;
//   changed: existed set, removed clear; at least one of name, parent, content set.
struct TreeChange {
  std::optional<std::string> name;     // the newer name, when it differs or the item is new
  ParentChange parent;                 // the newer parent, when it differs or the item is new
  std::optional<FileContent> content;  // the newer content, when it counts as changed
  bool existed = false;                // the item is in the older tree
  bool removed = false;                // ... and not in the newer one

  friend bool operator==(const TreeChange&, const TreeChange&) = default;
};

// The items that differ between two trees. Unordered: callers sort the ids themselves.
using ChangeSet = std::unordered_map<ItemId, TreeChange>;

// For every item that differs between `older` and `newer`, what changed. Names are compared byte
// for byte; an absent hash on either side counts as a content change; a change of the folder
// flag alone is not reported. Linear in the sizes of the trees.
ChangeSet diff_trees(const ItemTree& older, const ItemTree& newer);

}  // namespace darsk::sync
