// One reconcile pass: prepare_sync_pass decides, apply_sync_pass carries the plan out and stores
// the cursor, run_sync_pass is both in a row.
#include "darsk/sync/engine/pass.hpp"

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "darsk/rt/spawn_blocking.hpp"
#include "darsk/sync/engine/apply.hpp"
#include "darsk/sync/engine/pass_steps.hpp"
#include "pass_internal.hpp"

namespace darsk::sync {
namespace {

namespace fs = std::filesystem;

// The sync root is created only while nothing was ever synced into it: with rows on record, a
// missing root is an unmounted disk or a moved folder, and creating it would make every synced
// item look deleted.
boost::asio::awaitable<SyncResult<void>> ensure_root(SyncEngine& engine, const fs::path& root,
                                                     bool have_rows) {
  auto body = [root, have_rows]() -> SyncResult<void> {
    std::error_code ec;
    if (fs::is_directory(root, ec)) return {};
    if (fs::exists(root, ec)) {
      return std::unexpected(SyncError(IoError::other("the sync folder " + root.string() +
                                                      " is not a folder")));
    }
    if (have_rows) {
      return std::unexpected(SyncError(IoError::other(
          "the sync folder " + root.string() + " is missing; nothing is synced until it is back")));
    }
    fs::create_directories(root, ec);
    if (ec) return std::unexpected(SyncError(IoError::from(ec)));
    return {};
  };
  auto done = co_await rt::spawn_blocking(*engine.runtime, std::move(body));
  if (!done) co_return std::unexpected(SyncError::join(std::move(done.error().message)));
  co_return std::move(*done);
}

}  // namespace

boost::asio::awaitable<SyncResult<PassPlan>> prepare_sync_pass(SyncEngine& engine,
                                                               const fs::path& sync_root,
                                                               const std::string& device_label,
                                                               const WatchState& watch_state) {
  PassPlan plan;
  // 1. Baseline.
  auto rows = co_await engine.store.list_nodes(kWorkspaceId);
  if (!rows) co_return std::unexpected(SyncError(std::move(rows.error())));
  plan.rows = std::move(*rows);
  plan.baseline = baseline_tree_of(plan.rows);
  for (const NodeRow& row : plan.rows) plan.stored_etags.insert_or_assign(ItemId(row.remote_id), row.etag);

  if (auto root = co_await ensure_root(engine, sync_root, !plan.rows.empty()); !root) {
    co_return std::unexpected(std::move(root.error()));
  }

  // 2. Cursor.
  auto workspace = co_await engine.store.get_workspace(kWorkspaceId);
  if (!workspace) co_return std::unexpected(SyncError(std::move(workspace.error())));
  std::optional<std::string> cursor;
  if (*workspace) cursor = (*workspace)->cursor;

  // 3. Remote listing.
  std::optional<RemoteListing> listing;
  if (cursor) {
    auto changes =
        co_await fetch_remote_changes(engine, plan.baseline, plan.stored_etags, *cursor);
    if (changes) {
      listing = std::move(*changes);
    } else {
      const auto* api_error = std::get_if<api::ApiError>(&changes.error().value);
      if (api_error == nullptr || api_error->kind != api::ApiErrorKind::CursorExpired) {
        co_return std::unexpected(std::move(changes.error()));
      }
    }
  }
  if (!listing) {
    auto snapshot = co_await fetch_remote_snapshot(*engine.api);
    if (!snapshot) co_return std::unexpected(SyncError(std::move(snapshot.error())));
    listing = std::move(*snapshot);
  }
  plan.remote = std::move(listing->tree);
  plan.remote_etags = std::move(listing->etags);
  plan.cursor = listing->cursor;

  // 4. Local side.
  if (auto local = co_await detail::build_local_side(engine, sync_root, watch_state, plan); !local) {
    co_return std::unexpected(std::move(local.error()));
  }

  // 5. Decisions and plan.
  const std::string date = utc_date_text(std::chrono::system_clock::now());
  if (auto decided = detail::decide_pass(plan, device_label, date); !decided) {
    co_return std::unexpected(std::move(decided.error()));
  }
  co_return plan;
}

boost::asio::awaitable<SyncResult<PassOutcome>> apply_sync_pass(SyncEngine& engine,
                                                                const fs::path& sync_root,
                                                                const WatchState& watch_state,
                                                                PassPlan& plan) {
  if (auto written = co_await engine.store.upsert_nodes(std::move(plan.row_writes)); !written) {
    co_return std::unexpected(SyncError(std::move(written.error())));
  }
  plan.row_writes.clear();

  ApplyContext context{engine, sync_root, plan.baseline, plan.local, plan.remote,
                       plan.stored_etags, plan.remote_etags, {}, {}, {}, watch_state, {}, false};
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
  // What the scan saw of each file: a download or deletion acts only on a file still so.
  context.scanned_stats = plan.scanned_stats;

  bool digest_mismatch = false;
  for (const PlanOp& op : plan.ops) {
    const std::uint64_t skipped_before = context.summary.skipped;
    auto applied = co_await apply_op(context, op);
    if (!applied) co_return std::unexpected(std::move(applied.error()));
    // A download refused for its digest is seen again only if the cursor stays.
    if (std::holds_alternative<PlanOp::DownloadFile>(op.kind) &&
        context.summary.skipped != skipped_before) {
      digest_mismatch = true;
    }
  }
  context.summary.skipped += plan.suppressed_deletions + plan.held_back;

  for (const PlanInput& input : plan.inputs) {
    if (!std::holds_alternative<PlanInput::DeletedOnBoth>(input.kind)) continue;
    if (auto removed = co_await engine.store.remove_node(kWorkspaceId, input.id().str()); !removed) {
      co_return std::unexpected(SyncError(std::move(removed.error())));
    }
  }

  if (plan.root_failure) co_return std::unexpected(SyncError(IoError::other(*plan.root_failure)));
  if (plan.cursor_held_by.empty() && !digest_mismatch) {
    // Past this cursor the listing will not tell of these deletions again, so no row of a node
    // the service deleted may outlive it. Such a row is left where the local side kept the item
    // (an edit, a move, a re-creation the service refused): every later pass would then send
    // that item's changes to a node that is gone and be refused for ever. Without the row, the
    // next pass finds the local item new and creates it again.
    for (const auto& [id, change] : plan.remote_changes) {
      if (!change.removed || plan.provisional_ids.contains(id)) continue;
      if (auto removed = co_await engine.store.remove_node(kWorkspaceId, id.str()); !removed) {
        co_return std::unexpected(SyncError(std::move(removed.error())));
      }
    }
    const std::string text = std::to_string(plan.cursor);
    if (auto stored = co_await engine.store.set_cursor(kWorkspaceId, std::string_view(text)); !stored) {
      co_return std::unexpected(SyncError(std::move(stored.error())));
    }
  }
  co_return PassOutcome{context.summary, context.another_pass};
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
