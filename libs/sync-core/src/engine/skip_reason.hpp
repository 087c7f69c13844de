// Why one item was left undone, and which failures are about one item at all. Each operation of
// a pass ends applied, skipped for its item, or failed for the pass; only what stops every
// operation alike fails the pass: the service unreachable or overloaded, authentication, the
// store, the runtime, a full or failing disk. Anything else is about one item: that item and what
// depends on it wait and are named, and the rest of the plan runs.
//
// A new kind of skip is one value here and one row of skip_text's table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/sync_error.hpp"

namespace darsk::sync {

// Why an item was left undone. The user's text of each is skip_text's table.
enum class SkipReason : std::uint8_t {
  FolderNotWritable,     // EACCES, EPERM, EROFS on the local side
  NameRefused,           // the local file system did not take the name
  NameTaken,             // another local item took the target since the scan
  NotAFolder,            // ENOTDIR or EEXIST: a file stands where a folder must be
  Vanished,              // the local item is gone since the scan
  ChangedSinceScan,      // the local item changed since the scan; it is looked at again
  NotTrashable,          // neither the trash nor our own folder took it
  LocalIo,               // another error of the local disk about this item
  RefusedByService,      // a 4xx answer other than 401 about this item
  ServiceStorageFull,    // 507: the drive has no room for this upload
  TooLargeForService,    // 413
  StaleListing,          // the service says the item is gone while its listing shows it
  ContentMismatch,       // downloaded bytes whose hash is not the listed one
  Stalled,               // the transfer moved too few bytes a second for too long
  WaitsForParent,        // an item it depends on in this plan was skipped
  FolderUnknown,         // its folder has no id on the service yet
};

// The user's text of each reason; `detail`, when not empty, follows it after ": ".
std::string_view skip_text(SkipReason reason);

struct ItemSkip {
  std::string rel_path;  // the item's path, as the user knows it
  SkipReason reason;
  std::string detail = {};  // the system's or the service's own words, when there are any
  // Whether the listing must be read again from the start: the service denied an item its
  // listing still shows.
  bool stale_listing() const { return reason == SkipReason::StaleListing; }
  std::string text() const;  // skip_text, then ": " and the detail when there is one

  friend bool operator==(const ItemSkip&, const ItemSkip&) = default;
};

// The reason for skipping the item when `error` is about it alone; none when the error stops
// every operation alike and so fails the pass.
std::optional<SkipReason> item_reason(const MirrorError& error);
std::optional<SkipReason> item_reason(const SyncError& error);

}  // namespace darsk::sync
