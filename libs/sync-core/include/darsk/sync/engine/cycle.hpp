// One sync cycle: status Syncing, the sync root and the workspace row, journal replay, then up to
// three passes while a pass asks for another, and the end-of-cycle events and status.
#pragma once

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "darsk/sync/engine/daemon_channels.hpp"
#include "darsk/sync/engine/sync_engine.hpp"

namespace darsk::sync {

// Its outcome leaves only through the status, the events and what the passes changed.
boost::asio::awaitable<void> run_sync_cycle(SyncEngine& engine,
                                            const std::filesystem::path& sync_root,
                                            const std::string& device_label,
                                            const WatchState& watch_state, StatusCell& status,
                                            const EventSender& events);

}  // namespace darsk::sync
