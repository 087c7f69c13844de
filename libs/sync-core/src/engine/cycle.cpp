// The sync cycle. It never retries: the daemon's next trigger is the retry, and whatever a failed
// cycle already did stays in place for the next one to continue from.
#include "engine/cycle.hpp"
#include "engine/folder_check.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "darsk/rt/spawn_blocking.hpp"
#include "darsk/rt/utf8.hpp"
#include "darsk/sync/disk/file_system.hpp"

namespace darsk::sync {
namespace {

const std::string kDrive(kWorkspaceId);

// The most skipped items a cycle names in Activities of their own.
constexpr std::size_t kMaxNamedSkips = 32;

SyncError store_error(StoreError error) { return SyncError(std::move(error)); }

// Records the workspace row. A row that names another local folder describes what was synced
// there: its state goes first, so that this cycle is a first sync of the new folder, where the
// absence of the old folder's items means nothing.
boost::asio::awaitable<SyncResult<void>> record_workspace(SyncEngine& engine,
                                                         const std::filesystem::path& sync_root) {
  const std::string root_text = rt::utf8_lossy(sync_root.native());
  auto row = co_await engine.store.get_workspace(kWorkspaceId);
  if (!row) co_return std::unexpected(store_error(std::move(row.error())));
  if (*row && (*row)->local_root != root_text) {
    if (auto reset = co_await engine.store.reset_workspace_state(kWorkspaceId); !reset) {
      co_return std::unexpected(store_error(std::move(reset.error())));
    }
  }
  auto upserted = co_await engine.store.upsert_workspace(kWorkspaceId, kWorkspaceName, root_text);
  if (!upserted) co_return std::unexpected(store_error(std::move(upserted.error())));
  co_return SyncResult<void>();
}

// Finds out once per sync folder what its file system does with letter case and change times.
// A probe that fails (a folder closed to writing) leaves the defaults and is tried again next
// cycle; the writes of the pass then fail with their own errors.
boost::asio::awaitable<void> learn_folder_traits(SyncEngine& engine,
                                                 const std::filesystem::path& sync_root) {
  if (engine.folder_traits && engine.folder_traits->root == sync_root) co_return;
  engine.folder_traits.reset();
  std::shared_ptr<FileSystem> fs = engine.fs ? engine.fs : std::make_shared<PosixFileSystem>();
  auto body = [fs, sync_root] { return probe_folder_traits(*fs, sync_root); };
  auto probed = co_await rt::spawn_blocking(*engine.runtime, std::move(body));
  if (probed && *probed) engine.folder_traits = std::move(**probed);
}

// What a successful cycle reports: the sum of its passes' counters, and the items they skipped.
struct CycleReport {
  SyncSummary totals;
  std::vector<SkippedItem> skipped_items;
};

// Steps 2 to 5 of a cycle: everything between the Syncing status and the report.
boost::asio::awaitable<SyncResult<CycleReport>> sync_once(SyncEngine& engine,
                                                         const std::filesystem::path& sync_root,
                                                         const std::string& device_label,
                                                         const WatchState& watch_state,
                                                         const CycleSteps& steps) {
  if (auto recorded = co_await record_workspace(engine, sync_root); !recorded) {
    co_return std::unexpected(std::move(recorded.error()));
  }
  if (auto claimed = co_await claim_sync_folder(engine, sync_root); !claimed) {
    co_return std::unexpected(std::move(claimed.error()));
  }
  co_await learn_folder_traits(engine, sync_root);
  // Each cycle is a new chance for an item that failed for itself (engine.retries).
  engine.cycle += 1;
  auto replayed = co_await steps.replay(engine, sync_root);
  if (!replayed) co_return std::unexpected(std::move(replayed.error()));
  CycleReport report;
  report.totals.skipped += replayed->size();
  report.skipped_items = std::move(*replayed);
  for (int pass = 1; pass <= kMaxPassesPerCycle; ++pass) {
    SyncResult<PassOutcome> outcome = co_await steps.pass(engine, sync_root, device_label, watch_state);
    // The totals of earlier passes go unreported with the error.
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    report.totals += outcome->summary;
    // A later pass of the cycle usually skips the same items again: each is named once.
    for (SkippedItem& item : outcome->skipped_items) {
      if (std::ranges::find(report.skipped_items, item) == report.skipped_items.end()) {
        report.skipped_items.push_back(std::move(item));
      }
    }
    if (!outcome->another_pass) break;
  }
  co_return report;
}

void report_success(StatusCell& status, const EventSender& events, const CycleReport& report) {
  const SyncSummary& totals = report.totals;
  // Named one by one up to a bound: a flood of them would push the status changes out of the
  // listeners' event slots.
  const std::size_t named = std::min(report.skipped_items.size(), kMaxNamedSkips);
  for (std::size_t i = 0; i < named; ++i) {
    const SkippedItem& item = report.skipped_items[i];
    events.send(DaemonEvent::Activity{kDrive, ActivityKind::Synced, item.rel_path,
                                      "skipped: " + item.reason});
  }
  if (report.skipped_items.size() > named) {
    events.send(DaemonEvent::Activity{
        kDrive, ActivityKind::Synced, std::nullopt,
        fmt::format("skipped: {} more items", report.skipped_items.size() - named)});
  }
  // The counters travel in WorkspaceSynced alone: the window words them in its own language.
  events.send(DaemonEvent::WorkspaceSynced{kDrive, totals});
  set_status(status, events, SyncStatus::idle());
}

void report_failure(const SyncEngine& engine, StatusCell& status, const EventSender& events,
                    const SyncError& error) {
  if (const auto* withheld = std::get_if<SyncError::Withheld>(&error.value)) {
    events.send(DaemonEvent::Error{kDrive, withheld->text, withheld->cause});
    set_status(status, events, SyncStatus::idle());
    return;
  }
  if (const auto* api_error = std::get_if<api::ApiError>(&error.value)) {
    // The service's own message, without the kind's prefix; the status stays until the next cycle.
    if (api_error->kind == api::ApiErrorKind::Transient) {
      std::optional<std::chrono::system_clock::time_point> retry_at;
      if (engine.retry_interval > std::chrono::nanoseconds::zero()) {
        retry_at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
            std::chrono::system_clock::now() + engine.retry_interval);
      }
      set_status(status, events, SyncStatus::offline(api_error->detail, retry_at));
      events.send(DaemonEvent::Error{kDrive, api_error->detail});
      return;
    }
    if (api_error->kind == api::ApiErrorKind::Authentication) {
      set_status(status, events, SyncStatus::auth_required());
      events.send(DaemonEvent::Error{kDrive, api_error->detail});
      return;
    }
  }
  events.send(DaemonEvent::Error{kDrive, error.message()});
  set_status(status, events, SyncStatus::idle());
}

std::string fault_text(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "the sync engine failed unexpectedly";
  }
}

}  // namespace

boost::asio::awaitable<void> run_sync_cycle(SyncEngine& engine,
                                            const std::filesystem::path& sync_root,
                                            const std::string& device_label,
                                            const WatchState& watch_state, StatusCell& status,
                                            const EventSender& events) {
  const CycleSteps steps;
  co_await run_sync_cycle(engine, sync_root, device_label, watch_state, status, events, steps);
}

boost::asio::awaitable<void> run_sync_cycle(SyncEngine& engine,
                                            const std::filesystem::path& sync_root,
                                            const std::string& device_label,
                                            const WatchState& watch_state, StatusCell& status,
                                            const EventSender& events, const CycleSteps& steps) {
  set_status(status, events, SyncStatus::syncing(kDrive));

  std::optional<SyncResult<CycleReport>> result;
  std::exception_ptr fault;
  try {
    result.emplace(co_await sync_once(engine, sync_root, device_label, watch_state, steps));
  } catch (...) {
    fault = std::current_exception();
  }
  if (fault) {
    // A fault ends the daemon task; without this the status would claim Syncing for good.
    std::string text = fault_text(fault);
    set_status(status, events, SyncStatus::error(text));
    events.send(DaemonEvent::Error{kDrive, std::move(text)});
    std::rethrow_exception(fault);
  }

  // An answer to held deletions is for the cycle that follows it, not for later ones.
  engine.held_deletion_choice.reset();
  if (*result) {
    report_success(status, events, **result);
  } else {
    report_failure(engine, status, events, result->error());
  }
}

}  // namespace darsk::sync
