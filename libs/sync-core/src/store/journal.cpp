// The crash-recovery journal of uploads.
//
// Invariants:
// - At most one entry per (workspace, kind, item key) is open (pending or in flight):
//   journal_op_begin is the only writer of new entries, it reuses an open one, and it holds the
//   connection mutex from its lookup to its insert.
// - An entry's payload and created_at are written once, at creation.
// - journal_op_finalize stores the uploaded item's row, drops its provisional id and deletes the
//   entry in one transaction: after a crash either all three happened or none did, so the entry is
//   found again and the upload is finished from its recorded result.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "darsk/rt/text.hpp"
#include "darsk/rt/uuid.hpp"
#include "darsk/sync/store/store.hpp"
#include "store/connection.hpp"
#include "store/node_rows.hpp"
#include "store/sqlite.hpp"

namespace darsk::sync {
namespace {

// Takes the earliest-created open entry for the key, so the pick is fixed even if more than one
// matched.
constexpr std::string_view kFindOpenOp =
    "SELECT id FROM ops "
    "WHERE workspace_id = ?1 AND kind = ?2 AND item_key = ?3 "
    "AND state IN ('pending', 'in_flight') "
    "ORDER BY created_at ASC LIMIT 1";

// New entries start pending with no attempts; created_at comes from creation_moment.
constexpr std::string_view kInsertOp =
    "INSERT INTO ops (workspace_id, id, kind, item_key, payload, state, attempts, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, 'pending', 0, ?6)";

// Counts one attempt per mark whatever the entry's state, so a re-marked in-flight entry counts
// again.
constexpr std::string_view kMarkInFlight =
    "UPDATE ops SET state = 'in_flight', attempts = attempts + 1 "
    "WHERE workspace_id = ?1 AND id = ?2";

// The result is ?1, ahead of workspace and id, which is why the call binds it first.
constexpr std::string_view kRecordResult =
    "UPDATE ops SET result = ?1 WHERE workspace_id = ?2 AND id = ?3";

constexpr std::string_view kDeleteOp = "DELETE FROM ops WHERE workspace_id = ?1 AND id = ?2";

// Insertion order by rowid; done entries are left out.
constexpr std::string_view kPendingOps =
    "SELECT workspace_id, id, kind, item_key, payload, state, attempts, created_at, result "
    "FROM ops WHERE workspace_id = ?1 AND state IN ('pending', 'in_flight') "
    "ORDER BY rowid ASC";

// Removes the local_pending row of one path; journal_op_finalize uses it in its transaction.
constexpr std::string_view kDeletePending =
    "DELETE FROM local_pending WHERE workspace_id = ?1 AND rel_path = ?2";

// UTC with nanoseconds in a fixed width, so that byte order is time order. The value never goes
// back within one process, even when the wall clock does.
std::string creation_moment() {
  // Shared by every call in the process: each returned value is above the last one handed out.
  static std::atomic<std::int64_t> last_ns{0};
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  std::int64_t previous = last_ns.load();
  std::int64_t next = 0;
  // A failed compare_exchange_weak reloads `previous`, so the max is taken again against another
  // caller's value. For example, if the clock gives the same nanosecond twice, the second call
  // gets that value plus 1; a clock that went back gives previous+1.
  do {
    next = std::max(now, previous + 1);
  } while (!last_ns.compare_exchange_weak(previous, next));

  const std::chrono::sys_time<std::chrono::nanoseconds> t{std::chrono::nanoseconds(next)};
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  // floor keeps the remainder in 0..999999999 even before 1970, and it is printed as nine digits.
  const auto ns = (t - seconds).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(seconds);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ns);
}

// Any state text other than the three known ones fails the read and names the value, so
// journal_pending_ops fails as a whole.
StoreResult<OpState> op_state_from_text(const std::string& text) {
  if (text == "pending") return OpState::pending;
  if (text == "in_flight") return OpState::in_flight;
  if (text == "done") return OpState::done;
  return std::unexpected(StoreError::invalid_kind("ops.state=" + rt::debug_quoted(text)));
}

// Reads columns in kPendingOps's order; the && chain stops at the first failed read, whose error
// is left in `error`. The result column may be NULL and reads as absent.
StoreResult<OpRow> map_op_row(const sqlite::Statement& stmt) {
  OpRow row;
  std::string state;
  std::int64_t attempts = 0;
  StoreError error{};
  using sqlite::read_into;
  const bool ok = read_into(stmt.text(0), row.workspace_id, error) &&
                  read_into(stmt.text(1), row.id, error) &&
                  read_into(stmt.text(2), row.kind, error) &&
                  read_into(stmt.text(3), row.item_key, error) &&
                  read_into(stmt.text(4), row.payload, error) &&
                  read_into(stmt.text(5), state, error) &&
                  read_into(stmt.integer(6), attempts, error) &&
                  read_into(stmt.text(7), row.created_at, error) &&
                  read_into(stmt.optional_text(8), row.result, error);
  if (!ok) return std::unexpected(std::move(error));
  auto parsed = op_state_from_text(state);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  row.state = *parsed;
  // Written only by SQL (0, then +1 per mark): no range check.
  row.attempts = static_cast<std::int32_t>(attempts);
  return row;
}

}  // namespace

// Returns the id of the open entry for (workspace, kind, item key) if there is one, and otherwise
// inserts a pending one and returns its new id.
StoreTask<std::string> Store::journal_op_begin(std::string_view workspace_id, std::string_view kind,
                                               std::string_view item_key,
                                               std::string_view payload) const {
  auto body = [workspace_id = std::string(workspace_id), kind = std::string(kind),
               item_key = std::string(item_key),
               payload = std::string(payload)](sqlite3* db) -> StoreResult<std::string> {
    {
      // The statement lives in its own block so it is finalised before the insert runs.
      auto stmt = sqlite::prepare_bound(db, kFindOpenOp, workspace_id, kind, item_key);
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      auto has_row = stmt->step();
      if (!has_row) return std::unexpected(std::move(has_row.error()));
      // A reused entry keeps its stored payload, and the payload given here is dropped.
      if (*has_row) return stmt->text(0);
    }
    auto fresh = rt::new_uuid_v4();
    // A failure to make a UUID is reported as a join error, and nothing is inserted.
    if (!fresh) return std::unexpected(StoreError::join(std::move(fresh.error())));
    std::string id = std::move(*fresh);
    const std::string created_at = creation_moment();
    auto inserted =
        sqlite::execute(db, kInsertOp, workspace_id, id, kind, item_key, payload, created_at);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return id;
  };
  return with_connection(*this, std::move(body));
}

StoreTask<void> Store::journal_op_mark_in_flight(std::string_view workspace_id,
                                                 std::string_view op_id) const {
  auto body = [workspace_id = std::string(workspace_id), op_id = std::string(op_id)](sqlite3* db) {
    return sqlite::execute(db, kMarkInFlight, workspace_id, op_id);
  };
  return with_connection(*this, std::move(body));
}

StoreTask<void> Store::journal_op_record_result(std::string_view workspace_id,
                                                std::string_view op_id,
                                                std::string_view result) const {
  auto body = [workspace_id = std::string(workspace_id), op_id = std::string(op_id),
               result = std::string(result)](sqlite3* db) {
    // Arguments follow the placeholders: result, then workspace, then id.
    return sqlite::execute(db, kRecordResult, result, workspace_id, op_id);
  };
  return with_connection(*this, std::move(body));
}

StoreTask<void> Store::journal_op_delete(std::string_view workspace_id,
                                         std::string_view op_id) const {
  auto body = [workspace_id = std::string(workspace_id), op_id = std::string(op_id)](sqlite3* db) {
    return sqlite::execute(db, kDeleteOp, workspace_id, op_id);
  };
  return with_connection(*this, std::move(body));
}

// Steps until no row is left; a row that cannot be mapped fails the whole list rather than being
// skipped.
StoreTask<std::vector<OpRow>> Store::journal_pending_ops(std::string_view workspace_id) const {
  auto body = [workspace_id =
                   std::string(workspace_id)](sqlite3* db) -> StoreResult<std::vector<OpRow>> {
    auto stmt = sqlite::prepare_bound(db, kPendingOps, workspace_id);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    std::vector<OpRow> rows;
    for (;;) {
      auto has_row = stmt->step();
      if (!has_row) return std::unexpected(std::move(has_row.error()));
      if (!*has_row) return rows;
      auto row = map_op_row(*stmt);
      if (!row) return std::unexpected(std::move(row.error()));
      rows.push_back(std::move(*row));
    }
  };
  return with_connection(*this, std::move(body));
}

// Writes in order: the node row, then the local_pending row when pending_path is given, then the
// entry. The first failing step's error is the result, and run_in_transaction rolls back the steps
// before it. With no pending_path, local_pending is not touched.
StoreTask<void> Store::journal_op_finalize(NodeRow row, std::optional<std::string> pending_path,
                                           std::string op_id) const {
  auto body = [row = std::move(row), pending_path = std::move(pending_path),
               op_id = std::move(op_id)](sqlite3* db) -> StoreResult<void> {
    // The row's workspace_id also keys the pending and entry deletions below, so all three writes
    // stay in one workspace.
    if (auto upserted = upsert_node_row(db, row); !upserted) return upserted;
    if (pending_path) {
      auto deleted = sqlite::execute(db, kDeletePending, row.workspace_id, *pending_path);
      if (!deleted) return deleted;
    }
    return sqlite::execute(db, kDeleteOp, row.workspace_id, op_id);
  };
  return with_connection_txn(*this, std::move(body));
}

}  // namespace darsk::sync
