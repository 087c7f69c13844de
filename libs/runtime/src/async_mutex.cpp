/*
 * A coroutine mutex that passes the lock straight from the releaser to the oldest waiter. While
 * anyone is queued, locked_ never drops to false, so waiters get the lock in the order they asked.
 */
#include "darsk/rt/async_mutex.hpp"

#include "darsk/rt/notify.hpp"

namespace darsk::rt {

void AsyncLock::unlock() {
  // Clearing mutex_ first makes a second unlock do nothing.
  if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->release();
}

boost::asio::awaitable<AsyncLock> AsyncMutex::lock() {
  auto wake = std::make_shared<Notify>();
  {
    rt::MutexLock lock(mutex_);
    if (!locked_) {
      locked_ = true;
      co_return AsyncLock(this);
    }
    // A poke that comes before wait() arms is kept by Notify, so the handover is not lost.
    waiters_.push_back(wake);
  }
  // release() hands the lock over: it stays locked and is ours when we wake.
  co_await wake->wait();
  co_return AsyncLock(this);
}

std::optional<AsyncLock> AsyncMutex::try_lock() {
  rt::MutexLock lock(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return AsyncLock(this);
}

void AsyncMutex::release() {
  std::shared_ptr<Notify> next;
  {
    rt::MutexLock lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next->poke();
}

}  // namespace darsk::rt
