// The reconcile records handed to the planner, one per item and decision.
//
// For an item changed on one side only, change_to_plan_inputs turns that side's TreeChange into
// records. An item changed on both sides is decided by the engine, which builds the records
// itself.
//
// Ownership: plain values; every record owns copies of the ids, names and hashes it carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "darsk/sync/model/diff.hpp"
#include "darsk/sync/model/item_tree.hpp"

namespace darsk::sync {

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
  struct EditedOnBoth {
    ItemId id;
    ItemId copy_id;
    std::string copy_name;
    std::optional<std::string> content_hash;
    std::uint64_t size = 0;
    friend bool operator==(const EditedOnBoth&, const EditedOnBoth&) = default;
  };
  struct DeletedLocallyEditedRemotely {
    ItemId id;
    friend bool operator==(const DeletedLocallyEditedRemotely&,
                           const DeletedLocallyEditedRemotely&) = default;
  };
  struct DeletedRemotelyEditedLocally {
    ItemId id;
    friend bool operator==(const DeletedRemotelyEditedLocally&,
                           const DeletedRemotelyEditedLocally&) = default;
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
  struct DeletedOnBoth {
    ItemId id;
    friend bool operator==(const DeletedOnBoth&, const DeletedOnBoth&) = default;
  };

  using Kind =
      std::variant<RemoteContentChanged, LocalContentChanged, RemoteMoved, LocalMoved, EditedOnBoth,
                   DeletedLocallyEditedRemotely, DeletedRemotelyEditedLocally, RemoteDeleted,
                   LocalDeleted, RemoteCreated, LocalCreated, DeletedOnBoth>;

  Kind kind;

  // The item the record is about; every kind carries it.
  const ItemId& id() const noexcept;

  friend bool operator==(const PlanInput&, const PlanInput&) = default;
};

// The records for an item changed on one side only: one deletion record; or a content record
// and/or a move record, the content record first; or one creation record.
std::vector<PlanInput> change_to_plan_inputs(const ItemId& id, const TreeChange& change,
                                             ChangeSide change_side);

}  // namespace darsk::sync
