// Shared fixture of the store tests: a runtime, a real database file in a temporary folder, and a
// second, plain SQLite connection to the same file for planting and inspecting rows behind the
// store's back.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "darsk/rt/block_on.hpp"
#include "darsk/rt/runtime.hpp"
#include "darsk/sync/store/store.hpp"
#include "darsk/testing/temp_dir.hpp"

namespace darsk::sync {

// A value as the plain connection reads it: its text, or "NULL".
using RawRows = std::vector<std::vector<std::string>>;

class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
    sqlite3_busy_timeout(db_, 30000);
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (message != nullptr ? message : "?");
    }
    sqlite3_free(message);
  }

  RawRows query(const std::string& sql) {
    RawRows rows;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return rows;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      auto& row = rows.emplace_back();
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        row.push_back(text != nullptr ? std::string(text, sqlite3_column_bytes(stmt, i)) : "NULL");
      }
    }
    sqlite3_finalize(stmt);
    return rows;
  }

  // The single value of a one-row, one-column query ("" when there is no row).
  std::string scalar(const std::string& sql) {
    auto rows = query(sql);
    return rows.empty() || rows[0].empty() ? std::string() : rows[0][0];
  }

 private:
  sqlite3* db_ = nullptr;
};

class StoreTest : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt::block_on(runtime_, std::move(task));
  }

  Store open() {
    auto store = run(open_store(runtime_, db_path_));
    // gtest reports an exception from a test body as that test's failure.
    if (!store) throw std::runtime_error("open_store failed: " + store.error().message());
    return std::move(*store);
  }

  // The folder goes last: the runtime, and any operation still running on it, ends first.
  darsk::testing::TempDir dir_;
  std::filesystem::path db_path_ = dir_.path() / "sync.db";
  rt::Runtime runtime_{{.async_workers = 2, .blocking_workers = 4}};
};

// The value of a store result; a failure ends the test with its text.
template <class T>
T ok(StoreResult<T> result) {
  if (!result) throw std::runtime_error("store operation failed: " + result.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The error of a store result, absent on success.
template <class T>
std::optional<StoreError> error_of(const StoreResult<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// A node row with every field set, for tests that need one.
inline NodeRow full_node(std::string workspace_id, std::string remote_id) {
  return NodeRow{std::move(workspace_id),
                 std::move(remote_id),
                 NodeKind::file,
                 "parent-1",
                 "report.pdf",
                 "docs/report.pdf",
                 std::string(64, 'a'),
                 "etag-1",
                 std::nullopt,
                 4096,
                 static_cast<__int128>(1'700'000'000'123'456'789),
                 static_cast<__int128>(1'700'000'100'987'654'321)};
}

}  // namespace darsk::sync
