// The local side of a pass whose scan found the disk as the node rows describe it, but for items
// no longer there (deleted here): the synced tree, copied, less those. On a large drive building
// the tree entry by entry, each id looked up by path, costs more than the rest of such a pass (a
// change made on the service alone, or a folder deleted here).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "darsk/rt/spawn_blocking.hpp"
#include "darsk/rt/task_handle.hpp"
#include "pass/pass_internal.hpp"

namespace darsk::sync::detail {
namespace {

using StatsByPath = std::unordered_map<std::string, FileStatPair>;
using IdsByPath = std::unordered_map<std::string, ItemId>;

// The files' stats and the found rows' ids, by path.
struct ByPath {
  StatsByPath stats;
  IdsByPath ids;
};
using ByPathResult = std::shared_ptr<std::optional<rt::JoinResult<ByPath>>>;

boost::asio::awaitable<void> by_path_into(rt::Runtime& runtime,
                                          const std::vector<ScanEntry>& entries,
                                          const std::vector<NodeRow>& rows,
                                          const std::vector<char>& found, ByPathResult result) {
  auto body = [&entries, &rows, &found] {
    ByPath out;
    out.stats = stats_by_path(entries);
    out.ids.reserve(entries.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (found[i]) out.ids.insert_or_assign(rows[i].rel_path, ItemId(rows[i].remote_id));
    }
    return out;
  };
  *result = co_await rt::spawn_blocking(runtime, std::move(body));
}

// Which rows the scan found, each entry being its row's item as the last sync left it: at the
// row's path, of its kind and name, below its parent's row, a file with a hash on record, no
// pending file id and the row's size, time and change time. None when an entry is not so, when
// two rows name one path, or when the scan could not read a place or passed over a name clash
// (named again in every pass).
std::optional<std::vector<char>> rows_found(const std::vector<NodeRow>& rows,
                                            const ScanResult& scan) {
  if (!scan.unreadable.empty() || !scan.clashing.empty() || scan.entries.size() > rows.size()) {
    return std::nullopt;
  }
  std::unordered_map<std::string_view, std::size_t> row_by_path;
  row_by_path.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!row_by_path.emplace(rows[i].rel_path, i).second) return std::nullopt;
  }
  std::vector<char> found(rows.size(), 0);
  for (const ScanEntry& entry : scan.entries) {
    auto at = row_by_path.find(entry.rel_path);
    if (at == row_by_path.end()) return std::nullopt;
    const NodeRow& row = rows[at->second];
    const std::string_view path = entry.rel_path;
    if (entry.is_dir != (row.kind == NodeKind::folder)) return std::nullopt;
    if (file_name_of(path) != row.name) return std::nullopt;
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
      if (row.parent_remote_id) return std::nullopt;
    } else {
      auto parent = row_by_path.find(path.substr(0, slash));
      if (parent == row_by_path.end() || !row.parent_remote_id ||
          *row.parent_remote_id != rows[parent->second].remote_id) {
        return std::nullopt;
      }
    }
    if (!entry.is_dir &&
        (!row.content_hash || row.file_id || !row_holds_scanned_state(row, entry))) {
      return std::nullopt;
    }
    found[at->second] = 1;
  }
  return found;
}

}  // namespace

bool unchanged_since_rows(const std::vector<NodeRow>& rows, const ScanResult& scan) {
  // With as many rows as entries, each found at a path of its own, every row is some entry's.
  return rows.size() == scan.entries.size() && rows_found(rows, scan).has_value();
}

boost::asio::awaitable<std::optional<SyncResult<LocalSide>>> local_side_as_rows(
    SyncEngine& engine, const SyncedState& synced, ScanResult& scan) {
  // A root that holds none of the synced items is the full pass's to judge, and so are names
  // the scan left out for being no service name (reported, and their places held back).
  if (scan.entries.empty() || !scan.misnamed.empty()) co_return std::nullopt;
  std::optional<std::vector<char>> found = rows_found(synced.rows, scan);
  if (!found) co_return std::nullopt;
  LocalSide local;
  local.scan = std::move(scan);
  local.as_rows = true;
  // The files' stats and the rows' ids by path need nothing of the tree and are built beside
  // its copy: on a large drive each of the three costs tens of milliseconds. The scan's entries,
  // the rows and `found` stay as they are until the job is waited for.
  auto by_path = std::make_shared<std::optional<rt::JoinResult<ByPath>>>();
  rt::TaskHandle by_path_task = rt::spawn_task(
      co_await boost::asio::this_coro::executor,
      by_path_into(*engine.runtime, local.scan.entries, synced.rows, *found, by_path));
  // Each entry is its row's item, with the row's name, parent, size and hash: the node the
  // synced tree holds for it. A folder not found goes with everything below it, whose rows are
  // not found either.
  local.tree = synced.tree;
  for (std::size_t i = 0; i < synced.rows.size(); ++i) {
    if ((*found)[i]) continue;
    ItemId id(synced.rows[i].remote_id);
    local.tree.erase(id);
    local.rows_not_found.push_back(std::move(id));
  }
  co_await by_path_task.wait();
  if (!*by_path) co_return std::unexpected(SyncError::join("the paths job ended without a result"));
  if (!**by_path) co_return std::unexpected(SyncError::join(std::move((**by_path).error().message)));
  local.scanned_stats = std::move((**by_path)->stats);
  local.id_by_local_path = std::move((**by_path)->ids);
  // Links and other mounts are places not read, as read_local_side has them.
  local.scan.unreadable.insert(local.scan.unreadable.end(), local.scan.foreign.begin(),
                               local.scan.foreign.end());
  co_return local;
}

}  // namespace darsk::sync::detail
