// Opening sync.db: create the file when missing, switch to WAL, create the four tables, add the
// columns older databases lack, create the indexes, stamp the schema version. Every step runs on
// every opening; nothing is gated by the stored version.
#include <sqlite3.h>

#include <array>
#include <memory>
#include <string>

#include "darsk/rt/runtime.hpp"
#include "darsk/rt/spawn_blocking.hpp"
#include "darsk/rt/utf8.hpp"
#include "darsk/sync/store/store.hpp"
#include "store/connection.hpp"
#include "store/sqlite.hpp"

namespace darsk::sync {
namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr int kFirstVersionWithExtendedCodeFlag = 3037000;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sync_workspaces (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  local_root TEXT NOT NULL,
  cursor TEXT,
  selected INTEGER NOT NULL DEFAULT 1,
  folder_id TEXT
);
CREATE TABLE IF NOT EXISTS nodes (
  workspace_id TEXT NOT NULL,
  remote_id TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('file', 'folder')),
  parent_remote_id TEXT,
  name TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  content_hash TEXT,
  etag TEXT NOT NULL,
  file_id TEXT,
  local_size INTEGER,
  local_mtime_ns TEXT,
  local_ctime_ns TEXT,
  PRIMARY KEY (workspace_id, remote_id)
);
CREATE TABLE IF NOT EXISTS local_pending (
  workspace_id TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  item_id TEXT NOT NULL,
  PRIMARY KEY (workspace_id, rel_path)
);
CREATE TABLE IF NOT EXISTS ops (
  workspace_id TEXT NOT NULL,
  id TEXT NOT NULL,
  kind TEXT NOT NULL,
  item_key TEXT NOT NULL,
  payload TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('pending', 'in_flight', 'done')),
  attempts INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  result TEXT,
  PRIMARY KEY (workspace_id, id)
);
)sql";

// Columns that databases written by earlier versions may lack. Each is tried on every opening;
// "duplicate column name" means the column is already there.
constexpr std::array<const char*, 9> kMigrations = {
    "ALTER TABLE nodes ADD COLUMN file_id TEXT",
    "ALTER TABLE nodes ADD COLUMN local_size INTEGER",
    "ALTER TABLE nodes ADD COLUMN local_mtime_ns TEXT",
    "ALTER TABLE nodes ADD COLUMN content_hash TEXT",
    "ALTER TABLE nodes ADD COLUMN etag TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE ops ADD COLUMN result TEXT",
    "ALTER TABLE sync_workspaces ADD COLUMN selected INTEGER NOT NULL DEFAULT 1",
    "ALTER TABLE nodes ADD COLUMN local_ctime_ns TEXT",
    "ALTER TABLE sync_workspaces ADD COLUMN folder_id TEXT",
};

// After the migrations: nodes_workspace_file_id needs the file_id column of migration 1. A store
// written before nodes_workspace_rel_path gets it at its next opening; the rows below a folder
// are found through it when the folder moves or goes.
constexpr const char* kIndexes = R"sql(
CREATE INDEX IF NOT EXISTS nodes_workspace_parent ON nodes (workspace_id, parent_remote_id);
CREATE INDEX IF NOT EXISTS nodes_workspace_file_id ON nodes (workspace_id, file_id);
CREATE INDEX IF NOT EXISTS ops_workspace_item ON ops (workspace_id, item_key);
CREATE INDEX IF NOT EXISTS nodes_workspace_rel_path ON nodes (workspace_id, rel_path);
)sql";

StoreResult<std::string> path_text(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos) {
    return std::unexpected(StoreError::sqlite(0, "database path contains a NUL character"));
  }
  if (!rt::is_valid_utf8(text)) {
    return std::unexpected(StoreError::sqlite(0, "database path is not valid UTF-8"));
  }
  return text;
}

struct CloseOnFailure {
  ~CloseOnFailure() { sqlite3_close(db); }
  sqlite3* db = nullptr;
};

StoreResult<std::unique_ptr<Connection>> open_connection(const std::filesystem::path& path) {
  auto text = path_text(path);
  if (!text) return std::unexpected(std::move(text.error()));

  // No SQLite mutex on the connection: the store's own mutex is its only guard.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
#ifdef SQLITE_OPEN_EXRESCODE
  const bool flag_for_extended_codes =
      sqlite3_libversion_number() >= kFirstVersionWithExtendedCodeFlag;
  if (flag_for_extended_codes) flags |= SQLITE_OPEN_EXRESCODE;
#else
  const bool flag_for_extended_codes = false;
#endif
  CloseOnFailure guard;
  const int rc = sqlite3_open_v2(text->c_str(), &guard.db, flags, nullptr);
  if (rc != SQLITE_OK) {
    StoreError error = sqlite::last_error(guard.db, rc);
    error.detail += ": " + *text;
    return std::unexpected(std::move(error));
  }
  if (!flag_for_extended_codes) sqlite3_extended_result_codes(guard.db, 1);

  if (const int busy = sqlite3_busy_timeout(guard.db, kBusyTimeoutMs); busy != SQLITE_OK) {
    return std::unexpected(sqlite::last_error(guard.db, busy));
  }
  // The resulting mode is not checked: a database that stays in another mode still works.
  if (auto r = sqlite::exec(guard.db, "PRAGMA journal_mode=WAL"); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = sqlite::exec(guard.db, kSchema); !r) return std::unexpected(r.error());
  for (const char* migration : kMigrations) {
    auto r = sqlite::exec(guard.db, migration);
    if (!r && r.error().detail.find("duplicate column name") == std::string::npos) {
      return std::unexpected(r.error());
    }
  }
  if (auto r = sqlite::exec(guard.db, kIndexes); !r) return std::unexpected(r.error());
  if (auto r = sqlite::exec(guard.db, "PRAGMA user_version=3"); !r) {
    return std::unexpected(r.error());
  }

  return std::make_unique<Connection>(std::exchange(guard.db, nullptr));
}

StoreTask<Store> open_store_task(rt::Runtime& runtime, std::filesystem::path path) {
  // Shared inside the job, so that a result abandoned by its awaiter still closes on the pool.
  auto body = [path = std::move(path), &runtime]() -> StoreResult<std::shared_ptr<Connection>> {
    auto connection = open_connection(path);
    if (!connection) return std::unexpected(std::move(connection.error()));
    return share_closing_on_pool(std::move(*connection), runtime);
  };
  auto joined = co_await rt::spawn_blocking(runtime, std::move(body));
  if (!joined) co_return std::unexpected(StoreError::join(std::move(joined.error().message)));
  if (!*joined) co_return std::unexpected(std::move(joined->error()));
  co_return StoreAccess::make(std::move(**joined), runtime);
}

}  // namespace

StoreTask<Store> open_store(rt::Runtime& runtime, const std::filesystem::path& path) {
  return open_store_task(runtime, path);
}

}  // namespace darsk::sync
