// A bounded first-in, first-out queue with any number of senders and one receiver (the daemon's
// command queue).
//
// - send() waits while the queue is full and completes as soon as its value is queued; senders
//   that wait are served in the order in which they started waiting, so the receiver sees values
//   in the order of their sends.
// - Once the receiver is gone or has called close(), every waiting and every later send fails at
//   once (false) and its value is dropped.
// - receive() yields values in order; once every sender is gone (or the receiver closed) and the
//   queue is empty it yields "closed" (nullopt).
//
// Invariants (State::mutex guards every field):
// - waiting senders exist only while the queue holds `capacity` values;
// - `receiver_waiting` is set only by a receive() that found nothing, and cleared by whoever
//   pokes `receiver_wake`;
// - no coroutine is resumed while the mutex is held (Notify resumes through the executor).
//
// Thread safety: every member may be called from any thread. A Sender may be copied (each copy
// counts as a sender); the Receiver is move-only and has at most one receive() pending.
// A pending send() or receive() cannot be cancelled; it ends when its condition is met.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "darsk/rt/notify.hpp"
#include "darsk/rt/sender_count.hpp"

namespace darsk::rt {

enum class TryReceiveError { empty, closed };

namespace detail {

template <class T>
struct QueueState {
  struct WaitingSender {
    std::optional<T> value;  // taken by the receiver when it makes room
    bool queued = false;     // set when the value was moved into the queue
    Notify wake;
  };

  explicit QueueState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  const std::size_t capacity;
  std::mutex mutex;
  std::deque<T> values;
  std::list<std::shared_ptr<WaitingSender>> waiting_senders;
  std::size_t senders = 0;
  bool receiver_gone = false;  // receiver dropped or closed: sends fail
  bool receiver_waiting = false;
  Notify receiver_wake;
  std::shared_ptr<Notify> observer;  // poked when a value arrives or the queue closes

  bool closed_for_receiver() const { return values.empty() && (senders == 0 || receiver_gone); }

  // Called with the lock held; the returned notifies are poked once it is released.
  void wake_receiver(std::vector<Notify*>& to_poke, std::shared_ptr<Notify>& observer_out) {
    if (receiver_waiting) {
      receiver_waiting = false;
      to_poke.push_back(&receiver_wake);
    }
    observer_out = observer;
  }

  // Called by each sender as it goes; the last one wakes the receiver and the observer.
  void release_sender() {
    std::vector<Notify*> to_poke;
    std::shared_ptr<Notify> observer_out;
    {
      std::lock_guard lock(mutex);
      if (--senders == 0) wake_receiver(to_poke, observer_out);
    }
    for (Notify* n : to_poke) n->poke();
    if (observer_out) observer_out->poke();
  }
};

}  // namespace detail

template <class T>
class QueueReceiver;

template <class T>
class QueueSender {
 public:
  QueueSender() = default;

  // True when `value` was queued; false (value dropped) when the receiver is gone or closed.
  boost::asio::awaitable<bool> send(T value) const {
    return send_on(state_.shared(), std::move(value));
  }

  // True while the receiver still accepts values.
  bool is_open() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_bounded_queue(std::size_t capacity);
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  static boost::asio::awaitable<bool> send_on(std::shared_ptr<detail::QueueState<T>> state,
                                              T value) {
    if (!state) co_return false;
    using Waiting = typename detail::QueueState<T>::WaitingSender;
    std::shared_ptr<Waiting> waiting;
    {
      std::vector<Notify*> to_poke;
      std::shared_ptr<Notify> observer;
      {
        std::lock_guard lock(state->mutex);
        if (state->receiver_gone) co_return false;
        if (state->values.size() < state->capacity) {
          state->values.push_back(std::move(value));
          state->wake_receiver(to_poke, observer);
        } else {
          waiting = std::make_shared<Waiting>();
          waiting->value.emplace(std::move(value));
          state->waiting_senders.push_back(waiting);
        }
      }
      for (Notify* n : to_poke) n->poke();
      if (observer) observer->poke();
    }
    if (!waiting) co_return true;
    co_await waiting->wake.wait();
    std::lock_guard lock(state->mutex);
    co_return waiting->queued;
  }

  detail::CountedSenderState<detail::QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      shut(true);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~QueueReceiver() { shut(true); }

  // The next value, waiting while the queue is empty; nullopt once the queue is closed (every
  // sender gone, or close() called) and empty.
  boost::asio::awaitable<std::optional<T>> receive() { return receive_on(state_); }

  // The next value without waiting.
  std::expected<T, TryReceiveError> try_receive() {
    if (!state_) return std::unexpected(TryReceiveError::closed);
    std::shared_ptr<typename detail::QueueState<T>::WaitingSender> promoted;
    std::optional<T> value;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->values.empty()) {
        return std::unexpected(state_->closed_for_receiver() ? TryReceiveError::closed
                                                             : TryReceiveError::empty);
      }
      value.emplace(take_front(*state_, promoted));
    }
    if (promoted) promoted->wake.poke();
    return std::move(*value);
  }

  // Refuses every waiting and later send; the values already queued can still be received.
  void close() { shut(false); }

  // `observer` is poked whenever a value is queued or the queue closes, and once now when
  // something is already there to receive: a loop that polls several sources waits on it.
  void attach_observer(std::shared_ptr<Notify> observer) {
    if (!state_) return;
    bool poke_now = false;
    {
      std::lock_guard lock(state_->mutex);
      state_->observer = observer;
      poke_now = !state_->values.empty() || state_->closed_for_receiver();
    }
    if (poke_now && observer) observer->poke();
  }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_bounded_queue(std::size_t capacity);
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state)
      : state_(std::move(state)) {}

  using State = detail::QueueState<T>;

  // With the lock held: pops the front value and moves the first waiting sender's value into the
  // room it leaves.
  static T take_front(State& state, std::shared_ptr<typename State::WaitingSender>& promoted) {
    T value = std::move(state.values.front());
    state.values.pop_front();
    if (!state.waiting_senders.empty()) {
      promoted = std::move(state.waiting_senders.front());
      state.waiting_senders.pop_front();
      state.values.push_back(std::move(*promoted->value));
      promoted->value.reset();
      promoted->queued = true;
    }
    return value;
  }

  // Fails the waiting senders; `drop` also discards the queued values (the receiver is gone).
  void shut(bool drop) {
    if (!state_) return;
    std::list<std::shared_ptr<typename State::WaitingSender>> refused;
    std::deque<T> dropped;
    bool wake_receiver = false;
    std::shared_ptr<Notify> observer;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      wake_receiver = std::exchange(state_->receiver_waiting, false);
      refused.swap(state_->waiting_senders);
      if (drop) {
        dropped.swap(state_->values);
        state_->observer.reset();
      } else {
        observer = state_->observer;
      }
    }
    if (observer) observer->poke();
    for (auto& sender : refused) sender->wake.poke();
    if (wake_receiver) state_->receiver_wake.poke();
    if (drop) state_.reset();
  }

  static boost::asio::awaitable<std::optional<T>> receive_on(std::shared_ptr<State> state) {
    if (!state) co_return std::nullopt;
    for (;;) {
      std::shared_ptr<typename State::WaitingSender> promoted;
      std::optional<T> value;
      {
        std::lock_guard lock(state->mutex);
        if (!state->values.empty()) {
          value.emplace(take_front(*state, promoted));
        } else if (state->closed_for_receiver()) {
          co_return std::nullopt;
        } else {
          state->receiver_waiting = true;
        }
      }
      if (value) {
        if (promoted) promoted->wake.poke();
        co_return std::move(value);
      }
      co_await state->receiver_wake.wait();
    }
  }

  std::shared_ptr<State> state_;
};

// A queue holding at most `capacity` values (at least 1).
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace darsk::rt
