// The crash-recovery journal of uploads: an upload is recorded before its network effect, and
// the service's answer before any local change that depends on it; replay at the start of each
// cycle finishes or repeats what a crash cut short.
#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "engine/sync_engine.hpp"
#include "engine/sync_error.hpp"

namespace darsk::sync {

// Finishes or repeats every open upload entry of the journal.
boost::asio::awaitable<SyncResult<void>> replay_journal(SyncEngine& engine,
                                                        const std::filesystem::path& sync_root);

}  // namespace darsk::sync
