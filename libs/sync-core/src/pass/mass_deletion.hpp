// Hold-back rule: deletions by their number. A pass never deletes more than half of the synced
// items (of a drive of more than kMassDeletionFloor) on one side's word:
//  1. Synced items missing here would be deleted on the service: more than half of them, counted
//     against the synced items (not against what the folder holds now, so a new file saved into
//     an emptied folder changes nothing), hold every change of the pass.
//  2. Synced items the service no longer lists would be trashed here: the same bound, whether the
//     listing is a snapshot or the change feed.
// The user then chooses (HeldDeletionChoice): Delete lets the next pass carry them out; Keep
// forgets the held items' rows, so that each side's copy is new to the next pass and goes to the
// other side again. A user deleting a few folders is never asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "darsk/sync/model/diff.hpp"
#include "engine/sync_engine.hpp"

namespace darsk::sync::detail {

inline constexpr std::size_t kMassDeletionFloor = 4;

struct MassDeletion {
  bool missing_here = false;  // rule 1; else rule 2
  std::uint64_t count = 0;
  std::size_t synced = 0;
  std::vector<ItemId> ids;  // the items whose deletion is held
  std::string text;         // the user's, in French: what happened and the two choices
};

// The deletions held by the rule, when it holds any: rule 1 is looked at first.
std::optional<MassDeletion> mass_deletion(std::size_t synced_items, const ChangeSet& local_changes,
                                          const ChangeSet& remote_changes,
                                          const std::filesystem::path& sync_root);

}  // namespace darsk::sync::detail
