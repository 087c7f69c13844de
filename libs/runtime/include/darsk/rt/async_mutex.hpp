// An asynchronous mutex: lock() suspends the awaiting coroutine, not its thread, while another
// holder has the lock, and waiters get the lock in the order in which they asked. The lock is
// held by an AsyncLock guard and released when the guard is destroyed (or unlock()ed), handing
// it straight to the first waiter.
//
// AsyncGuarded<T> pairs such a mutex with the value it guards.
//
// Thread safety: every member may be called from any thread. The mutex must outlive every guard
// and every pending lock(). A pending lock() cannot be cancelled.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "darsk/rt/thread_annotations.hpp"


namespace darsk::rt {

class Notify;
class AsyncMutex;

// Holds an AsyncMutex while it exists. Move-only; a moved-from guard holds nothing.
class [[nodiscard]] AsyncLock {
 public:
  AsyncLock() = default;
  AsyncLock(AsyncLock&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  AsyncLock& operator=(AsyncLock&& other) noexcept {
    if (this != &other) {
      unlock();
      mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
  }
  ~AsyncLock() { unlock(); }

  void unlock();
  bool owns_lock() const { return mutex_ != nullptr; }

 private:
  friend class AsyncMutex;
  explicit AsyncLock(AsyncMutex* mutex) : mutex_(mutex) {}
  AsyncMutex* mutex_ = nullptr;
};

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<AsyncLock> lock();
  std::optional<AsyncLock> try_lock();

 private:
  friend class AsyncLock;
  void release();

  rt::Mutex mutex_;
  bool locked_ GUARDED_BY(mutex_) = false;
  std::deque<std::shared_ptr<Notify>> waiters_ GUARDED_BY(mutex_);  // first in, first served
};

// A value reachable only under its AsyncMutex.
template <class T>
class AsyncGuarded {
 public:
  class [[nodiscard]] Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class AsyncGuarded;
    Guard(AsyncLock lock, T* value) : lock_(std::move(lock)), value_(value) {}
    AsyncLock lock_;
    T* value_;
  };

  AsyncGuarded() = default;
  explicit AsyncGuarded(T value) : value_(std::move(value)) {}

  boost::asio::awaitable<Guard> lock() {
    AsyncLock held = co_await mutex_.lock();
    co_return Guard(std::move(held), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_{};
};

}  // namespace darsk::rt
