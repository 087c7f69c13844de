// The crash-recovery journal of uploads: an upload is recorded before its network effect, and
// the service's answer before any local change that depends on it; replay at the start of each
// cycle finishes or repeats what a crash cut short.
#pragma once

#include <filesystem>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "darsk/sync/daemon/daemon_event.hpp"
#include "engine/sync_engine.hpp"
#include "engine/sync_error.hpp"

namespace darsk::sync {

// The entries left waiting for their own file (unreadable, stalled, refused by the service),
// each named with its reason; a failure for every entry alike is the error.
using ReplayTask = boost::asio::awaitable<SyncResult<std::vector<SkippedItem>>>;

// Finishes or repeats every open upload entry of the journal.
ReplayTask replay_journal(SyncEngine& engine, const std::filesystem::path& sync_root);

}  // namespace darsk::sync
