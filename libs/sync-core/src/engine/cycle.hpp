// One sync cycle: status Syncing, the sync root and the workspace row, journal replay, then up to
// three passes while a pass asks for another, and the end-of-cycle events and status.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "darsk/sync/daemon/daemon_channels.hpp"
#include "engine/sync_engine.hpp"
#include "engine/sync_error.hpp"
#include "pass/pass.hpp"
#include "upload/upload_journal.hpp"

namespace darsk::sync {

// At most this many passes run in one cycle; a request for another by the last one is dropped.
inline constexpr int kMaxPassesPerCycle = 3;

// The two steps of a cycle that do the syncing, as functions so that tests of the cycle and of
// the daemon can put their own in place. The defaults are the engine's own. A step must not be
// empty. The awaitables they return may refer to their arguments, which outlive the await.
struct CycleSteps {
  using Replay = std::function<ReplayTask(SyncEngine&, const std::filesystem::path&)>;
  using Pass = std::function<boost::asio::awaitable<SyncResult<PassOutcome>>(
      SyncEngine&, const std::filesystem::path&, const std::string&, const WatchState&)>;

  Replay replay = [](SyncEngine& engine, const std::filesystem::path& sync_root) {
    return replay_journal(engine, sync_root);
  };
  Pass pass = [](SyncEngine& engine, const std::filesystem::path& sync_root,
                 const std::string& device_label, const WatchState& watch_state) {
    return run_sync_pass(engine, sync_root, device_label, watch_state);
  };
};

// Its outcome leaves only through the status, the events and what the passes changed.
boost::asio::awaitable<void> run_sync_cycle(SyncEngine& engine,
                                            const std::filesystem::path& sync_root,
                                            const std::string& device_label,
                                            const WatchState& watch_state, StatusCell& status,
                                            const EventSender& events);

// The same with the given steps; `steps` must outlive the returned awaitable.
//
// A step that throws is a fault of the daemon task (a random source that fails, say): the status
// becomes Error with the exception's text and an Error event carries it, then the exception goes
// on to the caller.
boost::asio::awaitable<void> run_sync_cycle(SyncEngine& engine,
                                            const std::filesystem::path& sync_root,
                                            const std::string& device_label,
                                            const WatchState& watch_state, StatusCell& status,
                                            const EventSender& events, const CycleSteps& steps);

}  // namespace darsk::sync
