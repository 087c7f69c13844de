// Folders moved or renamed on disk since the last sync, recognised by what they hold.
//
// The scan gives no file identity, so by path alone a moved folder reads as its whole tree gone
// and a new one made: the service would delete every item of it and take each one again as an
// upload. A folder is taken for moved only on evidence no copy or new tree gives, and where
// carrying the move to the service changes nothing else:
//  1. A synced folder's path is missing from the scan, and a scanned folder that no row names
//     appeared, each directly in a folder that is still there (or in the root).
//  2. Both hold the same items below them: the same relative paths, the same kinds, and for each
//     file the size and the modification time to the nanosecond that its row holds (a rename
//     keeps both; an edit or a copy does not). E.g. "docs" gone and "archive/docs" new, every
//     file as synced: a move. One file edited in it since: a new tree, as before.
//  3. No other missing folder and no other new folder looks the same, so that the pairing is
//     the only one possible.
//  4. The service changed nothing at or below the old folder this pass (but for moving the
//     folder itself to the same new place: a move of ours whose answer was lost), holds nothing
//     else at the new place, and still has the new place's parent. Concurrent work there is left
//     to the rules that keep it (a folder moved here reads as deleted, and is kept on the service
//     where it holds the service's work).
// Nothing is paired when the scan left anything unread or passed names over.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pass/pass_internal.hpp"

namespace darsk::sync::detail {
namespace {

// One item below a folder, as the pairing compares it.
struct HeldItem {
  std::string_view below;  // the path below the folder
  bool is_dir = false;
  std::uint64_t size = 0;
  __int128 mtime_ns = 0;
  const NodeRow* row = nullptr;   // the old side's
  std::string_view scanned_path;  // the new side's
};

bool same_item(const HeldItem& a, const HeldItem& b) {
  return a.below == b.below && a.is_dir == b.is_dir && a.size == b.size && a.mtime_ns == b.mtime_ns;
}

struct HeldTree {
  std::string_view path;  // the folder's own
  std::vector<HeldItem> items;
  bool usable = true;  // false: something below rules the pairing out
  std::size_t key = 0;
};

std::string_view parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// The nearest folder above `path` that `tops` holds, if any.
HeldTree* top_above(std::string_view path,
                    std::unordered_map<std::string_view, HeldTree*>& tops) {
  for (std::string_view up = parent_of(path); !up.empty(); up = parent_of(up)) {
    if (auto found = tops.find(up); found != tops.end()) return found->second;
  }
  return nullptr;
}

void finish(HeldTree& tree) {
  std::ranges::sort(tree.items, {}, &HeldItem::below);
  std::size_t key = tree.items.size();
  for (const HeldItem& item : tree.items) {
    const std::size_t h = std::hash<std::string_view>{}(item.below) ^
                          (std::hash<std::uint64_t>{}(item.size) << 1) ^
                          (std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(item.mtime_ns))
                           << 2) ^
                          static_cast<std::size_t>(item.is_dir);
    key = key * 1099511628211ULL ^ h;
  }
  tree.key = key;
}

// Whether the service left the item, and everything below it, as the last sync had them.
bool unchanged_there(const std::unordered_set<ItemId>& ids, const ItemTree& baseline,
                     const ItemTree& remote) {
  for (const ItemId& id : ids) {
    auto listed = remote.find(id);
    auto synced = baseline.find(id);
    if (listed == remote.end() || synced == baseline.end() || listed->second != synced->second) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::unordered_map<std::string_view, const NodeRow*> rows_of_moved_folders(
    const std::vector<NodeRow>& rows,
    const std::unordered_map<std::string_view, const NodeRow*>& row_by_path,
    const ScanResult& scan, const ItemTree& baseline, const ItemTree& remote) {
  std::unordered_map<std::string_view, const NodeRow*> moved;
  if (!scan.unreadable.empty() || !scan.clashing.empty()) return moved;
  const auto foreign = [&](std::string_view path) {
    return std::ranges::any_of(scan.foreign,
                               [&](const std::string& f) { return is_under(path, f); });
  };
  const auto folder_row_at = [&](std::string_view path) -> const NodeRow* {
    auto found = row_by_path.find(path);
    return found != row_by_path.end() && found->second->kind == NodeKind::folder ? found->second
                                                                                 : nullptr;
  };

  // Rule 1, the new side: folders no row names, in a synced folder or the root.
  std::vector<HeldTree> appeared;
  for (const ScanEntry& entry : scan.entries) {
    if (!entry.is_dir || row_by_path.contains(entry.rel_path) || foreign(entry.rel_path)) continue;
    const std::string_view parent = parent_of(entry.rel_path);
    if (!parent.empty() && folder_row_at(parent) == nullptr) continue;
    appeared.push_back({entry.rel_path, {}, true, 0});
  }
  if (appeared.empty()) return moved;

  // The old side: synced folders the scan no longer lists, in a folder it still lists.
  std::unordered_map<std::string_view, const ScanEntry*> entry_by_path;
  entry_by_path.reserve(scan.entries.size());
  for (const ScanEntry& entry : scan.entries) entry_by_path.emplace(entry.rel_path, &entry);
  std::vector<HeldTree> gone;
  std::unordered_map<std::string_view, const NodeRow*> gone_rows;
  for (const NodeRow& row : rows) {
    if (row.kind != NodeKind::folder || row.rel_path.empty() ||
        entry_by_path.contains(row.rel_path) || foreign(row.rel_path)) {
      continue;
    }
    const std::string_view parent = parent_of(row.rel_path);
    if (!parent.empty()) {
      auto there = entry_by_path.find(parent);
      if (there == entry_by_path.end() || !there->second->is_dir) continue;
    }
    if (row_by_path.at(row.rel_path) != &row) continue;  // a later row took the path
    gone.push_back({row.rel_path, {}, true, 0});
    gone_rows.emplace(row.rel_path, &row);
  }
  if (gone.empty()) return moved;

  // Rule 2: what each holds.
  std::unordered_map<std::string_view, HeldTree*> gone_tops;
  for (HeldTree& tree : gone) gone_tops.emplace(tree.path, &tree);
  for (const NodeRow& row : rows) {
    HeldTree* top = top_above(row.rel_path, gone_tops);
    if (top == nullptr) continue;
    if (row_by_path.at(row.rel_path) != &row) {
      top->usable = false;
      continue;
    }
    const bool is_dir = row.kind == NodeKind::folder;
    if (!is_dir && (!row.content_hash || !row.local_size || !row.local_mtime_ns)) {
      top->usable = false;
      continue;
    }
    top->items.push_back({std::string_view(row.rel_path).substr(top->path.size() + 1), is_dir,
                          is_dir ? 0 : static_cast<std::uint64_t>(*row.local_size),
                          is_dir ? 0 : *row.local_mtime_ns, &row, {}});
  }
  std::unordered_map<std::string_view, HeldTree*> appeared_tops;
  for (HeldTree& tree : appeared) appeared_tops.emplace(tree.path, &tree);
  for (const ScanEntry& entry : scan.entries) {
    HeldTree* top = top_above(entry.rel_path, appeared_tops);
    if (top == nullptr) continue;
    if (row_by_path.contains(entry.rel_path)) top->usable = false;
    top->items.push_back({std::string_view(entry.rel_path).substr(top->path.size() + 1),
                          entry.is_dir, entry.is_dir ? 0 : entry.size,
                          entry.is_dir ? 0 : static_cast<__int128>(entry.mtime_ns), nullptr,
                          entry.rel_path});
  }

  // Rule 3: a look that exactly one tree on each side has.
  using Sides = std::pair<std::vector<HeldTree*>, std::vector<HeldTree*>>;  // gone, appeared
  std::map<std::pair<std::size_t, std::size_t>, Sides> by_look;
  for (HeldTree& tree : gone) {
    finish(tree);
    by_look[{tree.items.size(), tree.key}].first.push_back(&tree);
  }
  for (HeldTree& tree : appeared) {
    finish(tree);
    by_look[{tree.items.size(), tree.key}].second.push_back(&tree);
  }
  struct Pairing {
    const HeldTree* old_tree;
    const HeldTree* new_tree;
    const NodeRow* folder;
    bool usable = true;
  };
  std::vector<Pairing> pairings;
  std::unordered_map<ItemId, std::size_t> pairing_of;  // every old item's id -> its pairing
  std::map<std::pair<std::optional<ItemId>, std::string>, std::size_t> new_places;
  for (const auto& [look, sides] : by_look) {
    if (sides.first.size() != 1 || sides.second.size() != 1) continue;
    const HeldTree& old_tree = *sides.first.front();
    const HeldTree& new_tree = *sides.second.front();
    if (!old_tree.usable || !new_tree.usable ||
        !std::ranges::equal(old_tree.items, new_tree.items, same_item)) {
      continue;
    }
    // Rule 4.
    const NodeRow* folder = gone_rows.at(old_tree.path);
    const std::string_view new_parent = parent_of(new_tree.path);
    if (!new_parent.empty() && !remote.contains(ItemId(folder_row_at(new_parent)->remote_id))) {
      continue;
    }
    std::optional<ItemId> parent_id;
    if (!new_parent.empty()) parent_id = ItemId(folder_row_at(new_parent)->remote_id);
    const std::string new_name(file_name_of(new_tree.path));
    const ItemId folder_id(folder->remote_id);
    // The folder itself as the last sync left it, or already at the new place: the service
    // made this move in an earlier pass whose answer was lost.
    auto listed = remote.find(folder_id);
    auto synced = baseline.find(folder_id);
    if (listed == remote.end() || synced == baseline.end()) continue;
    const bool moved_there = listed->second.is_folder && listed->second.parent == parent_id &&
                             listed->second.name == new_name;
    if (listed->second != synced->second && !moved_there) continue;
    std::unordered_set<ItemId> ids;
    for (const HeldItem& item : old_tree.items) ids.insert(ItemId(item.row->remote_id));
    if (!unchanged_there(ids, baseline, remote)) continue;
    ids.insert(folder_id);
    new_places.emplace(std::pair(std::move(parent_id), new_name), pairings.size());
    for (const ItemId& id : ids) pairing_of.emplace(id, pairings.size());
    pairings.push_back({&old_tree, &new_tree, folder});
  }
  if (pairings.empty()) return moved;
  // Nothing new on the service below an old folder either, and nothing at a new place.
  for (const auto& [id, node] : remote) {
    if (auto taken = new_places.find(std::pair(node.parent, node.name));
        taken != new_places.end() && pairings[taken->second].folder->remote_id != id.str()) {
      pairings[taken->second].usable = false;
    }
    if (!node.parent) continue;
    auto holder = pairing_of.find(*node.parent);
    if (holder == pairing_of.end()) continue;
    auto own = pairing_of.find(id);
    if (own == pairing_of.end() || own->second != holder->second) {
      pairings[holder->second].usable = false;
    }
  }

  for (const Pairing& pairing : pairings) {
    if (!pairing.usable) continue;
    moved.emplace(pairing.new_tree->path, pairing.folder);
    for (std::size_t i = 0; i < pairing.new_tree->items.size(); ++i) {
      moved.emplace(pairing.new_tree->items[i].scanned_path, pairing.old_tree->items[i].row);
    }
  }
  return moved;
}

}  // namespace darsk::sync::detail
