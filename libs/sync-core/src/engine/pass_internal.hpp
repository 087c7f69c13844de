// The steps of a pass shared between its source files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "darsk/sync/engine/pass_steps.hpp"

namespace darsk::sync::detail {

// One diagnostic line on standard error.
void pass_notice(std::string_view line);

// True when `path` is `unreadable`, or lies below it ("" stands for the whole root).
bool is_under(std::string_view path, std::string_view unreadable);

// Step 4: scan, drain the dirty set, the local tree with its ids and hashes, the local diff with
// its suppressions, the remote diff. The rows, trees and etags of `plan` are filled already.
boost::asio::awaitable<SyncResult<void>> build_local_side(SyncEngine& engine,
                                                          const std::filesystem::path& sync_root,
                                                          const WatchState& watch_state,
                                                          PassPlan& plan);

// Step 5 up to the planner: hold-backs, decisions, stat refresh and settled rows, the plan.
SyncResult<void> decide_pass(PassPlan& plan, std::string_view device_label, std::string_view date);

}  // namespace darsk::sync::detail
