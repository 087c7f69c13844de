// The reconcile planner: turns one pass's plan inputs, with the local and remote trees of that
// pass, into the ordered list of operations that brings both sides together.
//
// The engine carries the operations out one by one and stops at the first that fails, so the
// order is the contract. It holds these rules, in this order:
//   1. Occupants first: an item deleted in the pass that stands where its side gets a new item
//      (a folder made, a file downloaded, a file uploaded as new) is deleted before anything
//      else, with what lies below it, deepest first; unless a move of that side still has to
//      take an item out from below it: it then goes right after the moves (rules 5 and 6),
//      before any transfer, where a move's own Leave step has not taken it already.
//   2. Local folder creations, shallowest first, then by id: a folder before anything inside.
//   3. Remote folder creations, likewise.
//   4. Conflict copies, by id: the local file is renamed aside before either transfer of its
//      item, and before a move could take its place.
//   5. Local moves, in the order of order_moves on the local tree as rule 2 leaves it: a move
//      waits for the item standing on its target to move away; a ring (a swap) starts with a
//      temporary name; a folder moved into its former child waits for the child; a child taking
//      its deleted folder's place moves out under a temporary name first. An item deleted in the
//      pass that stands where a move goes is deleted there, with what lies below it, deepest
//      first, just before that move (renames never replace what stands at their target).
//   6. Remote moves, likewise on the service's tree.
//   7. Transfers, downloads and uploads, by id, to the places the moves have made.
//   8. The remaining deletions, deepest first, then by id: what lies below a folder goes before
//      the folder.
// The invariant the order gives, checked by the property test of plans: when an operation runs,
//   a. its source exists: the item it moves, copies or uploads is where the operation says, and
//      the service still has the item a download fetches;
//   b. its target place is free, unless it is the verified replace of a download (the unchanged
//      file the download updates);
//   c. its parent exists, as a folder, on the side it acts on;
//   d. a deletion meets the item it names.
// After the last operation both sides hold the same tree, and no content one side kept is lost.
//
// Ownership: a pure function. It reads the borrowed inputs and trees, works on its own copies
// and keeps nothing between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "darsk/sync/model/plan_input.hpp"
#include "darsk/sync/model/item_tree.hpp"

namespace darsk::sync {

// One planned operation. Paths are root-relative; ids are those of the trees, so an item that
// exists only locally carries its provisional id, also as the parent of another new item.
struct PlanOp {
  // Create on disk the folder `id`, so far only on the service.
  struct CreateLocalFolder {
    std::optional<ItemId> parent;
    ItemId id;
    std::string name;
    friend bool operator==(const CreateLocalFolder&, const CreateLocalFolder&) = default;
  };
  // Create on the service the local folder `id` as `name` below `parent` (top level if absent).
  struct CreateRemoteFolder {
    std::optional<ItemId> parent;
    ItemId id;
    std::string name;
    friend bool operator==(const CreateRemoteFolder&, const CreateRemoteFolder&) = default;
  };
  // Fetch the service's content of `id` into `rel_path`, checking it against `content_hash`.
  struct DownloadFile {
    std::optional<std::string> content_hash;
    std::uint64_t size = 0;
    ItemId id;
    std::string rel_path;
    friend bool operator==(const DownloadFile&, const DownloadFile&) = default;
  };
  // Send the local file at `rel_path`: as a new item when `create_only`, else as new content.
  struct UploadFile {
    bool create_only = false;
    std::optional<std::string> content_hash;
    std::uint64_t size = 0;
    ItemId id;
    std::string rel_path;
    friend bool operator==(const UploadFile&, const UploadFile&) = default;
  };
  // Rename and/or move the local item now at `from_path`.
  struct MoveLocal {
    ParentChange new_parent;
    std::optional<std::string> new_name;
    ItemId id;
    std::string from_path;
    friend bool operator==(const MoveLocal&, const MoveLocal&) = default;
  };
  // Rename and/or move the service's item `id`.
  struct MoveRemote {
    ParentChange new_parent;
    std::optional<std::string> new_name;
    ItemId id;
    friend bool operator==(const MoveRemote&, const MoveRemote&) = default;
  };
  struct DeleteLocal {
    ItemId id;
    std::string rel_path;
    friend bool operator==(const DeleteLocal&, const DeleteLocal&) = default;
  };
  struct DeleteRemote {
    ItemId id;
    friend bool operator==(const DeleteRemote&, const DeleteRemote&) = default;
  };
  // Rename the local file at `rel_path`, within its folder, to NFC(`copy_name`), and give the
  // renamed file the provisional identity `copy_id`.
  struct ConflictCopy {
    ItemId id;
    ItemId copy_id;
    std::string rel_path;
    std::string copy_name;
    friend bool operator==(const ConflictCopy&, const ConflictCopy&) = default;
  };

  using Kind = std::variant<CreateLocalFolder, CreateRemoteFolder, DownloadFile, UploadFile,
                            MoveLocal, MoveRemote, DeleteLocal, DeleteRemote, ConflictCopy>;

  Kind kind;

  friend bool operator==(const PlanOp&, const PlanOp&) = default;
};

// The error of planning: a TreeError of path resolution, unchanged, or one of the planner's own.
// The kinds are listed in their fixed order.
struct PlanError {
  // An item the planner needs is missing from the tree it looks in.
  struct MissingFromExpected {
    ItemId id;
    friend bool operator==(const MissingFromExpected&, const MissingFromExpected&) = default;
  };
  // A file node without content.
  struct NoContent {
    ItemId id;
    friend bool operator==(const NoContent&, const NoContent&) = default;
  };

  std::variant<TreeError::Cycle, TreeError::MissingParent, TreeError::DuplicateName,
               TreeError::NotFound, MissingFromExpected, NoContent>
      kind;

  static PlanError from(const TreeError& error);

  // The fixed display text; a TreeError's kinds keep the TreeError texts.
  std::string message() const;

  friend bool operator==(const PlanError&, const PlanError&) = default;
};

template <class T>
using PlanResult = std::expected<T, PlanError>;

// The operations, in execution order, that reconcile `inputs` (grouped by item, in id order, as
// the engine builds them). The first failure ends the call with no partial plan.
PlanResult<std::vector<PlanOp>> plan(std::span<const PlanInput> inputs, const ItemTree& local,
                                     const ItemTree& remote);

}  // namespace darsk::sync
