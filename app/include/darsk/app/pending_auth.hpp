// The one pending browser sign-in attempt. It lives only in memory: a restart forgets it, and a
// completion URL arriving afterwards is ignored.
//
// Thread safety: PendingAuthState's mutex guards the slot and is held only to replace, clear, or
// compare and take the attempt, never across a request, the opener or the bring-up. Compare and
// take happen under one lock, so one attempt completes at most once.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "darsk/rt/thread_annotations.hpp"

namespace darsk::app {

using MonotonicTime = std::chrono::steady_clock::time_point;

// An attempt exactly this old is still accepted; one older is not.
inline constexpr std::chrono::seconds kMaxPendingAuthAge{600};

struct PendingAuth {
  std::string code_verifier;  // secret: goes to the service's exchange only
  std::string state;
  std::string base_url;       // without trailing "/"
  std::string device_name;    // trimmed, or the default name
  MonotonicTime created;
};

class PendingAuthState {
 public:
  // Replaces any earlier attempt, whose completion URL then no longer matches.
  void set(PendingAuth attempt);
  void clear();
  // The attempt, taken out of the slot, when its state equals `state` byte for byte and it is at
  // most kMaxPendingAuthAge old at `now`; otherwise none, and the slot keeps what it holds.
  std::optional<PendingAuth> take_matching(std::string_view state, MonotonicTime now);
  // A copy of the attempt, for inspection.
  std::optional<PendingAuth> peek() const;

 private:
  mutable rt::Mutex mutex_;
  std::optional<PendingAuth> pending_ GUARDED_BY(mutex_);
};

inline void set_pending_auth(PendingAuthState& slot, PendingAuth attempt) {
  slot.set(std::move(attempt));
}
inline void clear_pending_auth(PendingAuthState& slot) { slot.clear(); }

}  // namespace darsk::app
