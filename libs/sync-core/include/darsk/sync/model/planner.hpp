// The reconcile planner: turns one pass's plan inputs, with the local and remote trees of that
// pass, into the ordered list of operations that brings both sides together.
//
// The engine carries the operations out one by one and stops at the first that fails, so the
// order is the contract: local folder creations (shallowest first), remote folder creations,
// conflict copies, local moves, remote moves, transfers (downloads and uploads, by id), and
// deletions (deepest first). A folder is thus created before anything inside it, a conflict
// copy is taken before either transfer of its item, and moves come before every transfer.
// Two exceptions to the groups: an item deleted in the pass that stands where one of that side's
// moves goes is deleted (with what lies below it, deepest first) among the moves, before the move
// that takes its place; renames never replace what stands at their target. And one that stands
// where that side gets a new item (a folder made, a file downloaded or uploaded as new) is deleted
// before everything else, unless a move of that side still takes an item out from below it.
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
