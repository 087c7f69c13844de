// The steps of a pass shared between its source files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "darsk/rt/runtime.hpp"
#include "darsk/rt/spawn_blocking.hpp"
#include "darsk/rt/task_handle.hpp"

#include "pass/pass_steps.hpp"

namespace darsk::sync::detail {

// One diagnostic line on standard error.
void pass_notice(std::string_view line);

// True when `path` is `unreadable`, or lies below it ("" stands for the whole root).
bool is_under(std::string_view path, std::string_view unreadable);

// The scan of the sync root, started at once on the blocking pool so that it runs beside the
// reads of the store and of the service; finish_scan waits for it.
struct ScanJob {
  std::shared_ptr<std::optional<rt::JoinResult<ScanResult>>> result;
  rt::TaskHandle task;
};
ScanJob start_scan(rt::Runtime& runtime, const boost::asio::any_io_executor& executor,
                   const std::filesystem::path& sync_root);
boost::asio::awaitable<SyncResult<ScanResult>> finish_scan(ScanJob job);

// Size, time and change time of each file of `entries`, by path.
std::unordered_map<std::string, FileStatPair> stats_by_path(const std::vector<ScanEntry>& entries);

// Whether the row holds the file's size, time and change time as the scan found them.
inline bool row_holds_scanned_state(const NodeRow& row, const ScanEntry& entry) {
  return row.local_size == static_cast<std::int64_t>(entry.size) &&
         row.local_mtime_ns == static_cast<__int128>(entry.mtime_ns) &&
         row.local_ctime_ns == static_cast<__int128>(entry.ctime_ns);
}

// True when the scan found exactly the recorded items, each where, as what and, for a file, with
// the size, time and change time its row holds, with a known hash and no pending file id
// (local_as_rows.cpp, beside the local side it also decides). With no change from
// the service either, the pass then has nothing to decide: every tree and diff would be equal to
// the baseline, and no row would be rewritten.
bool unchanged_since_rows(const std::vector<NodeRow>& rows, const ScanResult& scan);

// The rows of folders the user moved or renamed on disk (see moved_folders.cpp for when a folder
// counts as moved), by the scanned path of each item at or below the folder's new place: each
// item keeps its row's id there, and the move goes to the service as one. The keys view into
// `scan`.
std::unordered_map<std::string_view, const NodeRow*> rows_of_moved_folders(
    const std::vector<NodeRow>& rows,
    const std::unordered_map<std::string_view, const NodeRow*>& row_by_path,
    const ScanResult& scan, const ItemTree& baseline, const ItemTree& remote);

// The rows of files the user moved or renamed on disk (see moved_files.cpp), by the scanned path
// of each file's new place, beside the moved folders' items (`moved_folders`, left as they are).
// The caller checks each one's content once hashed. The keys view into `scan`.
std::unordered_map<std::string_view, const NodeRow*> rows_of_moved_files(
    const std::vector<NodeRow>& rows,
    const std::unordered_map<std::string_view, const NodeRow*>& row_by_path,
    const ScanResult& scan, const ItemTree& baseline, const ItemTree& remote,
    const std::unordered_map<std::string_view, const NodeRow*>& moved_folders);

// The local tree of `scan` with its ids and hashes. Ids come from the rows by path, then from the
// service's new items at the same place (`remote`), then from the stored provisional ids, else
// new ones, which are stored.
boost::asio::awaitable<SyncResult<LocalSide>> read_local_side(
    SyncEngine& engine, const std::filesystem::path& sync_root, DirtySet::Taken dirty_marks,
    const SyncedState& synced, const ItemTree& remote, ScanResult scan);

// The local side when every entry of `scan` is its row's item unchanged (as unchanged_since_rows
// compares them) and the rows it did not find are all that differs: the synced tree less those
// rows, marked `as_rows`. Called only when no watcher mark forces a hash. None, with `scan` left
// as it was, when the scan is not so.
boost::asio::awaitable<std::optional<SyncResult<LocalSide>>> local_side_as_rows(
    SyncEngine& engine, const SyncedState& synced, ScanResult& scan);

// Both diffs against `baseline` (the synced tree), with the local deletions below places not
// read held back. `remote_touched`, when given, holds every id at which `remote` may differ from
// `baseline` (a listing from the change feed).
PassChanges diff_sides(ItemTree baseline, const std::vector<NodeRow>& rows, const LocalSide& local,
                       const ItemTree& remote, const std::vector<ItemId>* remote_touched = nullptr);

// Hold-backs, decisions, stat refresh and settled rows, the plan, for the changes of both sides.
// `root_length` is the length of the sync root's path, against which local paths are measured.
SyncResult<Decisions> decide_pass(const PassSides& sides, ChangeSet local_changes,
                                  ChangeSet remote_changes, std::string_view device_label,
                                  std::string_view date, std::size_t root_length = 0);

}  // namespace darsk::sync::detail
