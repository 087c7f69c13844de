/*
 * Wraps the SQLite C API so that each outcome becomes a StoreResult. Statement holds a connection
 * and a prepared handle: prepare it, bind parameters with bind_one, run it with step or execute,
 * then reset it for reuse. The column readers check each value's storage class before reading, so
 * a NULL or wrongly typed value becomes an error instead of SQLite's silent conversion, and text
 * is also checked as UTF-8. last_error builds the error from the connection when there is one, and
 * from the bare code otherwise.
 */
#include "store/sqlite.hpp"

#include <fmt/format.h>

#include "darsk/rt/utf8.hpp"

namespace darsk::sync::sqlite {
namespace {

// Names for type_mismatch messages. Any code not listed, SQLITE_NULL among them, reads as "NULL".
const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

// sqlite3_column_name can return null, and "?" keeps the message well formed.
const char* column_name(sqlite3_stmt* stmt, int col) {
  const char* name = sqlite3_column_name(stmt, col);
  return name != nullptr ? name : "?";
}

}  // namespace

StoreError last_error(sqlite3* db, int rc) {
  // With a connection, its extended code and message are used and rc is ignored. Without one, rc
  // and SQLite's generic text for it are used.
  const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return StoreError::sqlite(code, message);
}

// Runs every statement in sql in turn, as kSchema needs, and stops at the first one that fails.
StoreResult<void> exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // sqlite3_exec hands over the message of the statement that failed; without one, SQLite's text
  // for the code stands in.
  StoreError error = StoreError::sqlite(sqlite3_extended_errcode(db),
                                        message != nullptr ? message : sqlite3_errstr(rc));
  // The message is freed only after the error has been built from it.
  sqlite3_free(message);
  return std::unexpected(std::move(error));
}

StoreResult<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so sql need not be NUL-terminated. Only the first statement in it is
  // prepared.
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    // On failure stmt is null, and finalizing null does nothing.
    sqlite3_finalize(stmt);
    return std::unexpected(last_error(db, rc));
  }
  return Statement(db, stmt);
}

StoreResult<void> Statement::bind_one(int index, std::string_view value) {
  // An empty view may have no data pointer, and SQLite binds a null pointer as NULL; the empty
  // text must stay text.
  const char* data = value.data() != nullptr ? value.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the text during the call, so value may go away after
  // binding.
  const int rc =
      sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(last_error(db_, rc));
  return {};
}

StoreResult<void> Statement::bind_one(int index, const std::optional<std::string>& value) {
  // An empty optional binds NULL. Otherwise the text goes through the view overload, keeping its
  // empty-text handling.
  if (value) return bind_one(index, std::string_view(*value));
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(last_error(db_, rc));
  return {};
}

StoreResult<void> Statement::bind_one(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(last_error(db_, rc));
  return {};
}

StoreResult<void> Statement::bind_one(int index, const std::optional<std::int64_t>& value) {
  // Same rule as the text overload: an absent value binds NULL.
  if (value) return bind_one(index, *value);
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(last_error(db_, rc));
  return {};
}

// True means a row is ready and false means the statement finished. Every other code is an error,
// including SQLITE_BUSY once the connection's busy timeout has run out.
StoreResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error(db_, rc));
}

// Whether a row came back is ignored. It is meant for statements whose rows are not read.
StoreResult<void> Statement::execute() {
  auto stepped = step();
  if (!stepped) return std::unexpected(std::move(stepped.error()));
  return {};
}

void Statement::reset() {
  // sqlite3_reset repeats the last step's failure, which that step has reported already.
  (void)sqlite3_reset(stmt_);
  (void)sqlite3_clear_bindings(stmt_);
}

// Code 0 marks an error found by this wrapper rather than by SQLite.
StoreError Statement::type_mismatch(int col, const char* expected) const {
  return StoreError::sqlite(
      0, fmt::format("column {} ({}) holds {} where {} was expected", col, column_name(stmt_, col),
                     storage_class_name(sqlite3_column_type(stmt_, col)), expected));
}

StoreResult<std::string> Statement::checked_text(int col) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // A TEXT value, even an empty one, has a pointer; none means SQLite ran out of memory
  // converting it, which must not read as an empty text.
  if (data == nullptr && sqlite3_errcode(sqlite3_db_handle(stmt_)) == SQLITE_NOMEM) {
    return std::unexpected(StoreError::sqlite(SQLITE_NOMEM, "out of memory"));
  }
  // Read after sqlite3_column_text, so the size is the byte length of the UTF-8 form just fetched.
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
  std::string value = data != nullptr ? std::string(data, size) : std::string();
  // Text that is not valid UTF-8 is an error rather than being passed on.
  if (!rt::is_valid_utf8(value)) {
    return std::unexpected(
        StoreError::sqlite(0, fmt::format("column {} ({}) holds text that is not valid UTF-8", col,
                                          column_name(stmt_, col))));
  }
  return value;
}

StoreResult<std::string> Statement::text(int col) const {
  // Checking the storage class first stops SQLite from turning an INTEGER or a NULL into text.
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) {
    return std::unexpected(type_mismatch(col, "TEXT"));
  }
  return checked_text(col);
}

StoreResult<std::optional<std::string>> Statement::optional_text(int col) const {
  const int type = sqlite3_column_type(stmt_, col);
  // NULL is allowed here and becomes an empty optional. Any other non-TEXT type is still an error.
  if (type == SQLITE_NULL) return std::optional<std::string>();
  if (type != SQLITE_TEXT) return std::unexpected(type_mismatch(col, "TEXT or NULL"));
  auto value = checked_text(col);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::string>(std::move(*value));
}

StoreResult<std::int64_t> Statement::integer(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) {
    return std::unexpected(type_mismatch(col, "INTEGER"));
  }
  // Checked as INTEGER above, so no REAL or TEXT value gets converted here.
  return sqlite3_column_int64(stmt_, col);
}

StoreResult<std::optional<std::int64_t>> Statement::optional_integer(int col) const {
  const int type = sqlite3_column_type(stmt_, col);
  if (type == SQLITE_NULL) return std::optional<std::int64_t>();
  // A REAL or TEXT value is a mismatch, not a conversion.
  if (type != SQLITE_INTEGER) return std::unexpected(type_mismatch(col, "INTEGER or NULL"));
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

}  // namespace darsk::sync::sqlite
