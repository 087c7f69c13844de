// The comparison of two trees of one side (last synced against local, or against remote) and
// the reconcile records handed to the planner.
//
// diff_trees yields, for every item that differs, what changed on that side; for an item
// changed on one side only, change_to_plan_inputs turns that change into planner records. An
// item changed on both sides is decided by the engine, which builds the records itself.
//
// Ownership: pure functions on borrowed trees; the results own copies of every id, name and
// hash they carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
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

// Which side a change was seen on.
enum class ChangeSide : std::uint8_t { Local, Remote };

// One reconcile record for one item. The kinds are listed in their fixed order.
struct PlanInput {
  struct RemoteContentChanged {
    ItemId id;
    std::optional<std::string> content_hash;
    std::uint64_t size = 0;
    friend bool operator==(const RemoteContentChanged&, const RemoteContentChanged&) = default;
  };
  struct LocalContentChanged {
    ItemId id;
    std::optional<std::string> content_hash;
    std::uint64_t size = 0;
    friend bool operator==(const LocalContentChanged&, const LocalContentChanged&) = default;
  };
  // A move record has a new name, a changed parent, or both.
  struct RemoteMoved {
    ItemId id;
    std::optional<std::string> new_name;
    ParentChange new_parent;
    friend bool operator==(const RemoteMoved&, const RemoteMoved&) = default;
  };
  struct LocalMoved {
    ItemId id;
    std::optional<std::string> new_name;
    ParentChange new_parent;
    friend bool operator==(const LocalMoved&, const LocalMoved&) = default;
  };
  // Both sides changed the content to different states. copy_id is a fresh provisional id for
  // the conflict copy; the content fields are the remote side's new content.
  struct EditConflict {
    ItemId id;
    ItemId copy_id;
    std::string copy_name;
    std::optional<std::string> content_hash;
    std::uint64_t size = 0;
    friend bool operator==(const EditConflict&, const EditConflict&) = default;
  };
  struct LocalDeletedRemoteEdited {
    ItemId id;
    friend bool operator==(const LocalDeletedRemoteEdited&,
                           const LocalDeletedRemoteEdited&) = default;
  };
  struct RemoteDeletedLocalEdited {
    ItemId id;
    friend bool operator==(const RemoteDeletedLocalEdited&,
                           const RemoteDeletedLocalEdited&) = default;
  };
  struct RemoteDeleted {
    ItemId id;
    friend bool operator==(const RemoteDeleted&, const RemoteDeleted&) = default;
  };
  struct LocalDeleted {
    ItemId id;
    friend bool operator==(const LocalDeleted&, const LocalDeleted&) = default;
  };
  struct RemoteCreated {
    ItemId id;
    friend bool operator==(const RemoteCreated&, const RemoteCreated&) = default;
  };
  struct LocalCreated {
    ItemId id;
    friend bool operator==(const LocalCreated&, const LocalCreated&) = default;
  };
  // Nothing to do: deleted on both sides, or changed to the same state on both.
  struct Settled {
    ItemId id;
    friend bool operator==(const Settled&, const Settled&) = default;
  };

  using Kind = std::variant<RemoteContentChanged, LocalContentChanged, RemoteMoved, LocalMoved,
                            EditConflict, LocalDeletedRemoteEdited, RemoteDeletedLocalEdited,
                            RemoteDeleted, LocalDeleted, RemoteCreated, LocalCreated, Settled>;

  Kind kind;

  // The item the record is about; every kind carries it.
  const ItemId& id() const noexcept;

  friend bool operator==(const PlanInput&, const PlanInput&) = default;
};

// For every item that differs between `older` and `newer`, what changed. Names are compared byte
// for byte; an absent hash on either side counts as a content change; a change of the folder
// flag alone is not reported. Linear in the sizes of the trees.
ChangeSet diff_trees(const ItemTree& older, const ItemTree& newer);

// The records for an item changed on one side only: one deletion record; or a content record
// and/or a move record, the content record first; or one creation record.
std::vector<PlanInput> change_to_plan_inputs(const ItemId& id, const TreeChange& change,
                                             ChangeSide change_side);

}  // namespace darsk::sync
