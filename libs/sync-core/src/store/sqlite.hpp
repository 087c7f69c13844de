// A thin layer over SQLite's C API for the store's bodies: statements that finalise themselves,
// positional binding, and typed column reads. SQLite converts column values between storage
// classes silently; every read here checks the storage class first and fails on a mismatch.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "darsk/sync/store/store_error.hpp"

namespace darsk::sync::sqlite {

// The connection's last failure, as SQLite reports it after `rc`.
StoreError last_error(sqlite3* db, int rc);

// Runs a batch of statements, ignoring any rows they return.
StoreResult<void> exec(sqlite3* db, const char* sql);

class Statement {
 public:
  static StoreResult<Statement> prepare(sqlite3* db, std::string_view sql);

  Statement(Statement&& other) noexcept
      : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  // Binds ?1, ?2, ... in order. Texts bind as UTF-8 text, integers as 64-bit integers, flags as 1
  // and 0, absent values as NULL.
  template <class... Args>
  StoreResult<void> bind(const Args&... args) {
    int index = 0;
    StoreResult<void> result;
    ((result = result ? bind_one(++index, args) : result), ...);
    return result;
  }

  // Advances to the next row: true when there is one, false when the statement is done.
  StoreResult<bool> step();
  // Runs a statement that changes rows, once.
  StoreResult<void> execute();
  // Readies the statement to be bound and run again, its bindings cleared: a batch prepares its
  // statement once instead of once per row.
  void reset();

  // Typed reads of the current row's column `col`.
  StoreResult<std::string> text(int col) const;
  StoreResult<std::optional<std::string>> optional_text(int col) const;
  StoreResult<std::int64_t> integer(int col) const;
  StoreResult<std::optional<std::int64_t>> optional_integer(int col) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  StoreResult<void> bind_one(int index, std::string_view value);
  StoreResult<void> bind_one(int index, const char* value) {
    return bind_one(index, std::string_view(value));
  }
  StoreResult<void> bind_one(int index, const std::string& value) {
    return bind_one(index, std::string_view(value));
  }
  StoreResult<void> bind_one(int index, const std::optional<std::string>& value);
  StoreResult<void> bind_one(int index, std::int64_t value);
  StoreResult<void> bind_one(int index, const std::optional<std::int64_t>& value);
  StoreResult<void> bind_one(int index, bool value) {
    return bind_one(index, std::int64_t{value ? 1 : 0});
  }

  StoreError type_mismatch(int col, const char* expected) const;
  StoreResult<std::string> checked_text(int col) const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// Prepares `sql` and binds `args` to ?1, ?2, ...
template <class... Args>
StoreResult<Statement> prepare_bound(sqlite3* db, std::string_view sql, const Args&... args) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return stmt;
  if (auto bound = stmt->bind(args...); !bound) return std::unexpected(std::move(bound.error()));
  return stmt;
}

// Prepares, binds and runs once a statement that changes rows; the number of rows it changed is
// not looked at.
template <class... Args>
StoreResult<void> execute(sqlite3* db, std::string_view sql, const Args&... args) {
  auto stmt = prepare_bound(db, sql, args...);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return stmt->execute();
}

// Moves a column read into `out`; on failure keeps its error in `error` and gives false, so that
// reads chained with && stop at the first column that cannot be read.
template <class T>
bool read_into(StoreResult<T> value, T& out, StoreError& error) {
  if (!value) {
    error = std::move(value.error());
    return false;
  }
  out = std::move(*value);
  return true;
}

}  // namespace darsk::sync::sqlite
