// The daemon's status, as the application shows it. Equality is byte-exact: same kind, and for
// Syncing the same workspace id (both absent, or both present with identical bytes), for Error the
// same message bytes, for Offline the same reason and next try. set_status publishes only changes
// by this equality.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "darsk/rt/thread_annotations.hpp"

namespace darsk::sync {

// The order is the status's tag.
enum class SyncStatusKind : std::uint8_t { Idle, Syncing, Paused, Offline, AuthRequired, Error };

struct SyncStatus {
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  struct Syncing {
    std::optional<std::string> workspace_id;
    friend bool operator==(const Syncing&, const Syncing&) = default;
  };
  struct Paused {
    friend bool operator==(const Paused&, const Paused&) = default;
  };
  struct Offline {
    std::string reason;  // the failure's own text; empty when none is known
    // When the daemon tries again at the latest (its next poll); none when it is not known.
    std::optional<std::chrono::system_clock::time_point> retry_at;
    friend bool operator==(const Offline&, const Offline&) = default;
  };
  struct AuthRequired {
    friend bool operator==(const AuthRequired&, const AuthRequired&) = default;
  };
  struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
  };

  using Value = std::variant<Idle, Syncing, Paused, Offline, AuthRequired, Error>;

  SyncStatus() = default;
  template <class Kind>
    requires(!std::is_same_v<std::remove_cvref_t<Kind>, SyncStatus> &&
             std::is_constructible_v<Value, Kind &&>)
  SyncStatus(Kind kind) : value(std::move(kind)) {}  // NOLINT: implicit by design

  static SyncStatus idle() { return Idle{}; }
  static SyncStatus syncing(std::optional<std::string> workspace_id) {
    return Syncing{std::move(workspace_id)};
  }
  static SyncStatus paused() { return Paused{}; }
  static SyncStatus offline(
      std::string reason = {},
      std::optional<std::chrono::system_clock::time_point> retry_at = std::nullopt) {
    return Offline{std::move(reason), retry_at};
  }
  static SyncStatus auth_required() { return AuthRequired{}; }
  static SyncStatus error(std::string message) { return Error{std::move(message)}; }

  SyncStatusKind kind() const { return static_cast<SyncStatusKind>(value.index()); }

  Value value;

  // std::variant and std::string compare exactly as the equality above asks.
  friend bool operator==(const SyncStatus&, const SyncStatus&) = default;
};

// The status shared by the daemon and its handle. The mutex is held only to copy or to
// compare-and-store the value, never across a wait or an event send.
struct StatusCell {
  mutable rt::Mutex mutex;
  SyncStatus value GUARDED_BY(mutex);  // starts Idle
};

}  // namespace darsk::sync
