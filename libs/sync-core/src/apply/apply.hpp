// The apply step: carries out one pass's plan, one operation at a time, against one ApplyContext.
// Each handler changes the disk or the service, records the result in the store and in the
// context's maps, and adds to the pass's counters.
//
// Ownership: a pass builds its ApplyContext after planning and drops it at the end of the pass;
// apply_op has exclusive use of it for one call, so the context needs no lock.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "darsk/sync/daemon/daemon_event.hpp"
#include "darsk/sync/model/item_tree.hpp"
#include "darsk/sync/model/planner.hpp"
#include "engine/sync_engine.hpp"
#include "engine/sync_error.hpp"
#include "pass/local_stat.hpp"

namespace darsk::sync {

struct ApplyContext {
  SyncEngine& sync_engine;
  const std::filesystem::path& sync_root;  // an item's local path is sync_root / rel_path
  const ItemTree& baseline_tree;
  const ItemTree& local_tree;
  const ItemTree& remote_tree;
  std::unordered_map<ItemId, std::string> stored_etags;  // every node row at pass start
  std::unordered_map<ItemId, std::string> remote_etags;  // as this pass's listing left them
  std::unordered_map<ItemId, std::string> path_by_id;
  std::unordered_map<std::string, ItemId> folder_id_by_path;
  std::unordered_map<ItemId, ItemId> id_remap;  // planned id -> id the service assigned
  WatchState watch_state;                       // null members: nothing is recorded
  SyncSummary summary;
  bool another_pass = false;
  // Size and time of every file of this pass's local scan, by rel_path. A local file is replaced
  // or trashed only while it still matches its entry here (the user did not change it since the
  // scan); a file without an entry is never replaced or trashed.
  std::unordered_map<std::string, FileStatPair> scanned_stats = {};
  // Operations left undone for their item alone; each is also counted in summary.skipped, and
  // the cursor stays so that the change is read again.
  std::vector<SkippedItem> skipped_items = {};
  // Conflict copies the disk did not let us move aside: their uploads wait with them.
  std::unordered_set<ItemId> held_copies = {};
  // After each part of a file sent in parts: its path, the bytes sent so far, its size.
  std::function<void(const std::string& rel_path, std::uint64_t sent, std::uint64_t size)>
      on_part_sent = {};
};

// Runs the handler of `op` to its end. The first failure of the handler is returned; what it
// did before failing stays done.
boost::asio::awaitable<SyncResult<void>> apply_op(ApplyContext& context, const PlanOp& op);

// The id the service assigned to planned id `id` in this pass, else `id` itself.
ItemId remap_item_id(const ApplyContext& context, const ItemId& id);

// Records planned id -> service id, replacing an earlier value.
void record_remap(ApplyContext& context, const ItemId& planned, const ItemId& service);

}  // namespace darsk::sync
