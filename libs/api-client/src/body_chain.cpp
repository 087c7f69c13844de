/*
 * One mutex guards a deque of blocks, and offer fills each block up to kBlockBytes. take and
 * try_take share ready() to decide when the front block may go and take_ready() to hand it out, so
 * they differ only in whether they wait. Every notification and callback runs after the lock is
 * released.
 */
#include "darsk/api/body_chain.hpp"

#include <algorithm>
#include <new>
#include <utility>

namespace darsk::api {

// For example, 1 MiB stays 1 MiB while 100 KiB becomes 256 KiB, so the chain can always hold at
// least one full block.
BodyChain::BodyChain(std::size_t capacity) : capacity_(std::max(capacity, kBlockBytes)) {}

void BodyChain::set_room_callback(std::function<void()> on_room) { on_room_ = std::move(on_room); }

void BodyChain::set_ready_callback(std::function<void()> on_ready) {
  on_ready_ = std::move(on_ready);
}

void BodyChain::notify_writer() {
  changed_.notify_all();
  if (on_ready_) on_ready_();
}

BodyChain::Offer BodyChain::offer(std::span<const std::uint8_t> piece) {
  bool block_filled = false;
  {
    rt::MutexLock lock(mutex_);
    if (state_ != State::Open) return Offer::Closed;
    // Because held_ must be above zero, an empty chain takes any piece. With 4 MiB capacity and 10
    // KiB short of it held, a 16 KiB piece is refused.
    if (held_ > 0 && held_ + piece.size() > capacity_) {
      receiver_waits_ = true;
      ++refusals_;
      lock.unlock();
      // The writer may be waiting for a full block that can no longer fill: it takes what
      // there is now.
      notify_writer();
      return Offer::Full;
    }
    try {
      std::size_t at = 0;
      while (at < piece.size()) {
        if (blocks_.empty() || blocks_.back().size() >= kBlockBytes) {
          blocks_.emplace_back().reserve(kBlockBytes);
        }
        auto& back = blocks_.back();
        // Copies only what fits in the back block. A 16 KiB piece arriving at a block that holds
        // 250 KiB puts 6 KiB there and 10 KiB in a new block.
        const std::size_t n = std::min(kBlockBytes - back.size(), piece.size() - at);
        back.insert(back.end(), piece.begin() + static_cast<std::ptrdiff_t>(at),
                    piece.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        block_filled = block_filled || back.size() >= kBlockBytes;
      }
    } catch (const std::bad_alloc&) {
      // A body that cannot be held cannot be written whole: abandon it.
      state_ = State::Stopped;
      blocks_.clear();
      held_ = 0;
      lock.unlock();
      notify_writer();
      return Offer::Closed;
    }
    held_ += piece.size();
    peak_held_ = std::max(peak_held_, held_);
  }
  // Only a newly filled block wakes the writer, since a partial block is not yet ready.
  if (block_filled) notify_writer();
  return Offer::Taken;
}

bool BodyChain::end() {
  {
    rt::MutexLock lock(mutex_);
    if (state_ == State::Stopped) return false;
    state_ = State::Ended;
  }
  notify_writer();
  return true;
}

void BodyChain::stop() {
  bool waiting = false;
  {
    rt::MutexLock lock(mutex_);
    if (state_ == State::Stopped || all_taken_) return;
    state_ = State::Stopped;
    blocks_.clear();
    held_ = 0;
    // The flag is cleared under the lock, so exactly one of this stop or the next take calls
    // on_room_ for a refusal.
    waiting = std::exchange(receiver_waits_, false);
  }
  notify_writer();
  // A paused receiver offers again and hears Closed.
  if (waiting && on_room_) on_room_();
}

bool BodyChain::ready() const {
  if (state_ != State::Open) return true;
  if (blocks_.empty()) return false;
  // A refused receiver cannot grow a partial block, so that block goes out short to free room.
  return blocks_.front().size() >= kBlockBytes || receiver_waits_;
}

std::optional<std::vector<std::uint8_t>> BodyChain::take_ready(bool& waiting) {
  if (state_ == State::Stopped) return std::nullopt;
  if (blocks_.empty()) {
    // Only here is all_taken_ set, which is what done() and complete() read.
    if (state_ == State::Ended) all_taken_ = true;
    return std::nullopt;
  }
  std::vector<std::uint8_t> block = std::move(blocks_.front());
  blocks_.pop_front();
  held_ -= block.size();
  waiting = std::exchange(receiver_waits_, false);
  return block;
}

std::optional<std::vector<std::uint8_t>> BodyChain::take() {
  std::optional<std::vector<std::uint8_t>> block;
  bool waiting = false;
  {
    rt::MutexLock lock(mutex_);
    lock.wait(changed_, [this]() NO_THREAD_SAFETY_ANALYSIS { return ready(); });
    block = take_ready(waiting);
  }
  if (waiting && on_room_) on_room_();
  return block;
}

std::optional<std::vector<std::uint8_t>> BodyChain::try_take() {
  std::optional<std::vector<std::uint8_t>> block;
  bool waiting = false;
  {
    rt::MutexLock lock(mutex_);
    // Returns none even while a partial block is held, and the caller retries after on_ready_
    // runs.
    if (!ready()) return std::nullopt;
    block = take_ready(waiting);
  }
  if (waiting && on_room_) on_room_();
  return block;
}

bool BodyChain::done() const {
  rt::MutexLock lock(mutex_);
  return state_ == State::Stopped || all_taken_;
}

bool BodyChain::complete() const {
  rt::MutexLock lock(mutex_);
  return state_ == State::Ended && all_taken_;
}

std::size_t BodyChain::held() const {
  rt::MutexLock lock(mutex_);
  return held_;
}

std::size_t BodyChain::peak_held() const {
  rt::MutexLock lock(mutex_);
  return peak_held_;
}

std::size_t BodyChain::refusals() const {
  rt::MutexLock lock(mutex_);
  return refusals_;
}

}  // namespace darsk::api
