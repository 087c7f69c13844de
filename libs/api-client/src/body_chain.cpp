#include "darsk/api/body_chain.hpp"

#include <algorithm>
#include <new>
#include <utility>

namespace darsk::api {

BodyChain::BodyChain(std::size_t capacity) : capacity_(std::max(capacity, kBlockBytes)) {}

void BodyChain::set_room_callback(std::function<void()> on_room) { on_room_ = std::move(on_room); }

BodyChain::Offer BodyChain::offer(std::span<const std::uint8_t> piece) {
  bool block_filled = false;
  {
    rt::MutexLock lock(mutex_);
    if (state_ != State::Open) return Offer::Closed;
    if (held_ > 0 && held_ + piece.size() > capacity_) {
      receiver_waits_ = true;
      ++refusals_;
      lock.unlock();
      // The writer may be waiting for a full block that can no longer fill: it takes what
      // there is now.
      changed_.notify_all();
      return Offer::Full;
    }
    try {
      std::size_t at = 0;
      while (at < piece.size()) {
        if (blocks_.empty() || blocks_.back().size() >= kBlockBytes) {
          blocks_.emplace_back().reserve(kBlockBytes);
        }
        auto& back = blocks_.back();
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
      changed_.notify_all();
      return Offer::Closed;
    }
    held_ += piece.size();
    peak_held_ = std::max(peak_held_, held_);
  }
  if (block_filled) changed_.notify_all();
  return Offer::Taken;
}

bool BodyChain::end() {
  {
    rt::MutexLock lock(mutex_);
    if (state_ == State::Stopped) return false;
    state_ = State::Ended;
  }
  changed_.notify_all();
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
    waiting = std::exchange(receiver_waits_, false);
  }
  changed_.notify_all();
  // A paused receiver offers again and hears Closed.
  if (waiting && on_room_) on_room_();
}

std::optional<std::vector<std::uint8_t>> BodyChain::take() {
  std::vector<std::uint8_t> block;
  bool waiting = false;
  {
    rt::MutexLock lock(mutex_);
    auto ready = [this]() REQUIRES(mutex_) {
      if (state_ != State::Open) return true;
      if (blocks_.empty()) return false;
      return blocks_.front().size() >= kBlockBytes || receiver_waits_;
    };
    lock.wait(changed_, [&]() NO_THREAD_SAFETY_ANALYSIS { return ready(); });
    if (state_ == State::Stopped) return std::nullopt;
    if (blocks_.empty()) {
      all_taken_ = true;  // ended, and everything was taken
      return std::nullopt;
    }
    block = std::move(blocks_.front());
    blocks_.pop_front();
    held_ -= block.size();
    waiting = std::exchange(receiver_waits_, false);
  }
  if (waiting && on_room_) on_room_();
  return block;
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
