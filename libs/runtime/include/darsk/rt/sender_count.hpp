// The counted reference to a channel's shared state that every sender of the bounded queue and of
// the broadcast holds: each copy counts as one more sender, a move hands the count over, and
// dropping one tells the state, which wakes its receivers once the last has gone.
//
// State needs `mutex`, a `senders` count guarded by it, and `release_sender()`, which takes the
// mutex itself, decrements the count and wakes whoever must learn that no sender is left.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace darsk::rt::detail {

template <class State>
class CountedSenderState {
 public:
  CountedSenderState() = default;
  explicit CountedSenderState(std::shared_ptr<State> state) : state_(std::move(state)) { add(); }
  CountedSenderState(const CountedSenderState& other) : state_(other.state_) { add(); }
  CountedSenderState(CountedSenderState&& other) noexcept : state_(std::move(other.state_)) {}
  CountedSenderState& operator=(CountedSenderState other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~CountedSenderState() {
    if (state_) state_->release_sender();
  }

  State* operator->() const { return state_.get(); }
  explicit operator bool() const { return state_ != nullptr; }
  const std::shared_ptr<State>& shared() const { return state_; }

 private:
  void add() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }

  std::shared_ptr<State> state_;
};

}  // namespace darsk::rt::detail
