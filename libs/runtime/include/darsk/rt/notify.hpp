// Notify: a wake-up signal of capacity one for one waiting coroutine. A producer that has made
// something available pokes; the consumer awaits wait() only after it found every source empty.
// A poke while nobody waits is remembered (once: further pokes before the next wait add nothing),
// so a poke between "found empty" and "wait" is never lost.
//
// Thread safety: poke() may be called from any thread, any number of times; at most one wait()
// may be pending at a time. The waiter resumes on its own executor, never inside poke().
// Ownership: a Notify must outlive its pending wait; the queue, broadcast, mutex and task handle
// of this library keep theirs in shared state for that reason.
#pragma once

#include <functional>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace darsk::rt {

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes the pending waiter, or, when there is none, lets the next wait() complete at once.
  void poke();

  // Completes after a poke; consumes it.
  boost::asio::awaitable<void> wait();

  // Consumes a remembered poke without waiting; true when there was one.
  bool try_consume();

 private:
  // Called by wait()'s initiation with a function that resumes the waiter on its executor.
  void arm(std::move_only_function<void()> resume);

  std::mutex mutex_;
  bool poked_ = false;                      // guarded by mutex_
  std::move_only_function<void()> waiter_;  // guarded by mutex_; empty when nobody waits
};

}  // namespace darsk::rt
