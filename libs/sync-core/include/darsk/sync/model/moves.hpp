// Ordering of the renames and moves one side must carry out, so that they can run one at a time:
// no item is moved onto a place that another item, still waiting for its own move, occupies.
// Where pending moves block each other in a ring (two items swapping names), one member is first
// renamed in place to a temporary name, which frees its place; its real move follows later.
//
// A place is a parent (absent: the sync root) and a name, compared byte for byte.
//
// Ownership: a pure function on the requests it takes over.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "darsk/sync/model/diff.hpp"
#include "darsk/sync/model/item_tree.hpp"
#include "darsk/sync/model/layered_tree.hpp"

namespace darsk::sync {

// One pending rename and/or move. Its current place is (cur_parent, cur_name); its destination
// is new_parent's folder (cur_parent when Unchanged) under new_name (cur_name when absent).
struct MoveRequest {
  ItemId id;
  std::optional<ItemId> cur_parent;
  std::string cur_name;
  std::optional<std::string> new_name;
  ParentChange new_parent;

  friend bool operator==(const MoveRequest&, const MoveRequest&) = default;
};

// One step of an ordered move sequence.
struct MoveStep {
  // The item goes from the request's current place to its destination.
  struct Move {
    MoveRequest request;
    friend bool operator==(const Move&, const Move&) = default;
  };
  // The item keeps its parent and takes `temp_name`, freeing its place.
  struct TempRename {
    ItemId id;
    std::string temp_name;
    friend bool operator==(const TempRename&, const TempRename&) = default;
  };
  // The departing item `id` goes for good (it is deleted) now, freeing its place.
  struct Leave {
    ItemId id;
    friend bool operator==(const Leave&, const Leave&) = default;
  };

  std::variant<Move, TempRename, Leave> kind;

  friend bool operator==(const MoveStep&, const MoveStep&) = default;
};

// The prefix of temporary names; a call's n-th temporary name ends in n, counting from 1.
inline constexpr std::string_view kTempNamePrefix = "__darsk_sync_tmp_";

// The requests in an executable order. Among the requests free to go, the smallest id goes
// first, so the result does not depend on the order of `requests`. When all are blocked, the
// first request (by id) whose place another request waits for, and that has not been renamed
// yet, takes a temporary name. When none qualifies (possible only where a destination already
// bears a temporary-looking name), the rest follow as plain moves in id order: the engine's
// renames never replace an existing item, so a move onto a taken place fails instead of
// overwriting. Always ends: at most one temporary rename per request.
std::vector<MoveStep> order_moves(std::vector<MoveRequest> requests);

// The same, knowing the tree the moves start from: a move under a folder that still lies below
// the moved item waits until that folder has left (a folder moved into its own former child),
// and a temporary name skips every n whose name the tree already holds in that folder (left
// behind by an interrupted pass, it would make the no-replace rename fail on every pass), that a
// pending request stands on or goes to there, or that an earlier move of the call gave an item
// there (a name the service gave that looks like a temporary one).
std::vector<MoveStep> order_moves(std::vector<MoveRequest> requests, const ItemTree& tree);

// The same, where the items `departing` leave their places for good in the same pass (they are
// deleted). A move onto a departing item's place would find it still there, so that item gets a
// Leave step first, as soon as no pending move still has to take an item out from below it (its
// deletion would take that item too). Departing items that stand in no move's way, that the tree
// lacks or that have a move of their own get no step: their deletion keeps its later turn. An
// item whose destination is the place of a departing folder above it (a folder deleted while its
// own child takes its name) first moves out under a temporary name in its destination folder, a
// Move step of its own; it takes the wanted name after the folder's Leave step. So does, when
// nothing else can go, an item inside a departing folder whose destination is the place of
// another departing folder (items crossing between two folders deleted in the pass), so that
// the folder above it can leave.
std::vector<MoveStep> order_moves(std::vector<MoveRequest> requests, const ItemTree& tree,
                                  const std::vector<ItemId>& departing);
std::vector<MoveStep> order_moves(std::vector<MoveRequest> requests, const LayeredTree& tree,
                                  const std::vector<ItemId>& departing);

}  // namespace darsk::sync
