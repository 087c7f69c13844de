// The commands the application sends to the daemon. They carry no reply and are never
// acknowledged; the daemon handles them in the order in which they were queued.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace darsk::sync {

// The order is the command's tag.
enum class DaemonCommandKind : std::uint8_t {
  SyncNow,
  Pause,
  Resume,
  SetSelected,
  SetRoot,
  Kick,
  Shutdown,
  ResolveHeldDeletions,
};

struct DaemonCommand {
  struct SyncNow {
    friend bool operator==(const SyncNow&, const SyncNow&) = default;
  };
  struct Pause {
    friend bool operator==(const Pause&, const Pause&) = default;
  };
  struct Resume {
    friend bool operator==(const Resume&, const Resume&) = default;
  };
  struct SetSelected {
    bool selected = false;
    std::string workspace_id;
    friend bool operator==(const SetSelected&, const SetSelected&) = default;
  };
  struct SetRoot {
    std::filesystem::path root;
    friend bool operator==(const SetRoot&, const SetRoot&) = default;
  };
  struct Kick {
    friend bool operator==(const Kick&, const Kick&) = default;
  };
  struct Shutdown {
    friend bool operator==(const Shutdown&, const Shutdown&) = default;
  };
  // The user's answer to deletions held back for their number: carry them out, or keep the
  // items (each side gets its copy back). A cycle follows.
  struct ResolveHeldDeletions {
    bool carry_out = false;
    friend bool operator==(const ResolveHeldDeletions&, const ResolveHeldDeletions&) = default;
  };

  // Alternatives in tag order.
  using Value = std::variant<SyncNow, Pause, Resume, SetSelected, SetRoot, Kick, Shutdown,
                             ResolveHeldDeletions>;

  template <class Kind>
    requires(!std::is_same_v<std::remove_cvref_t<Kind>, DaemonCommand> &&
             std::is_constructible_v<Value, Kind &&>)
  DaemonCommand(Kind kind) : value(std::move(kind)) {}  // NOLINT: implicit by design

  DaemonCommandKind kind() const { return static_cast<DaemonCommandKind>(value.index()); }

  Value value;

  friend bool operator==(const DaemonCommand&, const DaemonCommand&) = default;
};

}  // namespace darsk::sync
