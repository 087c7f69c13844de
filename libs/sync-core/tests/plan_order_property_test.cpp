// The plan's order as a property: random synced trees, random changes on both sides, decided and
// planned as a pass does (decide_pass), then carried out on an in-memory model of the disk and
// of the service. The model checks, at every operation, what the engine needs to be true when it
// runs one: the source is there, the target place is free (unless a download replaces the
// unchanged file it updates), the parent exists, and a deletion meets the item it names. After
// the last one, both sides hold the same tree, no temporary name is left, and no content that
// one side kept (created, edited, or left in place while the other side did not delete it) is
// gone from both.
//
// DARSK_PLAN_SEEDS=N runs N seeds instead of the CI share, from seed DARSK_PLAN_FIRST_SEED (1
// unless set) on, so that long runs can be split between processes; DARSK_PLAN_SEED=S runs seed S
// alone and prints its trees and plan.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <iostream>
#include <unordered_set>

#include "darsk/sync/model/moves.hpp"
#include "pass/pass_internal.hpp"
#include "pass/pass_steps.hpp"

namespace darsk::sync {
namespace {

constexpr std::uint32_t kCiSeeds = 400;

// ---- trees ---------------------------------------------------------------------------------

bool free_in(const ItemTree& tree, const std::optional<ItemId>& parent, const std::string& name,
             const std::set<ItemId>& ignoring = {}) {
  return std::ranges::none_of(tree, [&](const auto& entry) {
    return entry.second.parent == parent && entry.second.name == name &&
           !ignoring.contains(entry.first);
  });
}

bool at_or_below(const ItemTree& tree, const ItemId& id, const ItemId& ancestor) {
  std::optional<ItemId> at = id;
  for (std::size_t steps = 0; at && steps <= tree.size(); ++steps) {
    if (*at == ancestor) return true;
    auto node = tree.find(*at);
    if (node == tree.end()) return false;
    at = node->second.parent;
  }
  return false;
}

void erase_subtree(ItemTree& tree, const ItemId& id) {
  std::vector<ItemId> gone;
  for (const auto& [other, node] : tree) {
    if (at_or_below(tree, other, id)) gone.push_back(other);
  }
  for (const ItemId& g : gone) tree.erase(g);
}

std::vector<ItemId> sorted_ids(const ItemTree& tree, const std::function<bool(const TreeNode&)>& keep) {
  std::vector<ItemId> ids;
  for (const auto& [id, node] : tree) {
    if (keep(node)) ids.push_back(id);
  }
  std::ranges::sort(ids);
  return ids;
}

// A tree as its paths show it: folders as "/", files as their hash.
std::map<std::string, std::string> picture(const ItemTree& tree) {
  std::map<std::string, std::string> out;
  for (const auto& [id, node] : tree) {
    auto path = resolve_path(tree, id);
    out[path ? *path : "<" + id.str() + ">"] =
        node.is_folder ? "/" : node.content->content_hash.value_or("?");
  }
  return out;
}

std::string show(const ItemTree& tree) {
  std::ostringstream out;
  std::map<std::string, std::string> lines;
  for (const auto& [id, node] : tree) {
    auto path = resolve_path(tree, id);
    lines[path ? *path : "<broken>"] =
        id.str() + (node.is_folder ? " /" : " " + node.content->content_hash.value_or("?"));
  }
  for (const auto& [path, what] : lines) out << "    " << path << "  [" << what << "]\n";
  return out.str();
}

std::string show(const PlanOp& op) {
  auto parent = [](const ParentChange& p) {
    return p.kind == ParentChange::Kind::Unchanged ? std::string("=")
           : p.kind == ParentChange::Kind::ToRoot  ? std::string("/")
                                                   : p.parent.str();
  };
  auto opt = [](const std::optional<ItemId>& id) { return id ? id->str() : std::string("/"); };
  return std::visit(
      [&](const auto& o) -> std::string {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, PlanOp::CreateLocalFolder>) {
          return "CreateLocalFolder " + o.id.str() + " in " + opt(o.parent) + " as " + o.name;
        } else if constexpr (std::is_same_v<T, PlanOp::CreateRemoteFolder>) {
          return "CreateRemoteFolder " + o.id.str() + " in " + opt(o.parent) + " as " + o.name;
        } else if constexpr (std::is_same_v<T, PlanOp::DownloadFile>) {
          return "DownloadFile " + o.id.str() + " to " + o.rel_path;
        } else if constexpr (std::is_same_v<T, PlanOp::UploadFile>) {
          return std::string(o.create_only ? "UploadFile(new) " : "UploadFile ") + o.id.str() +
                 " from " + o.rel_path;
        } else if constexpr (std::is_same_v<T, PlanOp::MoveLocal>) {
          return "MoveLocal " + o.id.str() + " from " + o.from_path + " to " +
                 parent(o.new_parent) + ":" + o.new_name.value_or("=");
        } else if constexpr (std::is_same_v<T, PlanOp::MoveRemote>) {
          return "MoveRemote " + o.id.str() + " to " + parent(o.new_parent) + ":" +
                 o.new_name.value_or("=");
        } else if constexpr (std::is_same_v<T, PlanOp::DeleteLocal>) {
          return "DeleteLocal " + o.id.str() + " at " + o.rel_path;
        } else if constexpr (std::is_same_v<T, PlanOp::DeleteRemote>) {
          return "DeleteRemote " + o.id.str();
        } else {
          return "ConflictCopy " + o.id.str() + " at " + o.rel_path + " as " + o.copy_id.str() +
                 " " + o.copy_name;
        }
      },
      op.kind);
}

// ---- random trees and changes ----------------------------------------------------------------

ItemTree local_as_scanned(const ItemTree& user_tree, const ItemTree& baseline, const ItemTree& remote,
                          std::unordered_set<ItemId>& provisional);

const char* const kNames[] = {"a", "b", "c", "d", "e"};
const std::string kLeftover = std::string(kTempNamePrefix) + "1";

class Scenario {
 public:
  explicit Scenario(std::uint32_t seed) : rng_(seed) {}

  ItemTree baseline;
  ItemTree local;   // the user's side, with the generator's ids
  ItemTree remote;

  void build() {
    const int count = pick(2, 12);
    for (int i = 0; i < count; ++i) {
      TreeNode node;
      node.id = ItemId("k" + std::to_string(i));
      node.parent = random_folder(baseline);
      node.is_folder = chance(40);
      if (!node.is_folder) node.content = fresh_content();
      if (!free_name(baseline, node.parent, node.name)) continue;
      // Now and then a name an interrupted pass left behind: temporary names must skip it.
      if (chance(5) && free_in(baseline, node.parent, kLeftover)) node.name = kLeftover;
      baseline.emplace(node.id, node);
    }
    local = baseline;
    remote = baseline;
    // The service's changes must not put an item where the local side put another: both sides
    // taking one place is a collision the planner leaves to the service's refusal, not an order.
    const int local_changes = pick(0, 5);
    for (int i = 0; i < local_changes; ++i) change(local, "L", nullptr);
    const int remote_changes = pick(0, 5);
    for (int i = 0; i < remote_changes; ++i) change(remote, "R", &local);
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return pick(1, 100) <= percent; }

  FileContent fresh_content() {
    return FileContent{"h" + std::to_string(++contents_), 1};
  }

  ItemId fresh_id(const char* prefix) { return ItemId(prefix + std::to_string(++ids_)); }

  std::optional<ItemId> random_folder(const ItemTree& tree) {
    auto folders = sorted_ids(tree, [](const TreeNode& n) { return n.is_folder; });
    if (folders.empty() || chance(35)) return std::nullopt;
    return folders[static_cast<std::size_t>(pick(0, static_cast<int>(folders.size()) - 1))];
  }

  std::optional<ItemId> random_item(const ItemTree& tree,
                                    const std::function<bool(const TreeNode&)>& keep) {
    auto ids = sorted_ids(tree, keep);
    if (ids.empty()) return std::nullopt;
    return ids[static_cast<std::size_t>(pick(0, static_cast<int>(ids.size()) - 1))];
  }

  bool free_name(const ItemTree& tree, const std::optional<ItemId>& parent, std::string& name) {
    for (int tries = 0; tries < 6; ++tries) {
      name = kNames[pick(0, 4)];
      if (free_in(tree, parent, name)) return true;
    }
    return false;
  }

  // Whether `other` (the side changed first) leaves the place free for this side: what it holds
  // there, if anything, is an item it left where and as it was synced, which this side took away
  // and the plan must make room for. Anything else there (an item it moved or made there, or one
  // it edited, which the plan keeps) would be a collision of two items at one place, which the
  // planner leaves to a refusal and a later pass, not to its order.
  //
  // The local side is asked twice: as the user left it, and as the pass sees it. The scan knows
  // items by path, so what the user moved reads as deleted at its old path and new at its new
  // one: a folder swapped with another holds, for the pass, what the user put at its old path.
  // The service moving an item into it there meets those new items, a collision as real as any
  // other, which no order resolves (the rename refuses the taken place and nothing is lost).
  bool clear_in(const ItemTree* other, const std::optional<ItemId>& parent,
                const std::string& name, const std::set<ItemId>& /*moving*/) const {
    if (other == nullptr) return true;
    auto clear_of = [&](const ItemTree& side) {
      return std::ranges::all_of(side, [&](const auto& entry) {
        const TreeNode& node = entry.second;
        if (node.parent != parent || node.name != name) return true;
        auto base = baseline.find(entry.first);
        return base != baseline.end() && base->second == node && untouched_below(&side, entry.first);
      });
    };
    return clear_of(*other) && clear_of(other_as_scanned_);
  }

  // Whether the folders from `folder` up are not replaced on the other side by an item of
  // another identity at their place (a folder replaced by a file there, say). Work inside such
  // a folder is a conflict of kinds at one place, which no order can resolve. As in clear_in,
  // the local side is also taken as the pass sees it: a folder the user moved away and a file
  // moved onto its place read as that folder deleted and a new file at its place.
  bool folders_kept(const ItemTree& tree, const ItemTree* other, std::optional<ItemId> folder) const {
    if (other == nullptr) return true;
    for (std::size_t steps = 0; folder && steps <= tree.size(); ++steps) {
      auto base = baseline.find(*folder);
      if (base != baseline.end() &&
          (!free_in(*other, base->second.parent, base->second.name, {*folder}) ||
           !free_in(other_as_scanned_, base->second.parent, base->second.name, {*folder}))) {
        return false;
      }
      auto node = tree.find(*folder);
      if (node == tree.end()) break;
      folder = node->second.parent;
    }
    return true;
  }

  // Whether the other side left everything below `folder` as it was synced.
  bool untouched_below(const ItemTree* other, const ItemId& folder) const {
    if (other == nullptr) return true;
    auto below = [&](const ItemTree& t) {
      std::map<std::string, TreeNode> out;
      for (const auto& [id, node] : t) {
        if (id != folder && at_or_below(t, id, folder)) out.emplace(id.str(), node);
      }
      return out;
    };
    return below(*other) == below(baseline);
  }

  void change(ItemTree& tree, const char* prefix, const ItemTree* other) {
    if (other != nullptr) {
      std::unordered_set<ItemId> provisional;
      other_as_scanned_ = local_as_scanned(*other, baseline, tree, provisional);
    }
    auto any = [](const TreeNode&) { return true; };
    auto files = [](const TreeNode& n) { return !n.is_folder; };
    auto folders = [](const TreeNode& n) { return n.is_folder; };
    switch (pick(0, 10)) {
      case 0:
      case 1: {  // create a file or a folder
        TreeNode node;
        node.id = fresh_id(prefix);
        node.parent = random_folder(tree);
        node.is_folder = chance(40);
        if (!node.is_folder) node.content = fresh_content();
        if (!free_name(tree, node.parent, node.name)) return;
        if (!clear_in(other, node.parent, node.name, {})) return;
        if (!folders_kept(tree, other, node.parent)) return;
        tree.emplace(node.id, node);
        return;
      }
      case 2: {  // edit
        auto id = random_item(tree, files);
        // Not where the other side put another item in its place: an edit there meets a
        // replacement, a conflict of kinds.
        if (id && folders_kept(tree, other, *id)) tree.at(*id).content = fresh_content();
        return;
      }
      case 3: {  // delete, with what lies below
        if (auto id = random_item(tree, any)) erase_subtree(tree, *id);
        return;
      }
      case 4:
      case 5: {  // rename, or move into another folder (perhaps renamed too)
        auto id = random_item(tree, any);
        if (!id) return;
        TreeNode& node = tree.at(*id);
        std::optional<ItemId> parent = node.parent;
        if (chance(60)) parent = random_folder(tree);
        if (parent && at_or_below(tree, *parent, *id)) return;
        std::string name = node.name;
        if (parent == node.parent || chance(40)) name = kNames[pick(0, 4)];
        if (!free_in(tree, parent, name) || !clear_in(other, parent, name, {*id})) return;
        if (!folders_kept(tree, other, node.parent) || !folders_kept(tree, other, parent)) return;
        node.parent = parent;
        node.name = name;
        return;
      }
      case 6:
      case 7: {  // swap two places, or turn three round
        const int n = pick(0, 1) == 0 ? 2 : 3;
        std::vector<ItemId> ring;
        for (int i = 0; i < n; ++i) {
          auto id = random_item(tree, any);
          if (!id || std::ranges::find(ring, *id) != ring.end()) return;
          ring.push_back(*id);
        }
        std::vector<std::pair<std::optional<ItemId>, std::string>> places;
        for (const ItemId& id : ring) places.emplace_back(tree.at(id).parent, tree.at(id).name);
        const std::set<ItemId> moving(ring.begin(), ring.end());
        for (std::size_t i = 0; i < ring.size(); ++i) {
          const auto& [parent, name] = places[(i + 1) % ring.size()];
          if (parent && at_or_below(tree, *parent, ring[i])) return;
          if (!clear_in(other, parent, name, moving)) return;
          if (!folders_kept(tree, other, parent)) return;
        }
        ItemTree next = tree;
        for (std::size_t i = 0; i < ring.size(); ++i) {
          next.at(ring[i]).parent = places[(i + 1) % ring.size()].first;
          next.at(ring[i]).name = places[(i + 1) % ring.size()].second;
        }
        for (const ItemId& id : ring) {
          if (!resolve_path(next, id)) return;  // a folder swapped below itself
        }
        tree = std::move(next);
        return;
      }
      case 8: {  // a folder replaced by a file of its name, or the reverse
        auto id = random_item(tree, any);
        if (!id) return;
        TreeNode node = tree.at(*id);
        if (!clear_in(other, node.parent, node.name, {*id})) return;
        if (!folders_kept(tree, other, node.parent) || !untouched_below(other, *id)) return;
        erase_subtree(tree, *id);
        node.id = fresh_id(prefix);
        node.is_folder = !node.is_folder;
        node.content.reset();
        if (!node.is_folder) node.content = fresh_content();
        tree.emplace(node.id, node);
        if (node.is_folder && chance(50)) {
          TreeNode inner;
          inner.id = fresh_id(prefix);
          inner.parent = node.id;
          inner.name = kNames[pick(0, 4)];
          inner.content = fresh_content();
          tree.emplace(inner.id, inner);
        }
        return;
      }
      case 10: {  // a folder moved into its former child, which moved out first
        auto folder = random_item(tree, folders);
        if (!folder) return;
        auto child = random_item(tree, [&](const TreeNode& n) { return n.is_folder && n.parent == folder; });
        if (!child) return;
        const TreeNode place = tree.at(*folder);
        const std::string name = tree.at(*child).name;
        if (!free_in(tree, place.parent, name) || !clear_in(other, place.parent, name, {})) return;
        if (!folders_kept(tree, other, place.parent)) return;
        tree.at(*child).parent = place.parent;
        if (!free_in(tree, *child, place.name) || !clear_in(other, *child, place.name, {})) {
          tree.at(*child).parent = *folder;  // as it was
          return;
        }
        tree.at(*folder).parent = *child;
        return;
      }
      default: {  // a child takes the place of its folder, which is deleted
        auto folder = random_item(tree, folders);
        if (!folder) return;
        auto child = random_item(tree, [&](const TreeNode& n) { return n.parent == folder; });
        if (!child) return;
        const TreeNode place = tree.at(*folder);
        if (!clear_in(other, place.parent, place.name, {*folder, *child})) return;
        if (!folders_kept(tree, other, place.parent) || !untouched_below(other, *folder)) return;
        tree.at(*child).parent = place.parent;
        erase_subtree(tree, *folder);
        tree.at(*child).name = place.name;
        return;
      }
    }
  }

  std::mt19937 rng_;
  ItemTree other_as_scanned_;  // the side changed first, as the pass will see it
  int contents_ = 0;
  int ids_ = 0;
};

// The local tree as the pass sees it: identities come by path, from the rows (an item of the
// same kind at a synced path is that item), then from the service's new items at the same place,
// else a provisional id. A local rename or move therefore reads as a deletion and a creation.
ItemTree local_as_scanned(const ItemTree& user_tree, const ItemTree& baseline, const ItemTree& remote,
                          std::unordered_set<ItemId>& provisional) {
  std::map<std::string, const TreeNode*> row_by_path;
  for (const auto& [id, node] : baseline) row_by_path[resolve_path(baseline, id).value()] = &node;
  std::map<std::string, const TreeNode*> remote_new_by_path;
  for (const auto& [id, node] : remote) {
    if (!baseline.contains(id)) remote_new_by_path[resolve_path(remote, id).value()] = &node;
  }
  std::vector<std::pair<std::size_t, std::string>> by_depth;
  std::map<std::string, const TreeNode*> user_by_path;
  for (const auto& [id, node] : user_tree) {
    std::string path = resolve_path(user_tree, id).value();
    by_depth.emplace_back(std::ranges::count(path, '/'), path);
    user_by_path[path] = &node;
  }
  std::ranges::sort(by_depth);
  ItemTree scanned;
  std::map<std::string, ItemId> id_by_path;
  for (const auto& [depth, path] : by_depth) {
    const TreeNode& user = *user_by_path.at(path);
    TreeNode node = user;
    node.parent.reset();
    if (auto slash = path.rfind('/'); slash != std::string::npos) {
      node.parent = id_by_path.at(path.substr(0, slash));
    }
    auto row = row_by_path.find(path);
    auto paired = remote_new_by_path.find(path);
    if (row != row_by_path.end() && row->second->is_folder == node.is_folder) {
      node.id = row->second->id;
    } else if (paired != remote_new_by_path.end() &&
               paired->second->is_folder == node.is_folder && paired->second->parent == node.parent) {
      node.id = paired->second->id;
    } else {
      node.id = ItemId("p:" + path);
      provisional.insert(node.id);
    }
    id_by_path[path] = node.id;
    scanned.emplace(node.id, node);
  }
  return scanned;
}

// ---- the two sides, operation by operation ---------------------------------------------------

struct DiskItem {
  ItemId id;
  bool folder = false;
  std::string hash;
};

class World {
 public:
  World(const ItemTree& local, const ItemTree& remote, const ItemTree& baseline)
      : remote_(remote), baseline_(baseline), scanned_(local), listed_(remote) {
    for (const auto& [id, node] : local) {
      disk_[resolve_path(local, id).value()] =
          DiskItem{id, node.is_folder, node.is_folder ? "" : *node.content->content_hash};
    }
    for (const ItemTree* side : {&local, &remote}) {
      for (const auto& [id, node] : *side) {
        if (node.name.starts_with(kTempNamePrefix)) own_temp_names_.emplace(id, node.name);
      }
    }
  }

  // A temporary name on disk that no item of either side had as its own before the plan (a
  // file left behind by an interrupted pass, or its conflict copy), wherever a move of a folder
  // above took it since.
  std::optional<std::string> stray_temp_name() const {
    for (const auto& [path, item] : disk_) {
      const std::string name(file_name_of(path));
      if (!name.starts_with(kTempNamePrefix)) continue;
      auto own = own_temp_names_.find(item.id);
      if (own == own_temp_names_.end() || own->second != name) return path;
    }
    return std::nullopt;
  }

  // The first broken promise of `op`, or nothing; the op is carried out either way as far as
  // it can be.
  std::optional<std::string> run(const PlanOp& op) {
    return std::visit([&](const auto& o) { return apply(o); }, op.kind);
  }

  std::map<std::string, std::string> local_picture() const {
    std::map<std::string, std::string> out;
    for (const auto& [path, item] : disk_) out[path] = item.folder ? "/" : item.hash;
    return out;
  }
  std::map<std::string, std::string> remote_picture() const { return picture(remote_); }

 private:
  std::optional<std::string> path_of(const ItemId& id) const {
    for (const auto& [path, item] : disk_) {
      if (item.id == id) return path;
    }
    return std::nullopt;
  }

  std::optional<std::string> local_parent_missing(const std::string& path) const {
    const std::string parent = parent_rel(path);
    if (parent.empty()) return std::nullopt;
    auto it = disk_.find(parent);
    if (it == disk_.end() || !it->second.folder) return "parent folder " + parent + " missing";
    return std::nullopt;
  }

  std::optional<std::string> remote_parent_missing(const std::optional<ItemId>& parent) const {
    if (!parent) return std::nullopt;
    auto it = remote_.find(*parent);
    if (it == remote_.end() || !it->second.is_folder) {
      return "service folder " + parent->str() + " missing";
    }
    return std::nullopt;
  }

  void move_on_disk(const std::string& from, const std::string& to) {
    std::map<std::string, DiskItem> next;
    for (auto& [path, item] : disk_) {
      if (path == from) {
        next[to] = item;
      } else if (path.starts_with(from + "/")) {
        next[to + path.substr(from.size())] = item;
      } else {
        next[path] = item;
      }
    }
    disk_ = std::move(next);
  }

  void erase_on_disk(const std::string& at) {
    std::erase_if(disk_, [&](const auto& entry) {
      return entry.first == at || entry.first.starts_with(at + "/");
    });
  }

  std::optional<std::string> apply(const PlanOp::CreateLocalFolder& op) {
    std::string parent_path;
    if (op.parent) {
      auto at = path_of(*op.parent);
      if (!at) return "parent " + op.parent->str() + " not on disk";
      parent_path = *at;
    }
    const std::string path = join_rel(parent_path, op.name);
    if (auto missing = local_parent_missing(path)) return missing;
    if (disk_.contains(path)) return path + " already taken on disk";
    disk_[path] = DiskItem{op.id, true, ""};
    return std::nullopt;
  }

  std::optional<std::string> apply(const PlanOp::CreateRemoteFolder& op) {
    if (auto missing = remote_parent_missing(op.parent)) return missing;
    if (!free_in(remote_, op.parent, op.name)) return op.name + " already taken on the service";
    TreeNode node{op.id, op.name, op.parent, std::nullopt, true};
    remote_.insert_or_assign(op.id, node);
    return std::nullopt;
  }

  std::optional<std::string> apply(const PlanOp::DownloadFile& op) {
    auto source = remote_.find(op.id);
    if (source == remote_.end() || source->second.is_folder) return "nothing to download";
    if (auto missing = local_parent_missing(op.rel_path)) return missing;
    std::optional<std::string> broken;
    if (auto there = disk_.find(op.rel_path); there != disk_.end()) {
      // Only the unchanged file the download updates may be replaced.
      auto base = baseline_.find(op.id);
      const bool verified = there->second.id == op.id && !there->second.folder &&
                            base != baseline_.end() && base->second.content &&
                            base->second.content->content_hash == there->second.hash;
      if (!verified) broken = op.rel_path + " holds " + there->second.id.str();
    }
    disk_[op.rel_path] = DiskItem{op.id, false, *source->second.content->content_hash};
    return broken;
  }

  std::optional<std::string> apply(const PlanOp::UploadFile& op) {
    // As the engine: where this pass last put the item, else the planned path.
    const std::string path = path_of(op.id).value_or(op.rel_path);
    auto file = disk_.find(path);
    if (file == disk_.end() || file->second.folder || file->second.id != op.id) {
      return "nothing to upload at " + path;
    }
    std::optional<ItemId> parent;
    if (const std::string folder = parent_rel(path); !folder.empty()) {
      auto it = disk_.find(folder);
      if (it == disk_.end()) return "no folder above " + path;
      parent = it->second.id;
    }
    if (auto missing = remote_parent_missing(parent)) return missing;
    const std::string name(file_name_of(path));
    if (op.create_only) {
      if (!free_in(remote_, parent, name)) return name + " already taken on the service";
      remote_.insert_or_assign(op.id, TreeNode{op.id, name, parent,
                                               FileContent{file->second.hash, 1}, false});
      return std::nullopt;
    }
    auto node = remote_.find(op.id);
    if (node == remote_.end() || node->second.is_folder) return "no service file to update";
    node->second.content = FileContent{file->second.hash, 1};
    return std::nullopt;
  }

  std::optional<std::string> apply(const PlanOp::MoveLocal& op) {
    auto source = disk_.find(op.from_path);
    if (source == disk_.end() || source->second.id != op.id) {
      return "source " + op.from_path + " is not " + op.id.str();
    }
    std::string parent_path;
    switch (op.new_parent.kind) {
      case ParentChange::Kind::Unchanged: parent_path = parent_rel(op.from_path); break;
      case ParentChange::Kind::ToRoot: break;
      case ParentChange::Kind::Under: {
        auto at = path_of(op.new_parent.parent);
        if (!at) return "target folder " + op.new_parent.parent.str() + " not on disk";
        parent_path = *at;
        break;
      }
    }
    const std::string target =
        join_rel(parent_path, op.new_name.value_or(std::string(file_name_of(op.from_path))));
    if (auto missing = local_parent_missing(target)) return missing;
    if (disk_.contains(target)) return target + " already taken on disk";
    if (target.starts_with(op.from_path + "/")) return target + " lies below its source";
    move_on_disk(op.from_path, target);
    return std::nullopt;
  }

  std::optional<std::string> apply(const PlanOp::MoveRemote& op) {
    auto node = remote_.find(op.id);
    if (node == remote_.end()) return op.id.str() + " not on the service";
    if (op.new_name) {
      if (!free_in(remote_, node->second.parent, *op.new_name, {op.id})) {
        return *op.new_name + " already taken on the service";
      }
      node->second.name = *op.new_name;
    }
    if (!op.new_parent.is_unchanged()) {
      std::optional<ItemId> parent;
      if (op.new_parent.kind == ParentChange::Kind::Under) parent = op.new_parent.parent;
      if (auto missing = remote_parent_missing(parent)) return missing;
      if (parent && at_or_below(remote_, *parent, op.id)) return "moved below itself";
      if (!free_in(remote_, parent, node->second.name, {op.id})) {
        return node->second.name + " already taken on the service";
      }
      node->second.parent = parent;
    }
    return std::nullopt;
  }

  // A deletion here takes the item and whatever lies below it on disk at that moment, as the
  // trash takes a folder whole: each of them must be a synced item that the service deleted and
  // that is unchanged here, or the deletion takes work that one side kept.
  std::optional<std::string> apply(const PlanOp::DeleteLocal& op) {
    auto there = disk_.find(op.rel_path);
    if (there == disk_.end() || there->second.id != op.id) {
      return "deletion of " + op.id.str() + " meets " +
             (there == disk_.end() ? std::string("nothing") : there->second.id.str());
    }
    std::optional<std::string> broken;
    for (const auto& [path, item] : disk_) {
      if (broken || (path != op.rel_path && !path.starts_with(op.rel_path + "/"))) continue;
      auto base = baseline_.find(item.id);
      const bool unchanged = base != baseline_.end() && base->second.is_folder == item.folder &&
                             (item.folder || base->second.content->content_hash == item.hash);
      if (!unchanged || listed_.contains(item.id)) {
        broken = "deletion of " + op.id.str() + " takes " + item.id.str() + " at " + path;
      }
    }
    erase_on_disk(op.rel_path);
    return broken;
  }

  // The service deletes what lies below a folder with it: each item must be a synced one that
  // was deleted here and that the service did not change.
  std::optional<std::string> apply(const PlanOp::DeleteRemote& op) {
    if (!remote_.contains(op.id)) return "deletion of " + op.id.str() + " meets nothing";
    std::optional<std::string> broken;
    for (const auto& [id, node] : remote_) {
      if (broken || !at_or_below(remote_, id, op.id)) continue;
      auto base = baseline_.find(id);
      const bool unchanged = base != baseline_.end() && base->second.is_folder == node.is_folder &&
                             base->second.content == node.content;
      if (!unchanged || scanned_.contains(id)) {
        broken = "deletion of " + op.id.str() + " takes " + id.str() + " on the service";
      }
    }
    erase_subtree(remote_, op.id);
    return broken;
  }

  std::optional<std::string> apply(const PlanOp::ConflictCopy& op) {
    auto there = disk_.find(op.rel_path);
    if (there == disk_.end() || there->second.id != op.id || there->second.folder) {
      return "no file " + op.id.str() + " at " + op.rel_path;
    }
    const std::string target = join_rel(parent_rel(op.rel_path), op.copy_name);
    if (disk_.contains(target)) return target + " already taken on disk";
    DiskItem copy = there->second;
    copy.id = op.copy_id;
    if (own_temp_names_.contains(op.id)) own_temp_names_.emplace(op.copy_id, op.copy_name);
    disk_.erase(there);
    disk_[target] = copy;
    return std::nullopt;
  }

  std::map<std::string, DiskItem> disk_;
  ItemTree remote_;
  const ItemTree& baseline_;
  const ItemTree& scanned_;  // the local tree the plan was made from
  const ItemTree& listed_;   // the service's, likewise
  std::map<ItemId, std::string> own_temp_names_;  // by item, the names the user gave
};

// Contents one side kept: created or edited there, or a file the other side neither deleted nor
// edited.
std::set<std::string> kept_contents(const ItemTree& side, const ItemTree& other,
                                    const ItemTree& baseline) {
  std::set<std::string> kept;
  for (const auto& [id, node] : side) {
    if (node.is_folder) continue;
    auto base = baseline.find(id);
    const bool own = base == baseline.end() || base->second.content != node.content;
    auto there = other.find(id);
    const bool left_there = there != other.end() && there->second.content == node.content;
    if (own || left_there) kept.insert(*node.content->content_hash);
  }
  return kept;
}

struct Outcome {
  std::string failure;  // empty: every check held
  std::string detail;
};

Outcome run_seed(std::uint32_t seed) {
  Scenario scenario(seed);
  scenario.build();

  PassSides plan;
  plan.baseline = scenario.baseline;
  plan.remote = scenario.remote;
  plan.local = local_as_scanned(scenario.local, scenario.baseline, scenario.remote,
                                plan.provisional_ids);

  std::ostringstream detail;
  detail << "  baseline:\n" << show(plan.baseline) << "  local, as the user left it:\n"
         << show(scenario.local) << "  local, as the pass sees it:\n" << show(plan.local)
         << "  remote:\n" << show(plan.remote);
  auto decided = detail::decide_pass(plan, diff_trees(plan.baseline, plan.local),
                                     diff_trees(plan.baseline, plan.remote), "PC", "2026-01-01");
  if (!decided) return {"the pass failed: " + decided.error().message(), detail.str()};
  const std::vector<PlanOp>& ops = decided->ops;
  detail << "  plan:\n";
  for (const PlanOp& op : ops) detail << "    " << show(op) << "\n";

  World world(plan.local, plan.remote, plan.baseline);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (auto broken = world.run(ops[i])) {
      return {"op " + std::to_string(i) + " (" + show(ops[i]) + "): " + *broken, detail.str()};
    }
  }
  const auto local = world.local_picture();
  const auto remote = world.remote_picture();
  auto listed = [](const std::map<std::string, std::string>& p) {
    std::string out;
    for (const auto& [path, what] : p) out += "    " + path + "  [" + what + "]\n";
    return out;
  };
  detail << "  local after:\n" << listed(local) << "  service after:\n" << listed(remote);
  // By item, not by path: a leftover's folder may have moved, and its conflict copy carries
  // its name.
  if (auto stray = world.stray_temp_name()) {
    return {"a temporary name is left at " + *stray, detail.str()};
  }
  if (local != remote) return {"the two sides differ", detail.str()};
  std::set<std::string> present;
  for (const auto& [path, what] : local) present.insert(what);
  for (const std::set<std::string>& kept :
       {kept_contents(scenario.local, scenario.remote, scenario.baseline),
        kept_contents(scenario.remote, scenario.local, scenario.baseline)}) {
    for (const std::string& hash : kept) {
      if (!present.contains(hash)) return {"content " + hash + " is gone from both sides", detail.str()};
    }
  }
  return {};
}

std::uint32_t env_number(const char* name, std::uint32_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
}

TEST(PlanOrderProperty, EveryOperationFindsWhatItNeedsAndBothSidesEndEqual) {
  if (const char* one = std::getenv("DARSK_PLAN_SEED"); one != nullptr && *one != '\0') {
    const std::uint32_t seed = env_number("DARSK_PLAN_SEED", 0);
    const Outcome outcome = run_seed(seed);
    EXPECT_EQ(outcome.failure, "") << "seed " << seed << "\n" << outcome.detail;
    if (outcome.failure.empty()) std::cout << outcome.detail;
    return;
  }
  const std::uint32_t seeds = env_number("DARSK_PLAN_SEEDS", kCiSeeds);
  const std::uint32_t first_seed = env_number("DARSK_PLAN_FIRST_SEED", 1);
  std::vector<std::uint32_t> failing;
  Outcome first;
  for (std::uint32_t seed = first_seed; seed < first_seed + seeds; ++seed) {
    Outcome outcome = run_seed(seed);
    if (outcome.failure.empty()) continue;
    if (failing.empty()) first = std::move(outcome);
    failing.push_back(seed);
  }
  std::string list;
  for (std::size_t i = 0; i < failing.size() && i < 40; ++i) list += " " + std::to_string(failing[i]);
  EXPECT_TRUE(failing.empty()) << failing.size() << " of " << seeds << " seeds fail:" << list
                               << "\nseed " << failing.front() << ": " << first.failure << "\n"
                               << first.detail;
}

}  // namespace
}  // namespace darsk::sync
