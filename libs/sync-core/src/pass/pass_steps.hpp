// The steps of one sync pass, each callable on its own so that a pass's decisions can be computed
// and checked without being carried out: prepare_sync_pass reads the store, the service and the
// disk and returns the PassPlan; apply_sync_pass carries that plan out and stores the cursor.
// run_sync_pass (pass.hpp) is the two in a row.
//
// Each step returns its own value and takes what it needs of the earlier ones: the synced state
// (SyncedState), the service's side (RemoteListing), the local side (LocalSide), the changes of
// both against the synced state (PassChanges), and the decisions (Decisions). The PassPlan is
// put together from them once the decisions are made, for the apply.
//
// Ownership: a PassPlan owns everything it holds; the ApplyContext that apply_sync_pass builds
// borrows its trees, so the plan must outlive the apply.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "apply/apply.hpp"
#include "darsk/api/drive_api.hpp"
#include "darsk/sync/disk/scan.hpp"
#include "darsk/sync/model/diff.hpp"
#include "darsk/sync/model/plan_input.hpp"
#include "darsk/sync/model/planner.hpp"
#include "darsk/sync/store/rows.hpp"
#include "darsk/sync/watch/echo.hpp"
#include "pass/local_stat.hpp"
#include "pass/pass.hpp"

namespace darsk::sync {

using EtagMap = std::unordered_map<ItemId, std::string>;

// The service's side of the drive as one pass sees it.
struct RemoteListing {
  ItemTree tree;
  EtagMap etags;            // the current entity tag of every item the listing knows
  std::uint64_t cursor = 0;  // the change-feed position to store when the pass succeeds
  // Items left out of the tree for an id that cannot be used ("", "." or ".."), by name.
  std::vector<SkippedItem> unusable = {};
  // Records whose name cannot be a local name ("", ".", "..", a "/" or "\\"): never put into the
  // tree under that name. See keep_invalid_named.
  std::vector<std::pair<ItemId, std::string>> invalid_named = {};
  // A listing made from the change feed: the ids at which its tree may differ from the baseline
  // it started from (may repeat). Absent for a snapshot.
  std::optional<std::vector<ItemId>> touched = {};
};

// Change pages are asked for this many entries at a time.
inline constexpr std::uint32_t kChangesPageLimit = 500;

// A stored cursor text as a change-feed position: an optional "+" and decimal digits; anything
// else, and any value above 2^64-1, reads as 0.
std::uint64_t read_cursor_text(std::string_view text);

// The tree of the last synced state, one node per row (later rows replace earlier ones).
ItemTree baseline_tree_of(const std::vector<NodeRow>& rows);

// What the store held at pass start.
struct SyncedState {
  std::vector<NodeRow> rows;
  ItemTree tree;  // baseline_tree_of(rows)
  EtagMap etags;  // the stored tag of each row
};
SyncedState synced_state_of(std::vector<NodeRow> rows);

// Every page of the snapshot; the tree leaves out items with invalid names, the etags do not.
boost::asio::awaitable<api::ApiResult<RemoteListing>> fetch_remote_snapshot(api::DriveApi& api);

// Every page of the change feed from `cursor_text` on, in order.
struct ChangeFeed {
  std::vector<api::ChangeDto> changes;
  std::uint64_t next_cursor = 0;  // the last page's
};
boost::asio::awaitable<api::ApiResult<ChangeFeed>> fetch_change_feed(api::DriveApi& api,
                                                                   std::string_view cursor_text);

// The service's side: `feed` applied to a copy of `baseline` and of its stored tags.
// A synced item the service renamed to a name that cannot be a local name keeps its synced
// state on both sides: left out, it would read as deleted there and the local copy would be
// trashed. Its stored tag stays, and its local changes wait, so nothing is sent over the
// service's newer state. Puts such items back into the listing's tree as synced, adds their ids
// to `kept` (whose local changes the caller takes out), and returns every invalid-named record
// as skipped, by synced path or service name.
std::vector<SkippedItem> keep_invalid_named(RemoteListing& listing, const SyncedState& synced,
                                            std::vector<ItemId>& kept);

// Takes the changes of the items `keep_invalid_named` kept, and of everything below them on
// either side, out of this pass: below a folder whose service name has no local form nothing has
// a settled place. Returns the ids taken out, whose rows must stay as they are.
std::unordered_set<ItemId> hold_kept_as_synced(const std::vector<ItemId>& kept,
                                               const ItemTree& local, const ItemTree& remote,
                                               ChangeSet& local_changes,
                                               ChangeSet& remote_changes);

// The change feed from `cursor` on, read again just before the pass deletes anything on the
// service: see ChangedSinceListing. `remote` is the pass's listing, which places the folders the
// feed's items are in. A cursor the service no longer knows counts as everything changed.
boost::asio::awaitable<api::ApiResult<ChangedSinceListing>> read_changed_since(
    api::DriveApi& api, std::uint64_t cursor, const ItemTree& remote);

RemoteListing listing_from_changes(const ItemTree& baseline, EtagMap stored_etags, ChangeFeed feed);

// The change feed from `cursor_text` on, applied to a copy of `baseline`. Fails with an Api error
// (CursorExpired among them) or a Store error.
boost::asio::awaitable<SyncResult<RemoteListing>> fetch_remote_changes(SyncEngine& engine,
                                                                       const ItemTree& baseline,
                                                                       std::string_view cursor_text);
// The same with the stored tags of the baseline's items given, for a caller that has the rows
// already (a pass does: listing them again would double its store time).
boost::asio::awaitable<SyncResult<RemoteListing>> fetch_remote_changes(SyncEngine& engine,
                                                                       const ItemTree& baseline,
                                                                       EtagMap stored_etags,
                                                                       std::string_view cursor_text);

// The name of the conflict copy of `name`: the label and date go before the last "." unless that
// "." is the first character.
std::string conflict_copy_name(std::string_view name, std::string_view device_label,
                               std::string_view date);

// `stem` followed by `tail`, the stem cut short at a character boundary where both together are
// longer than a name may be (255 bytes), so that a name made from a long one can still be given.
std::string fit_name(std::string_view stem, std::string_view tail);

// The UTC date of `now` as YYYY-MM-DD; times before 1970 give 1970-01-01.
std::string utc_date_text(std::chrono::system_clock::time_point now);

// The decisions for the changed items of one pass, ordered by id. `new_id` makes the copy ids of
// conflicts; a copy name that the item's folder already holds in `local_tree` or `remote_tree`
// gets a number after the date.
std::vector<PlanInput> decide_plan_inputs(const ChangeSet& local_changes,
                                          const ChangeSet& remote_changes,
                                          const ItemTree& local_tree, std::string_view device_label,
                                          std::string_view date,
                                          const std::function<std::string()>& new_id,
                                          const ItemTree* remote_tree = nullptr);

// The disk's side of a pass, as the scan and the hashing found it.
struct LocalSide {
  // Entries that could not be hashed are removed and their paths are among the unreadable, as
  // are the places of other file systems.
  ScanResult scan;
  ItemTree tree;
  std::unordered_map<std::string, ItemId> id_by_local_path;
  std::unordered_set<ItemId> provisional_ids;
  std::unordered_map<std::string, FileStatPair> scanned_stats;  // files, by rel_path
  std::vector<SkippedItem> skipped_items;  // places not read, clashing names, files not hashed
  std::uint64_t held_back = 0;             // those items, counted
  // Set when the scan found every item as its row describes it, bar the rows it did not find
  // (deleted here, listed in rows_not_found): the tree is the synced one less those, and every
  // file has its row's size and time.
  bool as_rows = false;
  std::vector<ItemId> rows_not_found;
};

// Both sides' changes against the synced state.
struct PassChanges {
  // The synced tree, where a row without a size takes it from the side that still has its
  // content (see take_sizes_by_hash).
  ItemTree baseline;
  ChangeSet local;   // local deletions below places not read held back
  ChangeSet remote;
  std::uint64_t suppressed_deletions = 0;  // those local deletions
};

// What the decisions of a pass are made from, besides the changes; none of it is changed by them.
struct PassSides {
  std::vector<NodeRow> rows;
  ItemTree baseline;
  ItemTree local;
  ItemTree remote;
  EtagMap stored_etags;
  EtagMap remote_etags;
  ScanResult scan;
  std::unordered_map<std::string, ItemId> id_by_local_path;
  std::unordered_set<ItemId> provisional_ids;
  std::unordered_map<std::string, FileStatPair> scanned_stats;
  bool local_as_rows = false;  // see LocalSide::as_rows
  bool folds_case = false;     // the sync folder's file system takes "a" and "A" for one name
};

// What a pass decided.
struct Decisions {
  ChangeSet local_changes;   // after hold-backs
  ChangeSet remote_changes;  // after hold-backs
  std::uint64_t held_back = 0;             // changes held back or left out here
  std::vector<SkippedItem> skipped_items;  // the items behind held_back that can be named
  // Why the cursor must not advance this pass (changes held back); empty: it may.
  std::vector<std::string> cursor_held_by;
  std::vector<PlanInput> inputs;
  std::vector<NodeRow> row_writes;  // stat refreshes and settled items, written before apply
  EtagMap renewed_etags;  // listed tags that replace stored ones as the uploads' precondition
  std::vector<PlanOp> ops;
  // Folders both sides moved to the same place, as (old path, new path): the rows below them
  // follow the folder's own row of row_writes.
  std::vector<std::pair<std::string, std::string>> settled_folder_moves = {};
};

// Everything one pass decided, ready to be applied.
struct PassPlan {
  std::vector<NodeRow> rows;  // the node rows at pass start
  ItemTree baseline;
  ItemTree local;
  ItemTree remote;
  EtagMap stored_etags;  // handed to the upload as its precondition
  EtagMap remote_etags;
  std::uint64_t cursor = 0;
  // Why the cursor must not advance this pass (changes held back); empty: it may.
  std::vector<std::string> cursor_held_by;

  ScanResult scan;  // entries that could not be hashed are removed; their paths are unreadable
  std::unordered_map<std::string, ItemId> id_by_local_path;
  std::unordered_set<ItemId> provisional_ids;
  std::unordered_map<std::string, FileStatPair> scanned_stats;  // files, by rel_path

  ChangeSet local_changes;   // after suppression and hold-backs
  ChangeSet remote_changes;  // after hold-backs
  std::uint64_t suppressed_deletions = 0;  // local deletions held back
  std::uint64_t held_back = 0;             // other changes held back or left out (skipped)
  std::vector<SkippedItem> skipped_items;  // the items behind held_back that can be named

  std::vector<NodeRow> row_writes;  // stat refreshes and settled items, written before apply
  std::vector<std::pair<std::string, std::string>> settled_folder_moves;  // see Decisions
  std::vector<PlanInput> inputs;
  std::vector<PlanOp> ops;

  // Set when deletions are held for their number (mass_deletion.hpp): the pass fails with this
  // after apply.
  std::optional<SyncError> root_failure;
  // Rows the user chose to forget for held deletions (mass_deletion.hpp), removed after apply.
  std::vector<ItemId> forget_rows;

  // The watcher's marks this pass took; handed back to the dirty set when the pass fails.
  DirtySet::Taken dirty_taken;

  // Set when neither side changed since the last sync (no change from the service, the scan
  // equal to the rows): nothing is decided, and only the rows, the scan and the cursor are
  // filled; the trees, ids and stats stay empty.
  bool unchanged = false;
};

boost::asio::awaitable<SyncResult<PassPlan>> prepare_sync_pass(SyncEngine& engine,
                                                               const std::filesystem::path& sync_root,
                                                               const std::string& device_label,
                                                               const WatchState& watch_state);

boost::asio::awaitable<SyncResult<PassOutcome>> apply_sync_pass(SyncEngine& engine,
                                                                const std::filesystem::path& sync_root,
                                                                const WatchState& watch_state,
                                                                PassPlan& plan);

}  // namespace darsk::sync
