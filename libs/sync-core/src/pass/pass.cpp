// One reconcile pass: prepare_sync_pass decides, apply_sync_pass carries the plan out and stores
// the cursor, run_sync_pass is both in a row.
#include "pass/pass.hpp"

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "apply/apply.hpp"
#include "darsk/rt/spawn_blocking.hpp"
#include "darsk/rt/task_handle.hpp"
#include "pass/mass_deletion.hpp"
#include "pass/pass_internal.hpp"
#include "pass/pass_steps.hpp"

namespace darsk::sync {
namespace {

namespace fs = std::filesystem;

// The sync root is created only while nothing was ever synced into it: with rows on record, a
// missing root is an unmounted disk or a moved folder, and creating it would make every synced
// item look deleted. True when it made the root.
boost::asio::awaitable<SyncResult<bool>> ensure_root(SyncEngine& engine, const fs::path& root,
                                                     bool have_rows) {
  auto body = [fsys = engine.fs, root, have_rows]() -> SyncResult<bool> {
    // The root may be reached through links: it is looked at by its path.
    auto st = fsys->stat(root);
    if (st && st->type == FileStat::Type::Folder) return false;
    if (st) {
      return std::unexpected(SyncError(IoError::other("the sync folder " + root.string() +
                                                      " is not a folder")));
    }
    // Only a root that is not there may be made; one that cannot be looked at is an error.
    if (st.error() != std::errc::no_such_file_or_directory &&
        st.error() != std::errc::not_a_directory) {
      return std::unexpected(SyncError(IoError::from(st.error())));
    }
    if (have_rows) {
      return std::unexpected(SyncError(IoError::other(
          "the sync folder " + root.string() + " is missing; nothing is synced until it is back")));
    }
    if (auto ec = fsys->create_folders(RootedPath{root, {}})) {
      return std::unexpected(SyncError(IoError::from(ec)));
    }
    return true;
  };
  auto done = co_await rt::spawn_blocking(*engine.runtime, std::move(body));
  if (!done) co_return std::unexpected(SyncError::join(std::move(done.error().message)));
  co_return std::move(*done);
}

// Where each item is, and each folder's id by path, as the operations of a pass look them up.
bool is_transfer(const PlanOp& op) {
  return std::holds_alternative<PlanOp::UploadFile>(op.kind) ||
         std::holds_alternative<PlanOp::DownloadFile>(op.kind);
}

// Tells the daemon's listeners how far the pass's transfers have come: once when they start,
// then at most every kPeriod (a pass of thousands of small files would flood their event slots
// otherwise), and once when the last one, or the last part of a large file, is done.
class TransferProgress {
 public:
  static constexpr auto kPeriod = std::chrono::milliseconds(250);

  TransferProgress(const SyncEngine& engine, const std::vector<PlanOp>& ops)
      : report_(engine.on_progress) {
    progress_.total = static_cast<std::uint64_t>(std::ranges::count_if(ops, is_transfer));
    if (report_ && progress_.total > 0) send();
  }

  void after(const PlanOp& op, const SyncSummary& summary) {
    if (!is_transfer(op)) return;
    ++progress_.done;
    progress_.uploaded = summary.uploaded;
    progress_.downloaded = summary.downloaded;
    progress_.rel_path.reset();
    progress_.file_bytes_done = progress_.file_bytes = 0;
    if (progress_.done == progress_.total || due()) send();
  }

  void part_sent(const std::string& rel_path, std::uint64_t sent, std::uint64_t size) {
    progress_.rel_path = rel_path;
    progress_.file_bytes_done = sent;
    progress_.file_bytes = size;
    // The last part is always told: a large file is seen to have reached its end.
    if (sent == size || due()) send();
  }

  bool active() const { return static_cast<bool>(report_); }

 private:
  bool due() const { return std::chrono::steady_clock::now() - last_ >= kPeriod; }
  void send() {
    if (!report_) return;
    last_ = std::chrono::steady_clock::now();
    report_(progress_);
  }

  const std::function<void(const SyncProgress&)>& report_;
  SyncProgress progress_;
  std::chrono::steady_clock::time_point last_{};
};

void build_apply_maps(const PassPlan& plan, ApplyContext& context) {
  for (const NodeRow& row : plan.rows) {
    context.path_by_id.insert_or_assign(ItemId(row.remote_id), row.rel_path);
    if (row.kind == NodeKind::folder) {
      context.folder_id_by_path.insert_or_assign(row.rel_path, ItemId(row.remote_id));
    }
  }
  // Items already at a new place on disk are found there: a folder the user moved is where new
  // service files below it must go, and where a local upload below it finds its parent.
  for (const auto& [path, id] : plan.id_by_local_path) {
    if (plan.provisional_ids.contains(id)) continue;
    auto known = context.path_by_id.find(id);
    if (known != context.path_by_id.end() && known->second == path) continue;
    const bool folder = plan.local.at(id).is_folder;
    if (known != context.path_by_id.end() && folder) {
      auto stale = context.folder_id_by_path.find(known->second);
      if (stale != context.folder_id_by_path.end() && stale->second == id) {
        context.folder_id_by_path.erase(stale);
      }
    }
    context.path_by_id.insert_or_assign(id, path);
    if (folder) context.folder_id_by_path.insert_or_assign(path, id);
  }
}

// Whether the operation's handler looks anything up in the apply maps. A deletion only drops its
// items' entries, so a plan of deletions alone (a folder deleted on one side) has no use for
// maps of every row.
bool reads_apply_maps(const PlanOp& op) {
  return !std::holds_alternative<PlanOp::DeleteLocal>(op.kind) &&
         !std::holds_alternative<PlanOp::DeleteRemote>(op.kind);
}

struct PassHead {
  std::vector<NodeRow> rows;
  bool root_created = false;
  std::optional<ChangeFeed> feed;  // absent: no usable cursor, the snapshot is read instead
  // Made from the rows and the feed while the scan still runs, when the feed lists changes;
  // then rows and feed are spent.
  std::optional<SyncedState> synced;
  std::optional<RemoteListing> listing;
};

using RowsResult = std::shared_ptr<std::optional<StoreResult<std::vector<NodeRow>>>>;

boost::asio::awaitable<void> rows_into(const Store& store, RowsResult result) {
  *result = co_await store.list_nodes(kWorkspaceId);
}

// The rows, the root made sure of, the stored cursor and the change feed from it.
boost::asio::awaitable<SyncResult<PassHead>> read_rows_and_changes(SyncEngine& engine,
                                                                   const fs::path& sync_root) {
  // The feed needs the stored cursor alone: it is read from the service while the rows are
  // listed, which on a large drive takes as long as a feed that names a large folder's items.
  // Failures are reported in the order of the steps: rows, root, workspace, feed.
  auto workspace = co_await engine.store.get_workspace(kWorkspaceId);
  auto rows = std::make_shared<std::optional<StoreResult<std::vector<NodeRow>>>>();
  rt::TaskHandle rows_task =
      rt::spawn_task(co_await boost::asio::this_coro::executor, rows_into(engine.store, rows));
  std::optional<api::ApiResult<ChangeFeed>> feed;
  if (workspace && *workspace && (*workspace)->cursor) {
    feed = co_await fetch_change_feed(*engine.api, *(*workspace)->cursor);
  }
  co_await rows_task.wait();

  PassHead head;
  if (!*rows) co_return std::unexpected(SyncError::join("the rows' listing ended without a result"));
  if (!**rows) co_return std::unexpected(SyncError(std::move((**rows).error())));
  head.rows = std::move(***rows);

  auto root = co_await ensure_root(engine, sync_root, !head.rows.empty());
  if (!root) co_return std::unexpected(std::move(root.error()));
  head.root_created = *root;

  if (!workspace) co_return std::unexpected(SyncError(std::move(workspace.error())));
  if (!feed) co_return head;
  if (*feed) {
    head.feed = std::move(**feed);
  } else if (feed->error().kind != api::ApiErrorKind::CursorExpired) {
    co_return std::unexpected(SyncError(std::move(feed->error())));
  }
  co_return head;
}

// The pass's decisions on the synced state and the scan: the service's side (`listing` when it
// was made already, else from `feed`, else the snapshot when there is none), the local side, both
// diffs and the plan.
boost::asio::awaitable<SyncResult<PassPlan>> decide_changes(SyncEngine& engine,
                                                            const fs::path& sync_root,
                                                            const std::string& device_label,
                                                            SyncedState synced,
                                                            ScanResult scan,
                                                            std::optional<ChangeFeed> feed,
                                                            std::optional<RemoteListing> listing,
                                                            DirtySet::Taken dirty) {
  // `listing`, when given, is the feed's, made already.
  if (!listing && feed) {
    listing = listing_from_changes(synced.tree, synced.etags, std::move(*feed));
  } else if (!listing) {
    auto snapshot = co_await fetch_remote_snapshot(*engine.api);
    if (!snapshot) co_return std::unexpected(SyncError(std::move(snapshot.error())));
    listing = std::move(*snapshot);
  }

  std::vector<ItemId> kept_as_synced;
  std::vector<SkippedItem> invalid_named = keep_invalid_named(*listing, synced, kept_as_synced);

  auto local = co_await detail::read_local_side(engine, sync_root, std::move(dirty), synced,
                                                listing->tree, std::move(scan));
  if (!local) co_return std::unexpected(std::move(local.error()));
  PassChanges changes =
      detail::diff_sides(std::move(synced.tree), synced.rows, *local, listing->tree,
                         listing->touched ? &*listing->touched : nullptr);
  const std::unordered_set<ItemId> waiting = hold_kept_as_synced(
      kept_as_synced, local->tree, listing->tree, changes.local, changes.remote);

  // Deletions held for their number: every change of both sides waits, as below a place the
  // scan could not read, unless the user chose to carry them out.
  std::optional<SyncError> root_failure;
  std::vector<ItemId> forget_rows;
  if (auto held = detail::mass_deletion(synced.rows.size(), changes.local, changes.remote,
                                        sync_root);
      held && engine.held_deletion_choice != HeldDeletionChoice::Delete) {
    local->scan.unreadable.emplace_back();
    // New local items too: no place's hold-back reaches them, and a folder that lost its items
    // must not send what was saved into it since.
    std::erase_if(changes.local,
                  [&](const auto& entry) { return !changes.baseline.contains(entry.first); });
    if (engine.held_deletion_choice == HeldDeletionChoice::Keep) {
      forget_rows = std::move(held->ids);
    } else {
      root_failure = SyncError::withheld(ErrorCause::DeletionsHeld, std::move(held->text));
    }
  }

  PassSides sides{std::move(synced.rows),         std::move(changes.baseline),
                  std::move(local->tree),         std::move(listing->tree),
                  std::move(synced.etags),        std::move(listing->etags),
                  std::move(local->scan),         std::move(local->id_by_local_path),
                  std::move(local->provisional_ids), std::move(local->scanned_stats),
                  local->as_rows,                 engine.traits().folds_case};
  const std::string date = utc_date_text(std::chrono::system_clock::now());
  auto decided = detail::decide_pass(sides, std::move(changes.local), std::move(changes.remote),
                                     device_label, date, sync_root.native().size());
  if (!decided) co_return std::unexpected(std::move(decided.error()));

  // What each step left out, in the order the steps ran. No later listing makes an unusable id
  // usable, so those do not hold the cursor.
  std::vector<SkippedItem> skipped = std::move(listing->unusable);
  // Read again from the same cursor: a synced item stays held and named until its name changes.
  // A new item is only named; its rename to a usable name comes as a change of its own.
  if (!kept_as_synced.empty()) {
    decided->cursor_held_by.emplace_back("service items whose names cannot be local names");
  }
  std::ranges::move(invalid_named, std::back_inserter(skipped));
  // Their rows stay as synced, stats included, so that a local edit held back is found again.
  std::erase_if(decided->row_writes,
                [&](const NodeRow& row) { return waiting.contains(ItemId(row.remote_id)); });
  const std::uint64_t held_back = skipped.size() + local->held_back + decided->held_back;
  std::ranges::move(local->skipped_items, std::back_inserter(skipped));
  std::ranges::move(decided->skipped_items, std::back_inserter(skipped));

  PassPlan plan;
  plan.rows = std::move(sides.rows);
  plan.baseline = std::move(sides.baseline);
  plan.local = std::move(sides.local);
  plan.remote = std::move(sides.remote);
  plan.stored_etags = std::move(sides.stored_etags);
  for (auto& [id, tag] : decided->renewed_etags) {
    plan.stored_etags.insert_or_assign(id, std::move(tag));
  }
  plan.remote_etags = std::move(sides.remote_etags);
  plan.cursor = listing->cursor;
  plan.cursor_held_by = std::move(decided->cursor_held_by);
  plan.scan = std::move(sides.scan);
  plan.id_by_local_path = std::move(sides.id_by_local_path);
  plan.provisional_ids = std::move(sides.provisional_ids);
  plan.scanned_stats = std::move(sides.scanned_stats);
  plan.local_changes = std::move(decided->local_changes);
  plan.remote_changes = std::move(decided->remote_changes);
  plan.suppressed_deletions = changes.suppressed_deletions;
  plan.held_back = held_back;
  plan.skipped_items = std::move(skipped);
  plan.row_writes = std::move(decided->row_writes);
  plan.settled_folder_moves = std::move(decided->settled_folder_moves);
  plan.inputs = std::move(decided->inputs);
  plan.ops = std::move(decided->ops);
  plan.root_failure = std::move(root_failure);
  plan.forget_rows = std::move(forget_rows);
  co_return plan;
}

// A failed pass hands the watcher's marks back: an edit that left size and time as they were is
// found only through its mark, and the next pass must hash that file again.
void give_back(const WatchState& watch_state, const DirtySet::Taken& taken) {
  if (!watch_state.dirty) return;
  for (const std::string& path : taken.paths) watch_state.dirty->insert(path);
  if (taken.all_dirty) watch_state.dirty->mark_all();
}

// Carries the plan out, then drops the rows of nodes the service deleted and stores the cursor.
boost::asio::awaitable<SyncResult<PassOutcome>> apply_plan(SyncEngine& engine,
                                                           const fs::path& sync_root,
                                                           const WatchState& watch_state,
                                                           PassPlan& plan) {
  // Deletions held for the user's word hold the whole pass: nothing is written to the rows, the
  // disk or the service, so the answer is given on the state the user was shown, and a row never
  // takes a newer tag for content this side does not have.
  if (plan.root_failure) co_return std::unexpected(std::move(*plan.root_failure));
  if (auto written = co_await engine.store.upsert_nodes(std::move(plan.row_writes)); !written) {
    co_return std::unexpected(SyncError(std::move(written.error())));
  }
  plan.row_writes.clear();
  for (const auto& [from, to] : plan.settled_folder_moves) {
    if (auto moved = co_await engine.store.move_nodes_below(kWorkspaceId, from, to); !moved) {
      co_return std::unexpected(SyncError(std::move(moved.error())));
    }
  }

  // The tag maps hold an entry per node and the plan reads them no more: they are moved, not
  // copied.
  ApplyContext context{engine,      sync_root,
                       plan.baseline, plan.local,
                       plan.remote, std::move(plan.stored_etags),
                       std::move(plan.remote_etags), {},
                       {},          {},
                       watch_state, {},
                       false};
  // The maps below serve the operations alone; most passes have none.
  if (!plan.ops.empty()) {
    if (std::ranges::any_of(plan.ops, reads_apply_maps)) build_apply_maps(plan, context);
    // What the scan saw of each file: a download or deletion acts only on a file still so. The
    // plan has no use for it after this, and a copy would cost one string per file.
    context.scanned_stats = std::move(plan.scanned_stats);
  }
  context.seen_cursor = plan.cursor;

  TransferProgress progress(engine, plan.ops);
  if (progress.active()) {
    context.on_part_sent = [&progress](const std::string& rel_path, std::uint64_t sent,
                                       std::uint64_t size) {
      progress.part_sent(rel_path, sent, size);
    };
    context.on_op_done = [&progress, &context](const PlanOp& op) {
      progress.after(op, context.summary);
    };
  }
  auto applied = co_await apply_ops(context, plan.ops, [&plan](const ItemId& id) {
    return plan.remote_changes.contains(id);
  });
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  // A deletion or move the service refused for a newer state of the item (or of what lies below
  // a folder) is decided again on that state: the item is listed again.
  if (!context.refused_as_stale.empty()) applied->hold_cursor = true;
  context.summary.skipped += plan.suppressed_deletions + plan.held_back;

  for (const PlanInput& input : plan.inputs) {
    if (!std::holds_alternative<PlanInput::DeletedOnBoth>(input.kind)) continue;
    if (auto removed = co_await engine.store.remove_node(kWorkspaceId, input.id().str()); !removed) {
      co_return std::unexpected(SyncError(std::move(removed.error())));
    }
  }

  if (applied->stale_listing) {
    // The service denied an item its listing shows: that listing missed a change (a deletion
    // the feed never told of, say). Without a cursor the next pass reads the whole drive.
    if (auto cleared = co_await engine.store.set_cursor(kWorkspaceId, std::nullopt); !cleared) {
      co_return std::unexpected(SyncError(std::move(cleared.error())));
    }
  } else if (plan.cursor_held_by.empty() && !applied->hold_cursor) {
    // Past this cursor the listing will not tell of these deletions again, so no row of a node
    // the service deleted may outlive it. Such a row is left where the local side kept the item
    // (an edit, a move, a re-creation the service refused): every later pass would then send
    // that item's changes to a node that is gone and be refused for ever. Without the row, the
    // next pass finds the local item new and creates it again. One transaction for them all: a
    // folder's deletion on the service names every item below it.
    std::vector<std::string> gone;
    for (const auto& [id, change] : plan.remote_changes) {
      if (!change.removed || plan.provisional_ids.contains(id)) continue;
      gone.push_back(id.str());
    }
    if (auto removed = co_await engine.store.remove_nodes(kWorkspaceId, std::move(gone)); !removed) {
      co_return std::unexpected(SyncError(std::move(removed.error())));
    }
    const std::string text = std::to_string(plan.cursor);
    if (auto stored = co_await engine.store.set_cursor(kWorkspaceId, std::string_view(text)); !stored) {
      co_return std::unexpected(SyncError(std::move(stored.error())));
    }
  }
  if (!plan.forget_rows.empty()) {
    // The user kept the items whose deletion was held: without their rows each side's copy is
    // new to the next pass, which sends it to the other side again.
    std::vector<std::string> ids;
    ids.reserve(plan.forget_rows.size());
    for (const ItemId& id : plan.forget_rows) ids.push_back(id.str());
    if (auto removed = co_await engine.store.remove_nodes(kWorkspaceId, std::move(ids)); !removed) {
      co_return std::unexpected(SyncError(std::move(removed.error())));
    }
    // The change feed names no change of theirs: the snapshot lists what the service has.
    if (auto cleared = co_await engine.store.set_cursor(kWorkspaceId, std::nullopt); !cleared) {
      co_return std::unexpected(SyncError(std::move(cleared.error())));
    }
    context.another_pass = true;
  }
  std::vector<SkippedItem> skipped = std::move(plan.skipped_items);
  std::ranges::move(context.skipped_items, std::back_inserter(skipped));
  co_return PassOutcome{context.summary, context.another_pass, std::move(skipped)};
}

}  // namespace

boost::asio::awaitable<SyncResult<PassPlan>> prepare_sync_pass(SyncEngine& engine,
                                                               const fs::path& sync_root,
                                                               const std::string& device_label,
                                                               const WatchState& watch_state) {
  // The scan needs nothing that the store or the service tells, so it runs beside them: on a
  // large drive the pass's time is mostly the two.
  auto scan = detail::start_scan(*engine.runtime, co_await boost::asio::this_coro::executor,
                                 sync_root);
  auto head = co_await read_rows_and_changes(engine, sync_root);
  // A feed that lists changes makes the decisions certain: what they need of the rows and the
  // feed alone is made while the scan still runs.
  if (head && head->feed && !head->feed->changes.empty()) {
    head->synced = synced_state_of(std::move(head->rows));
    head->listing =
        listing_from_changes(head->synced->tree, head->synced->etags, std::move(*head->feed));
    head->feed.reset();
  }
  auto scanned = co_await detail::finish_scan(std::move(scan));
  if (!head) co_return std::unexpected(std::move(head.error()));
  if (head->root_created) {
    // The scan may have run before the root existed.
    scanned = co_await detail::finish_scan(
        detail::start_scan(*engine.runtime, co_await boost::asio::this_coro::executor, sync_root));
  }
  if (!scanned) co_return std::unexpected(std::move(scanned.error()));
  DirtySet::Taken dirty;
  if (watch_state.dirty) dirty = watch_state.dirty->take();

  // Nothing new on either side: the decisions would find every tree equal to the last synced
  // state, so they are not computed.
  if (head->feed && head->feed->changes.empty() && dirty.paths.empty() && !dirty.all_dirty &&
      detail::unchanged_since_rows(head->rows, *scanned)) {
    PassPlan plan;
    plan.rows = std::move(head->rows);
    plan.scan = std::move(*scanned);
    plan.cursor = head->feed->next_cursor;
    plan.unchanged = true;
    co_return plan;
  }

  SyncedState synced =
      head->synced ? std::move(*head->synced) : synced_state_of(std::move(head->rows));
  auto decided = co_await decide_changes(engine, sync_root, device_label, std::move(synced),
                                         std::move(*scanned), std::move(head->feed),
                                         std::move(head->listing), dirty);
  if (!decided) {
    give_back(watch_state, dirty);
    co_return std::unexpected(std::move(decided.error()));
  }
  decided->dirty_taken = std::move(dirty);
  co_return decided;
}

boost::asio::awaitable<SyncResult<PassOutcome>> apply_sync_pass(SyncEngine& engine,
                                                                const fs::path& sync_root,
                                                                const WatchState& watch_state,
                                                                PassPlan& plan) {
  auto applied = co_await apply_plan(engine, sync_root, watch_state, plan);
  if (!applied) give_back(watch_state, plan.dirty_taken);
  co_return applied;
}

boost::asio::awaitable<SyncResult<PassOutcome>> run_sync_pass(SyncEngine& engine,
                                                              const fs::path& sync_root,
                                                              const std::string& device_label,
                                                              const WatchState& watch_state) {
  auto plan = co_await prepare_sync_pass(engine, sync_root, device_label, watch_state);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  co_return co_await apply_sync_pass(engine, sync_root, watch_state, *plan);
}

}  // namespace darsk::sync
