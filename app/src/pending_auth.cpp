/*
 * Keeps at most one pending sign-in attempt behind a mutex, so each operation works on a
 * consistent value. Setting a new attempt replaces any earlier one. take_matching hands an attempt
 * out at most once.
 */
#include "darsk/app/pending_auth.hpp"

namespace darsk::app {

void PendingAuthState::set(PendingAuth attempt) {
  rt::MutexLock lock(mutex_);
  pending_ = std::move(attempt);
}

void PendingAuthState::clear() {
  rt::MutexLock lock(mutex_);
  pending_.reset();
}

std::optional<PendingAuth> PendingAuthState::take_matching(std::string_view state,
                                                           MonotonicTime now) {
  rt::MutexLock lock(mutex_);
  // An attempt is refused if no attempt is held, if its state differs, or if it is older than
  // kMaxPendingAuthAge. A refused attempt stays stored.
  if (!pending_ || pending_->state != state || now - pending_->created > kMaxPendingAuthAge) {
    return std::nullopt;
  }
  std::optional<PendingAuth> taken = std::move(pending_);
  // Resetting the optional after it has been moved from empties the slot for certain, so a
  // replayed state finds nothing.
  pending_.reset();
  return taken;
}

std::optional<PendingAuth> PendingAuthState::peek() const {
  rt::MutexLock lock(mutex_);
  return pending_;
}

}  // namespace darsk::app
