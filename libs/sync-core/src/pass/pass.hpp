// One reconcile pass: the last synced tree from the store, the service's side from the change
// feed or the snapshot, the local scan and hashing, the diff of both sides, the plan, its
// application, and last the new cursor.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "darsk/sync/daemon/daemon_event.hpp"
#include "engine/sync_engine.hpp"
#include "engine/sync_error.hpp"

namespace darsk::sync {

struct PassOutcome {
  SyncSummary summary;
  bool another_pass = false;  // the cycle runs another pass (three at most)
  std::vector<SkippedItem> skipped_items = {};  // each also counted in summary.skipped
};

// Never called twice at the same time for one store.
boost::asio::awaitable<SyncResult<PassOutcome>> run_sync_pass(SyncEngine& engine,
                                                              const std::filesystem::path& sync_root,
                                                              const std::string& device_label,
                                                              const WatchState& watch_state);

}  // namespace darsk::sync
