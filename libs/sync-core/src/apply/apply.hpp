// The apply step: carries out one pass's plan, one operation at a time, against one ApplyContext.
// Each handler changes the disk or the service, records the result in the store and in the
// context's maps, adds to the pass's counters, and returns how the operation ended.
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
#include "apply/outcome.hpp"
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
  // Operations left undone for their item alone; each is also counted in summary.skipped.
  std::vector<SkippedItem> skipped_items = {};
  // Conflict copies the disk did not let us move aside: their uploads wait with them.
  std::unordered_set<ItemId> held_copies = {};
  // After each part of a file sent in parts: its path, the bytes sent so far, its size.
  std::function<void(const std::string& rel_path, std::uint64_t sent, std::uint64_t size)>
      on_part_sent = {};
  // After each operation of apply_ops, however it ended (done, refused or skipped).
  std::function<void(const PlanOp& op)> on_op_done = {};
};

// Runs the handler of `op` to its end and returns how it ended. A failure about the item alone
// is its skip; only a failure for the pass is returned as the error. What the handler did
// before failing stays done.
boost::asio::awaitable<SyncResult<OpOutcome>> apply_op(ApplyContext& context, const PlanOp& op);

// What the operations of a pass left for the cursor to mind.
struct PlanApplied {
  // A change the listing told of was left undone: the cursor must not pass it.
  bool hold_cursor = false;
  // The service denied an item its listing shows: the listing is stale, the next pass reads the
  // whole drive.
  bool stale_listing = false;
};

// Runs `ops` in order. A skipped operation is named in context.skipped_items and counted, and so
// is every later one that depends on it (below its path, into it, naming it); the rest run. An
// operation that failed for its item in an earlier pass waits as ItemRetry says. `listed` tells
// whether the listing changed an item.
boost::asio::awaitable<SyncResult<PlanApplied>> apply_ops(
    ApplyContext& context, const std::vector<PlanOp>& ops,
    const std::function<bool(const ItemId&)>& listed);

// The id the service assigned to planned id `id` in this pass, else `id` itself.
ItemId remap_item_id(const ApplyContext& context, const ItemId& id);

// Records planned id -> service id, replacing an earlier value.
void record_remap(ApplyContext& context, const ItemId& planned, const ItemId& service);

}  // namespace darsk::sync
