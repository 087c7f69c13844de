// The local side of a pass whose scan found the disk just as the node rows describe it: the
// synced tree itself, copied. On a large drive building the tree entry by entry, each id looked
// up by path, costs more than the rest of such a pass (a change made on the service alone).
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "darsk/rt/spawn_blocking.hpp"
#include "darsk/rt/task_handle.hpp"
#include "pass/pass_internal.hpp"

namespace darsk::sync::detail {
namespace {

using StatsByPath = std::unordered_map<std::string, FileStatPair>;
using StatsResult = std::shared_ptr<std::optional<rt::JoinResult<StatsByPath>>>;

boost::asio::awaitable<void> file_stats_into(rt::Runtime& runtime,
                                             const std::vector<ScanEntry>& entries,
                                             StatsResult result) {
  auto body = [&entries] {
    StatsByPath stats;
    stats.reserve(entries.size());
    for (const ScanEntry& entry : entries) {
      if (entry.is_dir) continue;
      stats.insert_or_assign(entry.rel_path,
                             FileStatPair{entry.size, static_cast<__int128>(entry.mtime_ns)});
    }
    return stats;
  };
  *result = co_await rt::spawn_blocking(runtime, std::move(body));
}

}  // namespace

boost::asio::awaitable<SyncResult<LocalSide>> local_side_as_rows(SyncEngine& engine,
                                                                 const SyncedState& synced,
                                                                 ScanResult scan) {
  LocalSide local;
  local.scan = std::move(scan);
  local.as_rows = true;
  // The files' stats by path need nothing of the copies and are built beside them; the scan's
  // entries stay as they are until the job is waited for.
  auto stats = std::make_shared<std::optional<rt::JoinResult<StatsByPath>>>();
  rt::TaskHandle stats_task =
      rt::spawn_task(co_await boost::asio::this_coro::executor,
                     file_stats_into(*engine.runtime, local.scan.entries, stats));
  // Each entry is its row's item, at the row's path, with the row's name, parent, size and hash:
  // the node the synced tree holds for it.
  local.tree = synced.tree;
  local.id_by_local_path.reserve(synced.rows.size());
  for (const NodeRow& row : synced.rows) {
    local.id_by_local_path.insert_or_assign(row.rel_path, ItemId(row.remote_id));
  }
  co_await stats_task.wait();
  if (!*stats) co_return std::unexpected(SyncError::join("the stats job ended without a result"));
  if (!**stats) co_return std::unexpected(SyncError::join(std::move((**stats).error().message)));
  local.scanned_stats = std::move(***stats);
  // Links and other mounts are places not read, as read_local_side has them.
  local.scan.unreadable.insert(local.scan.unreadable.end(), local.scan.foreign.begin(),
                               local.scan.foreign.end());
  co_return local;
}

}  // namespace darsk::sync::detail
