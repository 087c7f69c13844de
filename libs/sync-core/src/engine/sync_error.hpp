// The errors of the sync engine. Every step reports a SyncError; the apply step reports a
// MirrorError, turned into a SyncError by into_sync_error. The cycle picks the status by the
// kind, and the display text (message()) is what the application and the tray show.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "darsk/api/error.hpp"
#include "darsk/sync/daemon/daemon_event.hpp"
#include "darsk/sync/model/planner.hpp"
#include "darsk/sync/store/store_error.hpp"

namespace darsk::sync {

// An I/O failure: an operating-system error code, or a message of our own (then os_code is 0).
struct IoError {
  int os_code = 0;      // errno value; 0 when the error was made with a message
  std::string message;  // used only when os_code is 0

  static IoError from_os(int code) { return {code, {}}; }
  static IoError other(std::string text) { return {0, std::move(text)}; }
  // Codes of the system or generic category keep their number; others keep their message.
  static IoError from(const std::error_code& code);

  // For an OS code: the system's message, a blank and "(os error N)"; otherwise the message.
  std::string text() const;

  friend bool operator==(const IoError&, const IoError&) = default;
};

// The order is the kind's number.
enum class SyncErrorKind : std::uint8_t { Api, Store, Io, Tree, Join, Withheld };

struct SyncError {
  struct Join {
    std::string text;  // the runtime's text for the failed background task
    friend bool operator==(const Join&, const Join&) = default;
  };

  // Nothing synced on purpose: the folder is not the one the store describes, or the pass would
  // delete too much on one side's word. The text is the user's, in French.
  struct Withheld {
    ErrorCause cause = ErrorCause::None;
    std::string text;
    friend bool operator==(const Withheld&, const Withheld&) = default;
  };

  using Value = std::variant<api::ApiError, StoreError, IoError, PlanError, Join, Withheld>;

  template <class Kind>
    requires(!std::is_same_v<std::remove_cvref_t<Kind>, SyncError> &&
             std::is_constructible_v<Value, Kind &&>)
  SyncError(Kind kind) : value(std::move(kind)) {}  // NOLINT: implicit by design

  static SyncError join(std::string text) { return Join{std::move(text)}; }
  static SyncError withheld(ErrorCause cause, std::string text) {
    return Withheld{cause, std::move(text)};
  }

  SyncErrorKind kind() const { return static_cast<SyncErrorKind>(value.index()); }

  // Api and Store: the inner error's own text; Io: "io error: {}"; Tree: the planner's texts;
  // Join: "background task join error: {}"; Withheld: its text.
  std::string message() const;

  Value value;
};

template <class T>
using SyncResult = std::expected<T, SyncError>;

// The order is the kind's number.
enum class MirrorErrorKind : std::uint8_t { Api, Store, Io, Join, TrashFailed };

struct MirrorError {
  struct Join {
    std::string text;
    friend bool operator==(const Join&, const Join&) = default;
  };
  struct TrashFailed {
    std::string path;  // the item that could neither be trashed nor moved aside
    friend bool operator==(const TrashFailed&, const TrashFailed&) = default;
  };

  using Value = std::variant<api::ApiError, StoreError, IoError, Join, TrashFailed>;

  template <class Kind>
    requires(!std::is_same_v<std::remove_cvref_t<Kind>, MirrorError> &&
             std::is_constructible_v<Value, Kind &&>)
  MirrorError(Kind kind) : value(std::move(kind)) {}  // NOLINT: implicit by design

  static MirrorError join(std::string text) { return Join{std::move(text)}; }
  static MirrorError trash_failed(std::string path) { return TrashFailed{std::move(path)}; }

  MirrorErrorKind kind() const { return static_cast<MirrorErrorKind>(value.index()); }

  Value value;
};

template <class T>
using MirrorResult = std::expected<T, MirrorError>;

// Api, Store, Io and Join carry over unchanged; TrashFailed becomes an Io error with the message
// "could not trash or relocate {path}".
SyncError into_sync_error(MirrorError error);

}  // namespace darsk::sync
