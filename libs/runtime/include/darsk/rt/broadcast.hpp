// A broadcast of a fixed number of slots (the daemon's event stream): any number of senders and
// receivers, each receiver with its own position.
//
// - send() never waits: the value goes into the next slot, overwriting the oldest; when no
//   receiver is subscribed at that moment the value is dropped.
// - Every receiver gets its own copy of every value sent after it subscribed. A receiver that
//   has fallen more than `capacity` values behind is told how many it missed (lagged) and then
//   continues with the oldest value still held.
// - Once every sender is gone, a receiver gets the values still held for it, then "closed".
//
// Invariants (State::mutex guards every field): the value with sequence number s is in
// slots[s % capacity] while s >= next_seq - capacity; a receiver's position is the sequence
// number of the next value it will read. No coroutine is resumed while the mutex is held.
//
// Thread safety: every member may be called from any thread. Senders are copyable (each copy
// counts); receivers are move-only with at most one receive() pending each.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "darsk/rt/notify.hpp"
#include "darsk/rt/sender_count.hpp"

namespace darsk::rt {

enum class BroadcastErrorKind { empty, lagged, closed };

struct BroadcastError {
  BroadcastErrorKind kind = BroadcastErrorKind::closed;
  std::uint64_t missed = 0;  // lagged: how many values were lost

  friend bool operator==(const BroadcastError&, const BroadcastError&) = default;
};

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : slots(cap == 0 ? 1 : cap) {}

  std::mutex mutex;
  std::vector<std::optional<T>> slots;
  std::uint64_t next_seq = 0;  // sequence number of the next value sent
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::vector<std::shared_ptr<Notify>> waiting;  // receivers waiting for a value

  std::uint64_t oldest_held() const {
    return next_seq > slots.size() ? next_seq - slots.size() : 0;
  }

  // Called by each sender as it goes; the last one wakes the waiting receivers to "closed".
  void release_sender() {
    std::vector<std::shared_ptr<Notify>> to_wake;
    {
      std::lock_guard lock(mutex);
      if (--senders == 0) to_wake.swap(waiting);
    }
    for (auto& n : to_wake) n->poke();
  }
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;

  // Sends a copy to every subscribed receiver; never waits, reports nothing.
  void send(T value) const {
    if (!state_) return;
    std::vector<std::shared_ptr<Notify>> to_wake;
    std::optional<T> overwritten;  // destroyed after the lock is released
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receivers == 0) return;
      auto& slot = state_->slots[state_->next_seq % state_->slots.size()];
      overwritten = std::exchange(slot, std::move(value));
      ++state_->next_seq;
      to_wake.swap(state_->waiting);
    }
    for (auto& n : to_wake) n->poke();
  }

  // A new receiver, positioned after the last value sent so far.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_.shared()); }

 private:
  template <class U>
  friend BroadcastSender<U> make_broadcast(std::size_t capacity);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {}

  detail::CountedSenderState<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), wake_(std::move(other.wake_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      wake_ = std::move(other.wake_);
      next_ = other.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { release(); }

  // The next value, waiting while there is none; a lagged error (then the oldest held value on
  // the next call) or closed.
  boost::asio::awaitable<std::expected<T, BroadcastError>> receive() {
    for (;;) {
      auto got = try_receive_or_wait();
      if (got || got.error().kind != BroadcastErrorKind::empty) co_return got;
      co_await wake_->wait();
    }
  }

  // Like receive(), but an empty error in place of waiting.
  std::expected<T, BroadcastError> try_receive() {
    if (!state_) return std::unexpected(BroadcastError{BroadcastErrorKind::closed, 0});
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

 private:
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {
    if (!state_) return;
    wake_ = std::make_shared<Notify>();
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    next_ = state_->next_seq;
  }

  std::expected<T, BroadcastError> take_locked() {
    auto& s = *state_;
    if (next_ < s.oldest_held()) {
      const std::uint64_t missed = s.oldest_held() - next_;
      next_ = s.oldest_held();
      return std::unexpected(BroadcastError{BroadcastErrorKind::lagged, missed});
    }
    if (next_ < s.next_seq) return *s.slots[next_++ % s.slots.size()];
    if (s.senders == 0) return std::unexpected(BroadcastError{BroadcastErrorKind::closed, 0});
    return std::unexpected(BroadcastError{BroadcastErrorKind::empty, 0});
  }

  // As try_receive, registering for a wake-up when it finds nothing.
  std::expected<T, BroadcastError> try_receive_or_wait() {
    if (!state_) return std::unexpected(BroadcastError{BroadcastErrorKind::closed, 0});
    std::lock_guard lock(state_->mutex);
    auto got = take_locked();
    if (!got && got.error().kind == BroadcastErrorKind::empty) state_->waiting.push_back(wake_);
    return got;
  }

  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->receivers;
      std::erase(state_->waiting, wake_);
    }
    state_.reset();
    wake_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::shared_ptr<Notify> wake_;  // poked by senders while this receiver waits
  std::uint64_t next_ = 0;        // guarded by state_->mutex
};

// A broadcast of `capacity` slots (at least 1), returned as its first sender.
template <class T>
BroadcastSender<T> make_broadcast(std::size_t capacity) {
  return BroadcastSender<T>(std::make_shared<detail::BroadcastState<T>>(capacity));
}

}  // namespace darsk::rt
