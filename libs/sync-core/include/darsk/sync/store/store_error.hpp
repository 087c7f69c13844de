// The error of every store operation. Each kind prints one fixed text; the sync engine shows these
// texts inside its own errors and events.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace darsk::sync {

enum class StoreErrorKind { Sqlite, Join, Poisoned, InvalidKind };

struct StoreError {
  StoreErrorKind kind;
  // Sqlite: SQLite's message (or our own text for a failure found before or after SQLite ran);
  // Join: the runtime's text; InvalidKind: the stored value; empty for Poisoned.
  std::string detail;
  // Sqlite only: SQLite's extended result code, 0 for failures found on our side of the C API.
  int sqlite_code = 0;

  std::string message() const;

  static StoreError sqlite(int code, std::string message);
  static StoreError join(std::string message);
  static StoreError poisoned();
  static StoreError invalid_kind(std::string value);
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

}  // namespace darsk::sync
