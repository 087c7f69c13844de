// The reconcile planner.
//
// Working state of one call, dropped on return:
// - the merged moves of each side, by id;
// - the expected tree: the local tree as it will look once the service's changes are in place
//   (remote creations inserted, remote moves applied); it gives the local paths of uploads,
//   local deletions, downloads of known items and conflict copies;
// - the simulated local tree, changed step by step while the local moves become operations, so
//   that each MoveLocal carries the path its item has at that moment;
// - the pending operations of each group, with their sort keys.
#include "darsk/sync/model/planner.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "darsk/sync/model/layered_tree.hpp"
#include "darsk/sync/model/moves.hpp"

namespace darsk::sync {
namespace {

using Done = PlanResult<void>;

struct MergedMove {
  std::optional<std::string> new_name;
  ParentChange new_parent;
};

// Ordered by id, so that requests and errors follow the id order whatever the input order.
using MoveMap = std::map<ItemId, MergedMove>;

// A place on one side: a parent (absent: the sync root) and a name.
struct Place {
  std::optional<ItemId> parent;
  std::string name;
  friend auto operator<=>(const Place&, const Place&) = default;
};

struct Keyed {
  ItemId key;
  PlanOp op;
};

struct KeyedDeletion {
  ItemId key;
  std::size_t depth = 0;
  PlanOp op;
};

enum class Side { Local, Remote };

std::unexpected<PlanError> missing(const ItemId& id) {
  return std::unexpected(PlanError{PlanError::MissingFromExpected{id}});
}

std::unexpected<PlanError> no_content(const ItemId& id) {
  return std::unexpected(PlanError{PlanError::NoContent{id}});
}

// The node of `id`, or null, in either kind of tree.
const TreeNode* node_in(const ItemTree& tree, const ItemId& id) {
  auto node = tree.find(id);
  return node == tree.end() ? nullptr : &node->second;
}
const TreeNode* node_in(const LayeredTree& tree, const ItemId& id) { return tree.find(id); }

std::size_t size_bound(const ItemTree& tree) { return tree.size(); }
std::size_t size_bound(const LayeredTree& tree) { return tree.size_bound(); }

template <class Tree>
PlanResult<std::string> path_in(const Tree& tree, const ItemId& id) {
  auto path = resolve_path(tree, id);
  if (!path) return std::unexpected(PlanError::from(path.error()));
  return std::move(*path);
}

std::size_t depth_of(std::string_view path) {
  return static_cast<std::size_t>(std::ranges::count(path, '/'));
}

void merge_move(MoveMap& moves, const ItemId& id, const std::optional<std::string>& new_name,
                const ParentChange& new_parent) {
  MergedMove& merged = moves[id];
  if (new_name) merged.new_name = new_name;
  if (!new_parent.is_unchanged()) merged.new_parent = new_parent;
}

void apply_move(TreeNode& node, const std::optional<std::string>& new_name,
                const ParentChange& new_parent) {
  if (new_name) node.name = *new_name;
  switch (new_parent.kind) {
    case ParentChange::Kind::Unchanged: break;
    case ParentChange::Kind::ToRoot: node.parent.reset(); break;
    case ParentChange::Kind::Under: node.parent = new_parent.parent; break;
  }
}

PlanResult<std::vector<MoveRequest>> move_requests(const MoveMap& moves, const ItemTree& tree) {
  std::vector<MoveRequest> requests;
  requests.reserve(moves.size());
  for (const auto& [id, move] : moves) {
    const auto node = tree.find(id);
    if (node == tree.end()) return missing(id);
    requests.push_back({id, node->second.parent, node->second.name, move.new_name,
                        move.new_parent});
  }
  return requests;
}

// Shallowest first, then by key; stable.
PlanResult<std::vector<PlanOp>> order_by_depth(std::vector<Keyed> pairs, const ItemTree& tree) {
  std::vector<std::pair<std::size_t, std::size_t>> order;  // depth, index into pairs
  order.reserve(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    auto path = path_in(tree, pairs[i].key);
    if (!path) return std::unexpected(std::move(path.error()));
    order.emplace_back(depth_of(*path), i);
  }
  std::ranges::stable_sort(order, [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return pairs[a.second].key < pairs[b.second].key;
  });
  std::vector<PlanOp> ops;
  ops.reserve(pairs.size());
  for (const auto& [depth, i] : order) ops.push_back(std::move(pairs[i].op));
  return ops;
}

void sort_deepest_first(std::vector<KeyedDeletion>& deletions) {
  std::ranges::stable_sort(deletions, [](const KeyedDeletion& a, const KeyedDeletion& b) {
    if (a.depth != b.depth) return a.depth > b.depth;
    return a.key < b.key;
  });
}

// Whether `id` is `ancestor` or lies below it in `tree`; a broken parent chain ends the walk.
template <class Tree>
bool at_or_below(const Tree& tree, const ItemId& id, const ItemId& ancestor) {
  const ItemId* at = &id;
  for (std::size_t steps = 0; at && steps <= size_bound(tree); ++steps) {
    if (*at == ancestor) return true;
    const TreeNode* node = node_in(tree, *at);
    if (node == nullptr) return false;
    at = node->parent ? &*node->parent : nullptr;
  }
  return false;
}

// The items that lie above the item of a request in `tree`, not counting that item itself: a
// folder among them is one that a move has to take an item out of.
std::unordered_set<ItemId> above_moved(const std::vector<MoveRequest>& requests,
                                       const ItemTree& tree) {
  std::unordered_set<ItemId> above;
  for (const MoveRequest& request : requests) {
    const TreeNode* node = node_in(tree, request.id);
    for (std::size_t steps = 0; node && node->parent && steps < tree.size(); ++steps) {
      // A folder seen already has its ancestors in the set too, unless a ring brought the walk
      // back to it.
      if (*node->parent == request.id || !above.insert(*node->parent).second) break;
      node = node_in(tree, *node->parent);
    }
  }
  return above;
}

// The items of one tree that may not go whole in a collapse of deleted folders, with the folders
// above them: a folder kept already has its ancestors kept too. The ids are views of those the
// trees, inputs and moves hold, which outlive the collapse: a copy of each would cost an
// allocation per long id.
struct Kept {
  std::unordered_set<std::string_view> ids;
  bool contains(const ItemId& id) const { return ids.contains(id.str()); }
  template <class Tree>
  void from(const Tree& tree, const ItemId* at) {
    for (std::size_t steps = 0; at && steps <= size_bound(tree); ++steps) {
      if (!ids.insert(at->str()).second) return;
      const TreeNode* node = node_in(tree, *at);
      if (node == nullptr) return;
      at = node->parent ? &*node->parent : nullptr;
    }
  }
};

void sort_by_key(std::vector<Keyed>& pairs) {
  std::ranges::stable_sort(pairs, [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
}

class Planner {
 public:
  Planner(std::span<const PlanInput> inputs, const ItemTree& local, const ItemTree& remote)
      : inputs_(inputs), local_(local), remote_(remote) {}

  PlanResult<std::vector<PlanOp>> run() {
    gather();
    if (auto done = build_expected(); !done) return std::unexpected(std::move(done.error()));
    // A file edited on both sides leaves its local place as the conflict copy before any move:
    // the service's move of it is where its download goes, not a move of the local file.
    for (const ItemId& id : edited_on_both_) remote_moves_.erase(id);
    auto local_requests = move_requests(remote_moves_, local_);
    if (!local_requests) return std::unexpected(std::move(local_requests.error()));
    auto remote_requests = move_requests(local_moves_, remote_);
    if (!remote_requests) return std::unexpected(std::move(remote_requests.error()));
    for (const PlanInput& input : inputs_) {
      auto done = std::visit([&](const auto& record) { return plan_input(record); }, input.kind);
      if (!done) return std::unexpected(std::move(done.error()));
    }
    return assemble(std::move(*local_requests), std::move(*remote_requests));
  }

 private:
  void gather() {
    for (const PlanInput& input : inputs_) {
      if (const auto* m = std::get_if<PlanInput::RemoteMoved>(&input.kind)) {
        merge_move(remote_moves_, m->id, m->new_name, m->new_parent);
      } else if (const auto* m = std::get_if<PlanInput::LocalMoved>(&input.kind)) {
        merge_move(local_moves_, m->id, m->new_name, m->new_parent);
      } else if (const auto* c = std::get_if<PlanInput::RemoteCreated>(&input.kind)) {
        created_.push_back(c->id);
      } else if (const auto* e =
                     std::get_if<PlanInput::DeletedLocallyEditedRemotely>(&input.kind)) {
        created_.push_back(e->id);
      } else if (const auto* both = std::get_if<PlanInput::EditedOnBoth>(&input.kind)) {
        edited_on_both_.push_back(both->id);
        copy_names_.insert_or_assign(both->id, both->copy_name);
      }
    }
  }

  // The expected tree is the local one with the service's creations and moves applied; without
  // any, it is the local tree itself.
  Done build_expected() {
    // Moves alone never read it (their paths come from the trees they start from), and the copy
    // would cost a node per local item in every pass that only moves a folder.
    const bool only_moves = std::ranges::all_of(inputs_, [](const PlanInput& input) {
      return std::holds_alternative<PlanInput::RemoteMoved>(input.kind) ||
             std::holds_alternative<PlanInput::LocalMoved>(input.kind) ||
             std::holds_alternative<PlanInput::DeletedOnBoth>(input.kind);
    });
    if ((created_.empty() && remote_moves_.empty()) || only_moves) return {};
    for (const ItemId& id : created_) {
      const auto node = remote_.find(id);
      if (node == remote_.end()) return missing(id);
      expected_.insert(node->second);
    }
    for (const auto& [id, move] : remote_moves_) {
      if (TreeNode* node = expected_.find_for_change(id)) {
        apply_move(*node, move.new_name, move.new_parent);
      }
    }
    return {};
  }

  Done plan_input(const PlanInput::RemoteCreated& r) {
    return item_to_op(r.id, remote_, Side::Remote, false);
  }
  Done plan_input(const PlanInput::DeletedLocallyEditedRemotely& r) {
    return item_to_op(r.id, remote_, Side::Remote, false);
  }
  Done plan_input(const PlanInput::LocalCreated& r) {
    return item_to_op(r.id, local_, Side::Local, true);
  }
  Done plan_input(const PlanInput::DeletedRemotelyEditedLocally& r) {
    return item_to_op(r.id, local_, Side::Local, true);
  }

  Done plan_input(const PlanInput::RemoteContentChanged& r) {
    auto path = local_.contains(r.id) ? path_in(expected_, r.id) : path_in(remote_, r.id);
    if (!path) return std::unexpected(std::move(path.error()));
    transfers_.push_back({r.id, {PlanOp::DownloadFile{r.content_hash, r.size, r.id,
                                                      std::move(*path)}}});
    return {};
  }

  Done plan_input(const PlanInput::LocalContentChanged& r) {
    auto path = path_in(expected_, r.id);
    if (!path) return std::unexpected(std::move(path.error()));
    transfers_.push_back({r.id, {PlanOp::UploadFile{false, r.content_hash, r.size, r.id,
                                                    std::move(*path)}}});
    return {};
  }

  // The local file is renamed aside and uploaded as a new item, then the service's content is
  // downloaded in its place: neither side's edit is lost. Its place is the one in the expected
  // tree, as for any known item: after a local rename the service's path is stale and may hold
  // a new local file that the download would replace.
  Done plan_input(const PlanInput::EditedOnBoth& r) {
    auto local_path = path_in(local_, r.id);
    if (!local_path) return std::unexpected(std::move(local_path.error()));
    const auto node = local_.find(r.id);
    if (node == local_.end()) return missing(r.id);
    if (!node->second.content) return no_content(node->second.id);
    const FileContent& local_content = *node->second.content;

    auto expected_path = path_in(expected_, r.id);
    if (!expected_path) return std::unexpected(std::move(expected_path.error()));
    // The copy stays in the folder that held the local file, wherever the service moved the
    // item itself; that folder's path is the one it has once the moves are done.
    std::string copy_folder;
    if (node->second.parent) {
      auto folder = path_in(expected_, *node->second.parent);
      if (!folder) return std::unexpected(std::move(folder.error()));
      copy_folder = std::move(*folder);
    }
    std::string copy_path = join_rel(copy_folder, r.copy_name);
    copy_places_.insert_or_assign(r.copy_id, Place{node->second.parent, r.copy_name});

    conflict_copies_.push_back(
        {r.id, {PlanOp::ConflictCopy{r.id, r.copy_id, std::move(*local_path), r.copy_name}}});
    transfers_.push_back({r.copy_id, {PlanOp::UploadFile{true, local_content.content_hash,
                                                         local_content.size, r.copy_id,
                                                         std::move(copy_path)}}});
    transfers_.push_back({r.id, {PlanOp::DownloadFile{r.content_hash, r.size, r.id,
                                                      std::move(*expected_path)}}});
    return {};
  }

  Done plan_input(const PlanInput::RemoteDeleted& r) {
    auto path = path_in(expected_, r.id);
    if (!path) return std::unexpected(std::move(path.error()));
    const std::size_t depth = depth_of(*path);
    deletions_.push_back({r.id, depth, {PlanOp::DeleteLocal{r.id, std::move(*path)}}});
    return {};
  }

  Done plan_input(const PlanInput::LocalDeleted& r) {
    auto path = path_in(remote_, r.id);
    if (!path) return std::unexpected(std::move(path.error()));
    deletions_.push_back({r.id, depth_of(*path), {PlanOp::DeleteRemote{r.id}}});
    return {};
  }

  Done plan_input(const PlanInput::RemoteMoved&) { return {}; }
  Done plan_input(const PlanInput::LocalMoved&) { return {}; }
  Done plan_input(const PlanInput::DeletedOnBoth&) { return {}; }

  Done item_to_op(const ItemId& id, const ItemTree& tree, Side side, bool create_only) {
    const auto found = tree.find(id);
    if (found == tree.end()) return missing(id);
    const TreeNode& node = found->second;
    if (node.is_folder) {
      if (side == Side::Remote) {
        local_folders_.push_back({id, {PlanOp::CreateLocalFolder{node.parent, id, node.name}}});
      } else {
        remote_folders_.push_back({id, {PlanOp::CreateRemoteFolder{node.parent, id, node.name}}});
      }
      return {};
    }
    if (!node.content) return no_content(node.id);
    // A download goes where the item lies in the expected tree: below a folder moved on disk in
    // this pass the service's path is stale. The service's path stands in where the expected
    // tree cannot place it (a parent removed on disk).
    auto path = path_in(expected_, id);
    if (!path && side == Side::Remote) path = path_in(tree, id);
    if (!path) return std::unexpected(std::move(path.error()));
    if (side == Side::Remote) {
      transfers_.push_back({id, {PlanOp::DownloadFile{node.content->content_hash,
                                                      node.content->size, id, std::move(*path)}}});
    } else {
      transfers_.push_back({id, {PlanOp::UploadFile{create_only, node.content->content_hash,
                                                    node.content->size, id, std::move(*path)}}});
    }
    return {};
  }

  // The local tree as it stands when the local moves run: the folders that the first group
  // creates from the service are on disk by then, so an item moved into one of them, and
  // anything moved later below it, still has a path.
  LayeredTree simulated_local_tree() const {
    LayeredTree simulated(local_);
    // The conflict copies have left their files' places by then.
    for (const auto& [id, copy_name] : copy_names_) {
      if (TreeNode* node = simulated.find_for_change(id)) node->name = copy_name;
    }
    for (const ItemId& id : created_) {
      const auto node = remote_.find(id);
      if (node != remote_.end() && node->second.is_folder && !simulated.contains(id)) {
        TreeNode made = node->second;
        if (auto staged = staged_names_.find(id); staged != staged_names_.end()) {
          made.name = staged->second;
        }
        simulated.insert(std::move(made));
      }
    }
    return simulated;
  }

  // The ids of the pending deletions of one side, which leave their places in this pass.
  template <class Deletion>
  std::vector<ItemId> departing() const {
    std::vector<ItemId> ids;
    for (const KeyedDeletion& deletion : deletions_) {
      if (std::holds_alternative<Deletion>(deletion.op.kind)) ids.push_back(deletion.key);
    }
    return ids;
  }

  // Takes the pending deletions of `id` and of what lies below it in `tree` out of the last
  // group, deepest first: a move onto the place of `id` waits for them.
  template <class Deletion, class Tree>
  std::vector<KeyedDeletion> take_deletions_from(const ItemId& id, const Tree& tree) {
    auto moved_up = std::ranges::stable_partition(deletions_, [&](const KeyedDeletion& deletion) {
      return !std::holds_alternative<Deletion>(deletion.op.kind) ||
             !at_or_below(tree, deletion.key, id);
    });
    std::vector<KeyedDeletion> taken(std::make_move_iterator(moved_up.begin()),
                                     std::make_move_iterator(moved_up.end()));
    deletions_.erase(moved_up.begin(), moved_up.end());
    sort_deepest_first(taken);
    return taken;
  }

  Done add_local_moves(std::vector<MoveRequest> requests, std::vector<PlanOp>& ops) {
    // Changed step by step, for the paths of the later steps.
    LayeredTree view = simulated_local_tree();
    const std::vector<ItemId> leaving = departing<PlanOp::DeleteLocal>();
    std::vector<MoveStep> steps = order_moves(std::move(requests), view, leaving);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      MoveStep& step = steps[i];
      const bool last = i + 1 == steps.size();
      if (auto* temp = std::get_if<MoveStep::TempRename>(&step.kind)) {
        auto from_path = path_in(view, temp->id);
        if (!from_path) return std::unexpected(std::move(from_path.error()));
        if (!last) {
          if (TreeNode* node = view.find_for_change(temp->id)) node->name = temp->temp_name;
        }
        ops.push_back({PlanOp::MoveLocal{ParentChange::unchanged(), std::move(temp->temp_name),
                                         std::move(temp->id), std::move(*from_path)}});
      } else if (auto* leave = std::get_if<MoveStep::Leave>(&step.kind)) {
        // Paths as they stand at this point of the moves, which is where the scan saw them
        // unless a folder above was moved before.
        std::vector<KeyedDeletion> taken =
            take_deletions_from<PlanOp::DeleteLocal>(leave->id, view);
        for (KeyedDeletion& deletion : taken) {
          auto path = path_in(view, deletion.key);
          if (!path) return std::unexpected(std::move(path.error()));
          std::get<PlanOp::DeleteLocal>(deletion.op.kind).rel_path = std::move(*path);
          ops.push_back(std::move(deletion.op));
        }
        if (!last) {
          for (const KeyedDeletion& deletion : taken) view.erase(deletion.key);
        }
      } else {
        MoveRequest& request = std::get<MoveStep::Move>(step.kind).request;
        auto from_path = path_in(view, request.id);
        if (!from_path) return std::unexpected(std::move(from_path.error()));
        if (!last) {
          if (TreeNode* node = view.find_for_change(request.id)) {
            apply_move(*node, request.new_name, request.new_parent);
          }
        }
        ops.push_back({PlanOp::MoveLocal{std::move(request.new_parent),
                                         std::move(request.new_name), std::move(request.id),
                                         std::move(*from_path)}});
      }
    }
    return {};
  }

  void add_remote_moves(std::vector<MoveRequest> requests, std::vector<PlanOp>& ops) {
    const std::vector<ItemId> leaving = departing<PlanOp::DeleteRemote>();
    for (MoveStep& step : order_moves(std::move(requests), remote_, leaving)) {
      if (auto* temp = std::get_if<MoveStep::TempRename>(&step.kind)) {
        ops.push_back({PlanOp::MoveRemote{ParentChange::unchanged(), std::move(temp->temp_name),
                                          std::move(temp->id)}});
      } else if (auto* leave = std::get_if<MoveStep::Leave>(&step.kind)) {
        for (KeyedDeletion& deletion :
             take_deletions_from<PlanOp::DeleteRemote>(leave->id, remote_)) {
          ops.push_back(std::move(deletion.op));
        }
      } else {
        MoveRequest& request = std::get<MoveStep::Move>(step.kind).request;
        ops.push_back({PlanOp::MoveRemote{std::move(request.new_parent),
                                          std::move(request.new_name), std::move(request.id)}});
      }
    }
  }

  // An item deleted in the pass that stands where the same side gets a new item (a folder
  // made, a file downloaded or uploaded as new: the service replaced a file with a folder of
  // its name, say) is deleted first, with what lies below it, deepest first: neither a folder
  // creation nor a no-replace file creation may meet it. Left in its group when a move of that
  // side still has to take an item out from below it.
  void take_occupants_first(const std::vector<PlanOp>& local_folders,
                            const std::vector<PlanOp>& remote_folders,
                            const std::vector<MoveRequest>& local_requests,
                            const std::vector<MoveRequest>& remote_requests,
                            std::vector<PlanOp>& ops) {
    if (deletions_.empty()) return;
    std::unordered_set<std::string> new_here;  // local paths, in the expected tree, that get a new item
    // The places on the service that get a new item, as (parent, name): the service's paths may
    // differ from the local ones where it moved a folder above.
    std::set<Place> new_there;
    for (const PlanOp& op : local_folders) {
      if (auto path = path_in(expected_, std::get<PlanOp::CreateLocalFolder>(op.kind).id)) {
        new_here.insert(std::move(*path));
      }
    }
    for (const PlanOp& op : remote_folders) {
      const auto& made = std::get<PlanOp::CreateRemoteFolder>(op.kind);
      new_there.insert(Place{made.parent, made.name});
    }
    for (const Keyed& transfer : transfers_) {
      if (const auto* down = std::get_if<PlanOp::DownloadFile>(&transfer.op.kind)) {
        new_here.insert(down->rel_path);
      } else if (const auto* up = std::get_if<PlanOp::UploadFile>(&transfer.op.kind);
                 up != nullptr && up->create_only) {
        if (auto copy = copy_places_.find(up->id); copy != copy_places_.end()) {
          new_there.insert(copy->second);
        } else if (auto node = local_.find(up->id); node != local_.end()) {
          new_there.insert(Place{node->second.parent, node->second.name});
        }
      }
    }
    if (new_here.empty() && new_there.empty()) return;

    // Whether a move takes an item out from below `id`, or `id` itself.
    auto moves_out_of = [](const std::vector<MoveRequest>& requests, const ItemTree& tree) {
      std::unordered_set<ItemId> out = above_moved(requests, tree);
      for (const MoveRequest& request : requests) out.insert(request.id);
      return out;
    };
    const std::unordered_set<ItemId> local_moves_out = moves_out_of(local_requests, local_);
    const std::unordered_set<ItemId> remote_moves_out = moves_out_of(remote_requests, remote_);
    std::vector<ItemId> local_occupants;
    std::vector<ItemId> remote_occupants;
    for (const KeyedDeletion& deletion : deletions_) {
      if (const auto* here = std::get_if<PlanOp::DeleteLocal>(&deletion.op.kind)) {
        if (!new_here.contains(here->rel_path)) continue;
        (local_moves_out.contains(here->id) ? local_after_moves_ : local_occupants)
            .push_back(here->id);
      } else if (const auto* there = std::get_if<PlanOp::DeleteRemote>(&deletion.op.kind)) {
        auto node = remote_.find(there->id);
        if (node == remote_.end() ||
            !new_there.contains(Place{node->second.parent, node->second.name})) {
          continue;
        }
        (remote_moves_out.contains(there->id) ? remote_after_moves_ : remote_occupants)
            .push_back(there->id);
      }
    }
    std::ranges::sort(local_occupants);
    std::ranges::sort(remote_occupants);
    for (const ItemId& id : local_occupants) {
      for (KeyedDeletion& deletion : take_deletions_from<PlanOp::DeleteLocal>(id, local_)) {
        // These run before any move: the item is still where the scan saw it, not where the
        // expected tree puts it once the service's moves are in place.
        if (auto path = path_in(local_, deletion.key)) {
          std::get<PlanOp::DeleteLocal>(deletion.op.kind).rel_path = std::move(*path);
        }
        ops.push_back(std::move(deletion.op));
      }
    }
    for (const ItemId& id : remote_occupants) {
      for (KeyedDeletion& deletion : take_deletions_from<PlanOp::DeleteRemote>(id, remote_)) {
        ops.push_back(std::move(deletion.op));
      }
    }
  }

  // A folder made where an item still stands that one of the local moves takes away (the
  // service renamed a file away and made a folder of its name) cannot wait for that move: what
  // the moves put inside it needs it first. It is made under a temporary name, and its rename
  // to the wanted one joins the moves, which order it behind the item leaving its place. So is
  // one made where a deleted folder stands that a move must empty first (the service moved a
  // child out, deleted the folder and made a new one of its name): the folder cannot be deleted
  // before the moves, and the moves give the rename its place once the folder's deletion ran.
  void stage_folders_on_moving_places(std::vector<PlanOp>& local_folders,
                                      std::vector<MoveRequest>& local_requests) {
    if (local_requests.empty()) return;
    std::set<Place> leaving;
    for (const MoveRequest& request : local_requests) {
      leaving.insert(Place{request.cur_parent, request.cur_name});
    }
    const std::unordered_set<ItemId> emptied_by_a_move = above_moved(local_requests, local_);
    for (const KeyedDeletion& deletion : deletions_) {
      if (!std::holds_alternative<PlanOp::DeleteLocal>(deletion.op.kind)) continue;
      auto node = local_.find(deletion.key);
      if (node == local_.end()) continue;
      if (emptied_by_a_move.contains(deletion.key)) {
        leaving.insert(Place{node->second.parent, node->second.name});
      }
    }
    std::size_t n = 0;
    for (PlanOp& op : local_folders) {
      auto& made = std::get<PlanOp::CreateLocalFolder>(op.kind);
      if (!leaving.contains(Place{made.parent, made.name})) continue;
      std::string temp;
      do {
        temp = std::string(kTempNamePrefix) + "staged_" + std::to_string(++n);
      } while (std::ranges::any_of(local_, [&](const auto& entry) {
        return entry.second.parent == made.parent && entry.second.name == temp;
      }));
      local_requests.push_back(
          MoveRequest{made.id, made.parent, temp, made.name, ParentChange::unchanged()});
      staged_names_.insert_or_assign(made.id, temp);
      made.name = std::move(temp);
    }
  }

  // Occupants that could not go first, because a move still took an item out from below them,
  // go once the moves are done and before any transfer, deepest first; the expected tree's paths
  // are where they stand by then. Those a move's own Leave step took are gone already.
  void take_occupants_after_moves(std::vector<PlanOp>& ops) {
    std::ranges::sort(local_after_moves_);
    std::ranges::sort(remote_after_moves_);
    for (const ItemId& id : local_after_moves_) {
      for (KeyedDeletion& deletion : take_deletions_from<PlanOp::DeleteLocal>(id, expected_)) {
        ops.push_back(std::move(deletion.op));
      }
    }
    for (const ItemId& id : remote_after_moves_) {
      for (KeyedDeletion& deletion : take_deletions_from<PlanOp::DeleteRemote>(id, remote_)) {
        ops.push_back(std::move(deletion.op));
      }
    }
  }

  // A folder that one side deleted with everything below it goes as one deletion on the other
  // side: the trash takes it whole (one item to restore, not thousands), and the service deletes
  // what lies below it. Only where the plan deletes every item below it there and does nothing
  // else with any of them: an item below that stays, is created, edited, moved in or out, or
  // named by any other input keeps the deletions of the folders above it item by item.
  void collapse_whole_folders() {
    if (deletions_.empty()) return;
    // The local side has two trees: the scan's, and the expected one, where the service's
    // creations and moves land.
    struct SideViews {
      const ItemTree* tree;
      std::unordered_set<ItemId> gone;
      Kept kept;           // in `tree`
      Kept kept_expected;  // in the expected tree, on the local side when it differs
      bool gone_folder = false;  // without one, nothing on this side can go whole
      bool whole(const ItemId& id) const {
        return gone.contains(id) && !kept.contains(id) && !kept_expected.contains(id);
      }
      // Whether a folder above `id` goes whole, which takes `id` along.
      bool below_whole(const ItemId& id) const {
        auto node = tree->find(id);
        for (std::size_t steps = 0;
             node != tree->end() && node->second.parent && steps <= tree->size(); ++steps) {
          if (whole(*node->second.parent)) return true;
          node = tree->find(*node->second.parent);
        }
        return false;
      }
      // An item that stays while its parent goes.
      bool stays_below_gone(const TreeNode& node) const {
        return node.parent && gone.contains(*node.parent) && !gone.contains(node.id);
      }
    };
    SideViews here{&local_, {}, {}, {}};
    SideViews there{&remote_, {}, {}, {}};
    const bool two_local_trees = expected_.changed();

    for (const KeyedDeletion& deletion : deletions_) {
      const bool local = std::holds_alternative<PlanOp::DeleteLocal>(deletion.op.kind);
      SideViews& side = local ? here : there;
      side.gone.insert(deletion.key);
      if (auto node = side.tree->find(deletion.key);
          node != side.tree->end() && node->second.is_folder) {
        side.gone_folder = true;
      }
    }
    if (!here.gone_folder && !there.gone_folder) return;

    // `id` and the folders above it, in every tree of the sides that may lose a folder whole.
    auto keep_from = [&](const ItemId* id) {
      if (here.gone_folder) {
        here.kept.from(local_, id);
        if (two_local_trees) here.kept_expected.from(expected_, id);
      }
      if (there.gone_folder) there.kept.from(remote_, id);
    };
    // An item named by any other input keeps itself and, on every side, its parent in any tree.
    auto keep_item = [&](const ItemId& id) {
      keep_from(&id);
      for (const TreeNode* node : {node_in(local_, id), node_in(remote_, id), expected_.find(id)}) {
        if (node != nullptr && node->parent) keep_from(&*node->parent);
      }
    };
    for (const PlanInput& input : inputs_) {
      if (std::holds_alternative<PlanInput::RemoteDeleted>(input.kind) ||
          std::holds_alternative<PlanInput::LocalDeleted>(input.kind)) {
        continue;
      }
      keep_item(input.id());
    }
    // So does every item moved, and every folder moved into.
    for (const MoveMap* moves : {&remote_moves_, &local_moves_}) {
      for (const auto& [id, move] : *moves) {
        keep_item(id);
        if (move.new_parent.kind == ParentChange::Kind::Under) keep_item(move.new_parent.parent);
      }
    }
    // An item that stays on a side keeps the folders above it there. Any that stays below a
    // deleted folder has one on its way up whose parent is deleted, and that one suffices. One
    // walk of the local tree serves both of its views: the expected tree differs from it in a
    // few nodes only.
    if (here.gone_folder) {
      expected_.for_each_with_base([&](const TreeNode* scanned, const TreeNode* expected) {
        const bool scanned_stays = scanned != nullptr && here.stays_below_gone(*scanned);
        if (scanned_stays) here.kept.from(local_, &*scanned->parent);
        if (!two_local_trees || expected == nullptr) return;
        if (expected == scanned ? scanned_stays : here.stays_below_gone(*expected)) {
          here.kept_expected.from(expected_, &*expected->parent);
        }
      });
    }
    if (there.gone_folder) {
      for (const auto& [id, node] : remote_) {
        if (there.stays_below_gone(node)) there.kept.from(remote_, &*node.parent);
      }
    }

    std::erase_if(deletions_, [&](const KeyedDeletion& deletion) {
      SideViews& side =
          std::holds_alternative<PlanOp::DeleteLocal>(deletion.op.kind) ? here : there;
      return side.gone_folder && side.below_whole(deletion.key);
    });
  }

  PlanResult<std::vector<PlanOp>> assemble(std::vector<MoveRequest> local_requests,
                                           std::vector<MoveRequest> remote_requests) {
    collapse_whole_folders();
    std::vector<PlanOp> ops;
    auto local_folders = order_by_depth(std::move(local_folders_), remote_);
    if (!local_folders) return std::unexpected(std::move(local_folders.error()));
    stage_folders_on_moving_places(*local_folders, local_requests);
    auto remote_folders = order_by_depth(std::move(remote_folders_), local_);
    if (!remote_folders) return std::unexpected(std::move(remote_folders.error()));
    ops.reserve(local_folders->size() + remote_folders->size() + conflict_copies_.size() +
                local_requests.size() * 2 + remote_requests.size() * 2 + transfers_.size() +
                deletions_.size());
    take_occupants_first(*local_folders, *remote_folders, local_requests, remote_requests, ops);
    std::ranges::move(*local_folders, std::back_inserter(ops));
    std::ranges::move(*remote_folders, std::back_inserter(ops));

    sort_by_key(conflict_copies_);
    for (Keyed& copy : conflict_copies_) ops.push_back(std::move(copy.op));

    if (auto done = add_local_moves(std::move(local_requests), ops); !done) {
      return std::unexpected(std::move(done.error()));
    }
    add_remote_moves(std::move(remote_requests), ops);
    take_occupants_after_moves(ops);

    sort_by_key(transfers_);
    for (Keyed& transfer : transfers_) ops.push_back(std::move(transfer.op));

    sort_deepest_first(deletions_);
    for (KeyedDeletion& deletion : deletions_) ops.push_back(std::move(deletion.op));
    return ops;
  }

  std::span<const PlanInput> inputs_;
  const ItemTree& local_;
  const ItemTree& remote_;

  MoveMap remote_moves_;
  MoveMap local_moves_;
  std::vector<ItemId> created_;  // RemoteCreated and DeletedLocallyEditedRemotely, in input order
  std::vector<ItemId> edited_on_both_;
  std::unordered_map<ItemId, std::string> copy_names_;  // of the files edited on both sides
  LayeredTree expected_{local_};

  // Folders made under a temporary name first, by id; and where each conflict copy lands on
  // the service.
  std::unordered_map<ItemId, std::string> staged_names_;
  std::map<ItemId, Place> copy_places_;
  // Occupants of a new item's place that wait for the moves (see take_occupants_first).
  std::vector<ItemId> local_after_moves_;
  std::vector<ItemId> remote_after_moves_;

  std::vector<Keyed> local_folders_;
  std::vector<Keyed> remote_folders_;
  std::vector<Keyed> conflict_copies_;
  std::vector<Keyed> transfers_;
  std::vector<KeyedDeletion> deletions_;
};

}  // namespace

PlanResult<std::vector<PlanOp>> plan(std::span<const PlanInput> inputs, const ItemTree& local,
                                     const ItemTree& remote) {
  // Without inputs nothing can fail or be planned; the planner would still copy the local tree.
  if (inputs.empty()) return std::vector<PlanOp>{};
  return Planner(inputs, local, remote).run();
}

}  // namespace darsk::sync
