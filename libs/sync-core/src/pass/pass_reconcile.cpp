// The reconcile decisions of a pass: what is held back, what each changed item needs, the rows
// brought up to date without any transfer, and the planner call.
//
// The planner orders the operations so that each finds what it needs when it runs (its source,
// a free target place, its parent); it can only do so for items that have a place on this disk
// and whose state here is known, which is why the hold-backs come first. The decisions feed that
// order too: a folder deleted on one side while it holds the other side's work is made again
// instead of deleted, so that no transfer lacks its parent.
#include <limits.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "darsk/rt/text.hpp"
#include "darsk/rt/uuid.hpp"
#include "darsk/sync/disk/exclusion.hpp"
#include "darsk/sync/model/nfc.hpp"
#include "pass/pass_internal.hpp"

namespace darsk::sync {
namespace {

bool same_hash(const std::optional<FileContent>& a, const std::optional<FileContent>& b) {
  return a && b && a->content_hash && b->content_hash && *a->content_hash == *b->content_hash;
}

bool same_content(const std::optional<FileContent>& a, const std::optional<FileContent>& b) {
  return same_hash(a, b) && a->size == b->size;
}

// The names each folder holds on either side, gathered once per pass: every conflict of the
// pass asks it for its copy name, and walking both trees for each candidate made a pass with many
// conflicts quadratic in the size of the drive.
class TakenNames {
 public:
  TakenNames(const ItemTree& local_tree, const ItemTree* remote_tree) {
    add(local_tree);
    if (remote_tree != nullptr) add(*remote_tree);
  }

  bool contains(const std::optional<ItemId>& parent, const std::string& name) const {
    auto folder = by_folder_.find(parent);
    return folder != by_folder_.end() && folder->second.contains(name);
  }

 private:
  void add(const ItemTree& tree) {
    for (const auto& [id, node] : tree) by_folder_[node.parent].insert(node.name);
  }

  std::unordered_map<std::optional<ItemId>, std::unordered_set<std::string>> by_folder_;
};

// The copy name, with a number after the date when the folder already holds that name on either
// side: the rename aside never replaces, so a taken name would fail the pass every time.
std::string free_copy_name(const TreeNode* node, const TakenNames& taken, std::string_view label,
                           std::string_view date) {
  const std::string name = node == nullptr ? std::string() : node->name;
  const std::optional<ItemId> parent = node == nullptr ? std::nullopt : node->parent;
  std::string candidate = conflict_copy_name(name, label, date);
  for (int n = 2; taken.contains(parent, candidate); ++n) {
    candidate = conflict_copy_name(name, label, std::string(date) + " " + std::to_string(n));
  }
  return candidate;
}

void decide_both(const ItemId& id, const TreeChange& local, const TreeChange& remote,
                 const ItemTree& local_tree, const std::function<const TakenNames&()>& taken,
                 std::string_view label, std::string_view date,
                 const std::function<std::string()>& new_id, std::vector<PlanInput>& out) {
  if (local.removed && remote.removed) {
    out.push_back({PlanInput::DeletedOnBoth{id}});
    return;
  }
  if (local.removed) {
    if (remote.content) {
      out.push_back({PlanInput::DeletedLocallyEditedRemotely{id}});
    } else {
      out.push_back({PlanInput::LocalDeleted{id}});
    }
    return;
  }
  if (remote.removed) {
    if (local.content) {
      out.push_back({PlanInput::DeletedRemotelyEditedLocally{id}});
    } else {
      out.push_back({PlanInput::RemoteDeleted{id}});
    }
    return;
  }
  // Content.
  if (local.content && remote.content) {
    if (!same_content(local.content, remote.content)) {
      auto node = local_tree.find(id);
      std::string copy_name = free_copy_name(node == local_tree.end() ? nullptr : &node->second,
                                             taken(), label, date);
      out.push_back({PlanInput::EditedOnBoth{id, ItemId(new_id()), std::move(copy_name),
                                             remote.content->content_hash,
                                             remote.content->size}});
      // The moves still count: the service's is where its content goes, a local one is carried
      // to the service with the item.
    }
  } else if (remote.content) {
    out.push_back({PlanInput::RemoteContentChanged{id, remote.content->content_hash,
                                                   remote.content->size}});
  } else if (local.content) {
    out.push_back(
        {PlanInput::LocalContentChanged{id, local.content->content_hash, local.content->size}});
  }
  // Name: the service's wins where both differ.
  if (local.name || remote.name) {
    if (remote.name && (!local.name || *local.name != *remote.name)) {
      out.push_back({PlanInput::RemoteMoved{id, remote.name, ParentChange::unchanged()}});
    } else if (local.name && !remote.name) {
      out.push_back({PlanInput::LocalMoved{id, local.name, ParentChange::unchanged()}});
    }
  }
  // Parent: likewise.
  if (!local.parent.is_unchanged() || !remote.parent.is_unchanged()) {
    if (!remote.parent.is_unchanged() && remote.parent != local.parent) {
      out.push_back({PlanInput::RemoteMoved{id, std::nullopt, remote.parent}});
    } else if (remote.parent.is_unchanged()) {
      out.push_back({PlanInput::LocalMoved{id, std::nullopt, local.parent}});
    }
  }
}

// Ids of `tree` whose name, or an ancestor's, the exclusion rule leaves out.
std::unordered_set<ItemId> excluded_in(const ItemTree& tree) {
  std::unordered_set<ItemId> excluded;
  for (const auto& [id, node] : tree) {
    if (is_excluded_name(node.name) || (!node.parent && is_top_trash_name(node.name))) {
      excluded.insert(id);
    }
  }
  if (excluded.empty()) return excluded;
  std::unordered_map<ItemId, bool> memo;
  std::vector<ItemId> below;
  for (const auto& [id, node] : tree) {
    if (excluded.contains(id)) continue;
    std::vector<ItemId> chain{id};
    bool verdict = false;
    std::optional<ItemId> up = node.parent;
    while (up && chain.size() <= tree.size()) {
      if (auto m = memo.find(*up); m != memo.end()) {
        verdict = m->second;
        break;
      }
      if (excluded.contains(*up)) {
        verdict = true;
        break;
      }
      chain.push_back(*up);
      auto parent = tree.find(*up);
      if (parent == tree.end()) break;
      up = parent->second.parent;
    }
    for (const ItemId& link : chain) memo.emplace(link, verdict);
    if (verdict) below.push_back(id);
  }
  excluded.insert(below.begin(), below.end());
  return excluded;
}

}  // namespace

std::vector<PlanInput> decide_plan_inputs(const ChangeSet& local_changes,
                                          const ChangeSet& remote_changes,
                                          const ItemTree& local_tree, std::string_view device_label,
                                          std::string_view date,
                                          const std::function<std::string()>& new_id,
                                          const ItemTree* remote_tree) {
  std::vector<ItemId> ids;
  ids.reserve(local_changes.size() + remote_changes.size());
  for (const auto& [id, change] : local_changes) ids.push_back(id);
  for (const auto& [id, change] : remote_changes) {
    if (!local_changes.contains(id)) ids.push_back(id);
  }
  std::ranges::sort(ids);
  // Most passes have no conflict: the names are gathered at the first one.
  std::optional<TakenNames> taken_names;
  const std::function<const TakenNames&()> taken = [&]() -> const TakenNames& {
    if (!taken_names) taken_names.emplace(local_tree, remote_tree);
    return *taken_names;
  };
  std::vector<PlanInput> inputs;
  for (const ItemId& id : ids) {
    auto local = local_changes.find(id);
    auto remote = remote_changes.find(id);
    if (remote == remote_changes.end()) {
      std::ranges::move(change_to_plan_inputs(id, local->second, ChangeSide::Local),
                        std::back_inserter(inputs));
    } else if (local == local_changes.end()) {
      std::ranges::move(change_to_plan_inputs(id, remote->second, ChangeSide::Remote),
                        std::back_inserter(inputs));
    } else {
      decide_both(id, local->second, remote->second, local_tree, taken, device_label, date, new_id,
                  inputs);
    }
  }
  return inputs;
}

namespace detail {
namespace {

// The changes the decisions are made on, once the hold-backs took theirs out.
struct KeptChanges {
  ChangeSet local_changes;
  ChangeSet remote_changes;
  std::uint64_t held_back = 0;
  std::vector<SkippedItem> skipped_items;
  std::vector<std::string> cursor_held_by;
};

// Takes an item out of this pass on both sides. Returns true when the service's side had a
// change, which then must be read again: the cursor stays.
bool hold_back(KeptChanges& kept, const ItemId& id) {
  kept.local_changes.erase(id);
  return kept.remote_changes.erase(id) > 0;
}

KeptChanges hold_back_items(const PassSides& sides, KeptChanges kept) {
  // Names the scan leaves out: never downloaded, and their absence on disk is no deletion. A
  // deletion on the service only forgets the row.
  std::unordered_set<ItemId> excluded = excluded_in(sides.baseline);
  excluded.merge(excluded_in(sides.remote));
  for (const ItemId& id : excluded) {
    auto remote = kept.remote_changes.find(id);
    if (remote != kept.remote_changes.end() && remote->second.removed) {
      if (sides.baseline.contains(id)) {
        TreeChange gone;
        gone.existed = gone.removed = true;
        kept.local_changes.insert_or_assign(id, gone);
      } else {
        kept.remote_changes.erase(remote);
      }
      continue;
    }
    if (hold_back(kept, id)) ++kept.held_back;
  }

  std::vector<ItemId> changed;
  for (const auto& [id, c] : kept.remote_changes) changed.push_back(id);
  for (const auto& [id, c] : kept.local_changes) {
    if (!kept.remote_changes.contains(id)) changed.push_back(id);
  }
  std::ranges::sort(changed);

  // Items at or below a place the scan could not read: their local state is unknown, so neither
  // side's change can be carried out safely this pass.
  if (!sides.scan.unreadable.empty()) {
    std::unordered_map<ItemId, const std::string*> stored_path;
    stored_path.reserve(sides.rows.size());
    for (const NodeRow& row : sides.rows) {
      stored_path.insert_or_assign(ItemId(row.remote_id), &row.rel_path);
    }
    bool held = false;
    for (const ItemId& id : changed) {
      std::optional<std::string> path;
      if (auto s = stored_path.find(id); s != stored_path.end()) {
        path = *s->second;
      } else if (auto r = resolve_path(sides.remote, id)) {
        path = std::move(*r);
      }
      if (!path) continue;
      const bool under = std::ranges::any_of(
          sides.scan.unreadable, [&](const std::string& u) { return is_under(*path, u); });
      if (!under) continue;
      if (hold_back(kept, id)) {
        ++kept.held_back;
        held = true;
      }
    }
    if (held) kept.cursor_held_by.emplace_back("changes below places not read this pass");
  }

  // Service items whose path does not resolve (below a folder whose name is invalid here, or
  // whose parent is unknown) are left out; their rows stay. A folder taken out of the tree while
  // items still name it as their parent is no deletion either: its content still exists.
  std::unordered_set<ItemId> named_parents;
  for (const auto& [id, change] : kept.remote_changes) {
    if (change.removed && sides.baseline.contains(id) && sides.baseline.at(id).is_folder) {
      named_parents.insert(id);
    }
  }
  if (!named_parents.empty()) {
    std::unordered_set<ItemId> still_parents;
    for (const auto& [id, node] : sides.remote) {
      if (node.parent && named_parents.contains(*node.parent)) still_parents.insert(*node.parent);
    }
    named_parents = std::move(still_parents);
  }
  bool orphans = false;
  for (const ItemId& id : changed) {
    auto remote = kept.remote_changes.find(id);
    if (remote == kept.remote_changes.end()) continue;
    const bool orphan =
        remote->second.removed ? named_parents.contains(id) : !resolve_path(sides.remote, id);
    if (!orphan) continue;
    hold_back(kept, id);
    ++kept.held_back;
    orphans = true;
  }
  if (orphans) kept.cursor_held_by.emplace_back("service items without a valid place");
  return kept;
}

// The longest name a folder entry can have, in bytes.
constexpr std::size_t kNameMax = 255;

bool has_ancestor_in(const ItemTree& tree, const ItemId& id, const std::unordered_set<ItemId>& set) {
  auto node = tree.find(id);
  std::size_t steps = 0;
  while (node != tree.end() && node->second.parent && steps++ <= tree.size()) {
    if (set.contains(*node->second.parent)) return true;
    node = tree.find(*node->second.parent);
  }
  return false;
}

// Service items new or changed this pass that have no place on this disk are held back, named,
// and read again from the same cursor; nothing is downloaded, moved or deleted for them:
//  1. Two service items whose names map to one local path (two names that differ only in their
//     normal form, two items of one name, a file and a folder of one name): the item synced at
//     that path keeps it, else the one named in NFC, else the lowest id. E.g. "été.txt" composed
//     and decomposed: the decomposed one is held back. Placing both would move the first aside
//     as a new item, and the next pass would delete it on the service.
//  2. A name longer than 255 bytes, or a local path longer than the system allows: the disk
//     refuses it, and one refusal must not fail the whole pass.
//  3. A path where the scan found a local item not synced yet, on a synced service item still at
//     its old local place (a rename or move onto that name): the rename would be refused, and
//     the new local item's upload too. The new local item waits as well, until one of the two
//     is renamed.
//  4. Changes below an item held back: they have no place either.
KeptChanges hold_back_unplaceable(const PassSides& sides, KeptChanges kept,
                                  std::size_t root_length) {
  std::vector<ItemId> candidates;
  for (const auto& [id, change] : kept.remote_changes) {
    if (change.removed || (change.existed && !change.name && change.parent.is_unchanged())) continue;
    candidates.push_back(id);
  }
  if (candidates.empty()) return kept;
  std::ranges::sort(candidates);

  // Wanted only where two service items share a place: a folder the service moved is one
  // candidate, and its rows are not to be gathered for every pass that moves one.
  std::unordered_map<std::string_view, const std::string*> baseline_path;
  auto stored_path_of = [&](const ItemId& id) -> const std::string* {
    if (baseline_path.empty()) {
      baseline_path.reserve(sides.rows.size());
      for (const NodeRow& row : sides.rows) {
        baseline_path.insert_or_assign(row.remote_id, &row.rel_path);
      }
    }
    auto found = baseline_path.find(id.str());
    return found == baseline_path.end() ? nullptr : found->second;
  };

  // Every service item beside a candidate, by its folder and the NFC form of its name.
  std::unordered_set<std::optional<ItemId>> folders;
  for (const ItemId& id : candidates) folders.insert(sides.remote.at(id).parent);
  std::unordered_map<std::string, std::vector<ItemId>> siblings;  // key: folder id, "/", NFC name
  auto key_of = [](const TreeNode& node) {
    return (node.parent ? node.parent->str() : std::string()) + "/" + to_nfc(node.name);
  };
  for (const auto& [id, node] : sides.remote) {
    if (folders.contains(node.parent)) siblings[key_of(node)].push_back(id);
  }

  struct Unplaceable {
    ItemId id;
    std::string path;
    std::string_view reason;
  };
  std::vector<Unplaceable> found;
  std::unordered_set<ItemId> held;
  std::unordered_set<ItemId> held_local;
  for (const ItemId& id : candidates) {
    const TreeNode& node = sides.remote.at(id);
    auto path = resolve_path(sides.remote, id);
    if (!path) continue;  // held back as an orphan already
    std::vector<ItemId>& group = siblings[key_of(node)];
    std::string_view reason;
    if (group.size() > 1) {
      auto rank = [&](const ItemId& member) {
        const std::string* synced = stored_path_of(member);
        const bool here = synced != nullptr && *synced == *path;
        const TreeNode& other = sides.remote.at(member);
        return std::tuple(!here, to_nfc(other.name) != other.name, member);
      };
      const ItemId keeper = *std::ranges::min_element(
          group, [&](const ItemId& a, const ItemId& b) { return rank(a) < rank(b); });
      if (keeper != id) reason = "another item on the service has the same name here";
    }
    if (reason.empty() && to_nfc(node.name).size() > kNameMax) {
      reason = "the name is longer than 255 bytes";
    }
    if (reason.empty() && root_length + 1 + path->size() >= PATH_MAX) {
      reason = "the path is longer than this system allows";
    }
    if (reason.empty() && kept.remote_changes.at(id).existed && sides.local.contains(id)) {
      // A new service item pairs with a new local one of its kind, or moves it aside; an item
      // gone from its local place may be the new local one (a move cut short), and is left to
      // the decisions.
      auto occupant = sides.id_by_local_path.find(*path);
      if (occupant != sides.id_by_local_path.end() && occupant->second != id &&
          sides.provisional_ids.contains(occupant->second)) {
        reason = "the service renamed an item to the name of a new local item";
        held_local.insert(occupant->second);
      }
    }
    if (reason.empty()) continue;
    held.insert(id);
    found.push_back({id, std::move(*path), reason});
  }
  if (held.empty()) return kept;

  // Each is named once, at the topmost item held: a folder stands for what is below it.
  for (Unplaceable& item : found) {
    hold_back(kept, item.id);
    ++kept.held_back;
    if (has_ancestor_in(sides.remote, item.id, held)) continue;
    kept.skipped_items.push_back({std::move(item.path), std::string(item.reason)});
  }
  for (const ItemId& id : held_local) kept.local_changes.erase(id);

  // Remote changes below a held service item, local ones below a held local item.
  std::vector<ItemId> below;
  for (const auto& [id, change] : kept.remote_changes) {
    if (has_ancestor_in(sides.remote, id, held)) below.push_back(id);
  }
  for (const auto& [id, change] : kept.local_changes) {
    if (has_ancestor_in(sides.local, id, held_local)) below.push_back(id);
  }
  for (const ItemId& id : below) {
    hold_back(kept, id);
    ++kept.held_back;
  }
  kept.cursor_held_by.emplace_back("service items that cannot be placed here");
  return kept;
}

// On a sync folder whose file system folds letter case, service items new or changed this pass
// whose names in one folder differ only in case ("Readme.txt" and "README.txt") are one local
// name: the item synced at that name keeps it, else the lowest id, and the others are held
// back, named and read again from the same cursor, as for names that differ only in their normal
// form (which hold_back_unplaceable has decided already). Placing both would find the first by
// the folded name and move it aside as a new item, and the next pass would delete it on the
// service. Letters fold as ASCII ones.
KeptChanges hold_back_case_twins(const PassSides& sides, KeptChanges kept) {
  if (!sides.folds_case) return kept;
  std::vector<ItemId> candidates;
  for (const auto& [id, change] : kept.remote_changes) {
    if (change.removed || (change.existed && !change.name && change.parent.is_unchanged())) {
      continue;
    }
    candidates.push_back(id);
  }
  if (candidates.empty()) return kept;
  std::ranges::sort(candidates);

  auto folded = [](const TreeNode& node) {
    return (node.parent ? node.parent->str() : std::string()) + "/" +
           rt::ascii_lower(to_nfc(node.name));
  };
  std::unordered_set<std::optional<ItemId>> folders;
  for (const ItemId& id : candidates) folders.insert(sides.remote.at(id).parent);
  std::unordered_map<std::string, std::vector<ItemId>> twins;
  for (const auto& [id, node] : sides.remote) {
    if (folders.contains(node.parent)) twins[folded(node)].push_back(id);
  }
  std::unordered_map<std::string, std::string> synced_folded;  // id -> its row's path, folded
  for (const NodeRow& row : sides.rows) {
    synced_folded.emplace(row.remote_id, rt::ascii_lower(to_nfc(row.rel_path)));
  }

  std::unordered_set<ItemId> held;
  std::vector<std::pair<ItemId, std::string>> named;
  for (const ItemId& id : candidates) {
    const TreeNode& node = sides.remote.at(id);
    const std::vector<ItemId>& group = twins[folded(node)];
    if (group.size() < 2) continue;
    auto path = resolve_path(sides.remote, id);
    if (!path) continue;
    const std::string here = rt::ascii_lower(to_nfc(*path));
    auto rank = [&](const ItemId& member) {
      auto synced = synced_folded.find(member.str());
      return std::pair(synced == synced_folded.end() || synced->second != here, member);
    };
    const ItemId keeper = *std::ranges::min_element(
        group, [&](const ItemId& a, const ItemId& b) { return rank(a) < rank(b); });
    if (keeper == id || to_nfc(sides.remote.at(keeper).name) == to_nfc(node.name)) continue;
    held.insert(id);
    named.emplace_back(id, std::move(*path));
  }
  if (held.empty()) return kept;
  for (auto& [id, path] : named) {
    hold_back(kept, id);
    ++kept.held_back;
    if (has_ancestor_in(sides.remote, id, held)) continue;
    kept.skipped_items.push_back(
        {std::move(path), "another item on the service has this name but for letter case, "
                          "which this folder's file system does not tell apart"});
  }
  std::vector<ItemId> below;
  for (const auto& [id, change] : kept.remote_changes) {
    if (has_ancestor_in(sides.remote, id, held)) below.push_back(id);
  }
  for (const ItemId& id : below) {
    hold_back(kept, id);
    ++kept.held_back;
  }
  kept.cursor_held_by.emplace_back("service items whose names differ only in letter case");
  return kept;
}

// The folders above the given items in `tree`.
std::unordered_set<ItemId> folders_above(const std::unordered_set<ItemId>& items,
                                         const ItemTree& tree) {
  std::unordered_set<ItemId> holders;
  for (const ItemId& id : items) {
    auto node = tree.find(id);
    std::size_t steps = 0;
    while (node != tree.end() && node->second.parent && steps++ <= tree.size()) {
      if (!holders.insert(*node->second.parent).second) break;
      node = tree.find(*node->second.parent);
    }
  }
  return holders;
}

// A folder deleted on one side while it holds work of the other side that the plan keeps is made
// again where it was deleted, as an edited file would be, instead of being deleted on the other
// side with that work inside: on the service, local work never synced (new files, local edits,
// the copy of a file edited on both sides, made beside the file where it lies here);
// here, the service's new, edited or moved-in items (a folder moved here reads as deleted).
std::vector<PlanInput> keep_folders_with_work(const PassSides& sides, const KeptChanges& kept,
                                              std::vector<PlanInput> inputs) {
  std::unordered_set<ItemId> local_work;
  std::unordered_set<ItemId> remote_work;
  for (const ItemId& id : sides.provisional_ids) local_work.insert(id);
  for (const PlanInput& input : inputs) {
    if (std::holds_alternative<PlanInput::LocalContentChanged>(input.kind) ||
        std::holds_alternative<PlanInput::EditedOnBoth>(input.kind) ||
        std::holds_alternative<PlanInput::DeletedRemotelyEditedLocally>(input.kind)) {
      local_work.insert(input.id());
    } else if (std::holds_alternative<PlanInput::DeletedLocallyEditedRemotely>(input.kind) ||
               std::holds_alternative<PlanInput::RemoteCreated>(input.kind) ||
               std::holds_alternative<PlanInput::RemoteMoved>(input.kind)) {
      remote_work.insert(input.id());
    }
  }
  // Also any item the service renamed or edited below the folder: without the folder the plan
  // would have no place for it.
  for (const auto& [id, change] : kept.remote_changes) {
    if (!change.removed) remote_work.insert(id);
  }
  std::unordered_set<ItemId> local_holders = folders_above(local_work, sides.local);
  // A file or folder that could not be read is out of the local tree, never synced perhaps:
  // the folders around it hold work as well, and deleting them would take it along.
  for (const std::string& unreadable : sides.scan.unreadable) {
    if (unreadable.empty()) continue;
    auto folder = sides.id_by_local_path.find(parent_rel(unreadable));
    if (folder == sides.id_by_local_path.end()) continue;
    local_holders.insert(folder->second);
    local_holders.merge(folders_above({folder->second}, sides.local));
  }
  const std::unordered_set<ItemId> remote_holders = folders_above(remote_work, sides.remote);
  if (local_holders.empty() && remote_holders.empty()) return inputs;
  for (PlanInput& input : inputs) {
    if (const auto* gone = std::get_if<PlanInput::RemoteDeleted>(&input.kind)) {
      auto node = sides.local.find(gone->id);
      if (!local_holders.contains(gone->id) || node == sides.local.end() || !node->second.is_folder) {
        continue;
      }
      input.kind = PlanInput::DeletedRemotelyEditedLocally{gone->id};
    } else if (const auto* gone = std::get_if<PlanInput::LocalDeleted>(&input.kind)) {
      auto node = sides.remote.find(gone->id);
      if (!remote_holders.contains(gone->id) || node == sides.remote.end() || !node->second.is_folder) {
        continue;
      }
      input.kind = PlanInput::DeletedLocallyEditedRemotely{gone->id};
    }
  }
  return inputs;
}

// Rows brought up to date without any transfer: the stat refresh of files whose content did not
// diverge, items created on both sides with the same content (adopted as the service's), and
// items both sides moved to the same place. Each such row takes the listing's entity tag when the
// service changed the item, or a later upload of it would be refused for a stale tag.
// settle_rows for a local side made from the rows: no file found here changed and every row of
// one holds its size and time, so a row changes only for a tag the service renewed over the
// content the row holds. The tags are compared first: a row is looked at only where they differ.
std::vector<NodeRow> settle_tags_only(const PassSides& sides, const KeptChanges& kept) {
  std::vector<NodeRow> writes;
  std::optional<std::unordered_map<std::string_view, const NodeRow*>> row_by_id;
  for (const auto& [id, stored_tag] : sides.stored_etags) {
    auto tag = sides.remote_etags.find(id);
    if (tag == sides.remote_etags.end() || tag->second == stored_tag) continue;
    auto rc = kept.remote_changes.find(id);
    if (rc != kept.remote_changes.end() && rc->second.content) continue;
    if (!row_by_id) {
      row_by_id.emplace();
      row_by_id->reserve(sides.rows.size());
      for (const NodeRow& row : sides.rows) row_by_id->insert_or_assign(row.remote_id, &row);
    }
    auto row = row_by_id->find(id.str());
    if (row == row_by_id->end() || row->second->kind != NodeKind::file ||
        sides.provisional_ids.contains(id) || !sides.local.contains(id)) {
      continue;
    }
    const NodeRow& stored = *row->second;
    auto listed = sides.remote.find(id);
    if (listed == sides.remote.end() || !listed->second.content ||
        listed->second.content->content_hash != stored.content_hash || tag->second == stored.etag) {
      continue;
    }
    NodeRow updated = stored;
    updated.etag = tag->second;
    writes.push_back(std::move(updated));
  }
  return writes;
}

std::vector<NodeRow> settle_rows(const PassSides& sides, const KeptChanges& kept,
                                 const std::vector<PlanInput>& inputs,
                                 std::vector<std::pair<std::string, std::string>>& folder_moves) {
  // Items changed on both sides need a local change other than a removal, and a local side
  // made from the rows has none.
  if (sides.local_as_rows) return settle_tags_only(sides, kept);
  std::vector<NodeRow> writes;
  // Keyed by the rows' own ids: a copy of every id would cost more than the lookups.
  std::unordered_map<std::string_view, const NodeRow*> row_by_id;
  row_by_id.reserve(sides.rows.size());
  for (const NodeRow& row : sides.rows) row_by_id.insert_or_assign(row.remote_id, &row);

  std::unordered_set<ItemId> with_input;
  for (const PlanInput& input : inputs) with_input.insert(input.id());

  std::unordered_map<ItemId, std::size_t> write_of;  // index into row_writes
  auto remote_tag = [&](const ItemId& id) -> const std::string* {
    auto tag = sides.remote_etags.find(id);
    return tag == sides.remote_etags.end() ? nullptr : &tag->second;
  };

  // Every file is looked at, so an empty set is not searched: each search hashes the id.
  const bool any_provisional = !sides.provisional_ids.empty();
  const bool any_local = !kept.local_changes.empty();
  const bool any_remote = !kept.remote_changes.empty();
  for (const ScanEntry& entry : sides.scan.entries) {
    if (entry.is_dir) continue;
    auto local_id = sides.id_by_local_path.find(entry.rel_path);
    if (local_id == sides.id_by_local_path.end()) continue;
    const ItemId& id = local_id->second;
    if (any_provisional && sides.provisional_ids.contains(id)) continue;
    auto lc = any_local ? kept.local_changes.find(id) : kept.local_changes.end();
    auto rc = any_remote ? kept.remote_changes.find(id) : kept.remote_changes.end();
    const bool local_content = lc != kept.local_changes.end() && lc->second.content;
    const bool remote_content = rc != kept.remote_changes.end() && rc->second.content;
    const bool agreed = local_content && remote_content &&
                        same_hash(lc->second.content, rc->second.content);
    auto row = row_by_id.find(id.str());
    // Edited here, renamed or moved there: the upload this pass plans sends the listing's tag,
    // and so must any later one. Were this upload refused, the stored tag would be stale for
    // good once the cursor moves on, and every upload refused with it. Only the tag changes: the
    // stats stay, so that the edit is still found.
    if (local_content && !remote_content &&
        (rc == kept.remote_changes.end() || !rc->second.removed) && row != row_by_id.end()) {
      if (auto tag = remote_tag(id); tag && *tag != row->second->etag) {
        NodeRow updated = *row->second;
        updated.etag = *tag;
        write_of.insert_or_assign(id, writes.size());
        writes.push_back(std::move(updated));
      }
      continue;
    }
    if ((local_content || remote_content) && !agreed) continue;
    if (row == row_by_id.end()) continue;
    const NodeRow& stored = *row->second;
    // The listing's tag whenever it differs: after a rename away and back the trees show no
    // change, but the stored tag is stale all the same. Never with content the row does not
    // hold (a change held back this pass): the tag would vouch for content never seen here.
    // A listed tag equal to the stored one changes nothing either way: it is dropped before the
    // listing is looked up, which most files of a pass would otherwise cost.
    const std::string* tag = remote_tag(id);
    if (tag != nullptr && *tag == stored.etag) tag = nullptr;
    if (tag != nullptr && !agreed) {
      auto listed = sides.remote.find(id);
      if (listed == sides.remote.end() || !listed->second.content ||
          listed->second.content->content_hash != stored.content_hash) {
        tag = nullptr;
      }
    }
    // Most rows of a pass are unchanged: they are compared in place rather than copied first.
    // A row without a change time takes the scan's: its file is judged by size and time today
    // (its hash was reused on them), and the change time lets a later save that keeps both show.
    if (row_holds_scanned_state(stored, entry) && !stored.file_id &&
        (!agreed || stored.content_hash == rc->second.content->content_hash) &&
        (!tag || stored.etag == *tag)) {
      continue;
    }
    NodeRow updated = stored;
    updated.local_size = static_cast<std::int64_t>(entry.size);
    updated.local_mtime_ns = static_cast<__int128>(entry.mtime_ns);
    updated.local_ctime_ns = static_cast<__int128>(entry.ctime_ns);
    updated.file_id.reset();
    if (agreed) updated.content_hash = rc->second.content->content_hash;
    if (tag != nullptr) updated.etag = *tag;
    write_of.insert_or_assign(id, writes.size());
    writes.push_back(std::move(updated));
  }

  // Items changed on both sides to the same place, or created on both at one path.
  std::vector<ItemId> both;
  for (const auto& [id, lc] : kept.local_changes) {
    auto rc = kept.remote_changes.find(id);
    if (rc == kept.remote_changes.end() || lc.removed || rc->second.removed) continue;
    if (with_input.contains(id)) continue;
    both.push_back(id);
  }
  std::ranges::sort(both);
  std::unordered_map<ItemId, std::string> local_path;
  if (!both.empty()) {
    for (const auto& [path, id] : sides.id_by_local_path) local_path.emplace(id, path);
  }
  for (const ItemId& id : both) {
    auto node = sides.remote.find(id);
    auto path = local_path.find(id);
    if (node == sides.remote.end() || path == local_path.end()) continue;
    NodeRow row;
    if (auto w = write_of.find(id); w != write_of.end()) {
      row = writes[w->second];
    } else if (auto r = row_by_id.find(id.str()); r != row_by_id.end()) {
      row = *r->second;
    } else {
      row.workspace_id = std::string(kWorkspaceId);
      row.remote_id = id.str();
      row.kind = node->second.is_folder ? NodeKind::folder : NodeKind::file;
    }
    row.parent_remote_id.reset();
    if (node->second.parent) row.parent_remote_id = node->second.parent->str();
    row.name = node->second.name;
    // A folder moved on both sides (here, and there by a move whose answer was lost) takes
    // what lies below it along.
    if (row.kind == NodeKind::folder && !row.rel_path.empty() && row.rel_path != path->second) {
      folder_moves.emplace_back(row.rel_path, path->second);
    }
    row.rel_path = path->second;
    if (!node->second.is_folder) {
      row.content_hash = node->second.content->content_hash;
      if (auto stat = sides.scanned_stats.find(path->second); stat != sides.scanned_stats.end()) {
        row.local_size = static_cast<std::int64_t>(stat->second.size);
        row.local_mtime_ns = stat->second.mtime_ns;
        row.local_ctime_ns = stat->second.ctime_ns;
      }
    }
    row.file_id.reset();
    if (auto tag = remote_tag(id)) row.etag = *tag;
    if (auto w = write_of.find(id); w != write_of.end()) {
      writes[w->second] = std::move(row);
    } else {
      write_of.insert_or_assign(id, writes.size());
      writes.push_back(std::move(row));
    }
  }
  return writes;
}

// The service's current tag is the right precondition for an item whose content it did not
// change: a rename there renews the tag, and the stored one would be refused. That holds also
// for an item renamed or moved away and back, which shows no change in the trees. The tags that
// replace stored ones.
EtagMap renewed_etags(const PassSides& sides, const ChangeSet& remote_changes) {
  EtagMap renewed;
  for (const auto& [id, tag] : sides.stored_etags) {
    auto listed = sides.remote_etags.find(id);
    if (listed == sides.remote_etags.end() || listed->second == tag) continue;
    auto change = remote_changes.find(id);
    if (change != remote_changes.end() && (change->second.removed || change->second.content)) {
      continue;
    }
    renewed.emplace(id, listed->second);
  }
  return renewed;
}

}  // namespace

SyncResult<Decisions> decide_pass(const PassSides& sides, ChangeSet local_changes,
                                  ChangeSet remote_changes, std::string_view device_label,
                                  std::string_view date, std::size_t root_length) {
  KeptChanges kept{std::move(local_changes), std::move(remote_changes), 0, {}, {}};
  kept = hold_back_unplaceable(sides, hold_back_items(sides, std::move(kept)), root_length);
  kept = hold_back_case_twins(sides, std::move(kept));
  // A copy id that cannot be made fails the pass; the decisions made with it are dropped.
  std::optional<std::string> no_id;
  auto copy_id = [&no_id]() -> std::string {
    auto fresh = rt::new_uuid_v4();
    if (fresh) return std::move(*fresh);
    if (!no_id) no_id = std::move(fresh.error());
    return {};
  };
  std::vector<PlanInput> inputs =
      decide_plan_inputs(kept.local_changes, kept.remote_changes, sides.local, device_label, date,
                         copy_id, &sides.remote);
  if (no_id) return std::unexpected(SyncError(IoError::other(std::move(*no_id))));
  inputs = keep_folders_with_work(sides, kept, std::move(inputs));
  std::vector<std::pair<std::string, std::string>> folder_moves;
  std::vector<NodeRow> row_writes = settle_rows(sides, kept, inputs, folder_moves);
  EtagMap etags = renewed_etags(sides, kept.remote_changes);

  auto ops = darsk::sync::plan(inputs, sides.local, sides.remote);
  if (!ops) return std::unexpected(SyncError(std::move(ops.error())));
  return Decisions{std::move(kept.local_changes), std::move(kept.remote_changes), kept.held_back,
                   std::move(kept.skipped_items), std::move(kept.cursor_held_by),
                   std::move(inputs), std::move(row_writes), std::move(etags), std::move(*ops), std::move(folder_moves)};
}

}  // namespace detail
}  // namespace darsk::sync
