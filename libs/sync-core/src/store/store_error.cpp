/*
 * Builds a StoreError for each failure kind and turns it into a message. Only a Sqlite error
 * carries a nonzero code, and a Poisoned error has an empty detail, so its message is fixed text.
 */
#include "darsk/sync/store/store_error.hpp"

#include "darsk/rt/utf8.hpp"

namespace darsk::sync {

StoreError StoreError::sqlite(int code, std::string message) {
  return {StoreErrorKind::Sqlite, std::move(message), code};
}

StoreError StoreError::join(std::string message) {
  return {StoreErrorKind::Join, std::move(message), 0};
}

StoreError StoreError::poisoned() { return {StoreErrorKind::Poisoned, {}, 0}; }

StoreError StoreError::invalid_kind(std::string value) {
  return {StoreErrorKind::InvalidKind, std::move(value), 0};
}

std::string StoreError::message() const {
  switch (kind) {
    case StoreErrorKind::Sqlite: return "sqlite error: " + detail;
    case StoreErrorKind::Join: return "background task join error: " + detail;
    case StoreErrorKind::Poisoned: return "store connection mutex poisoned";
    case StoreErrorKind::InvalidKind:
      return "invalid node kind " + debug_quoted(detail) + " in store";
  }
  // Reached only when kind holds a value outside the enum; the message is then empty.
  return {};
}

std::string debug_quoted(std::string_view text) { return rt::debug_quoted(text); }

}  // namespace darsk::sync
