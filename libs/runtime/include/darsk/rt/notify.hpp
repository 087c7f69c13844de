// Notify: a wake-up signal of capacity one for one waiting coroutine. A producer that has made
// something available pokes; the consumer awaits wait() only after it found every source empty.
// A poke while nobody waits is remembered (once: further pokes before the next wait add nothing),
// so a poke between "found empty" and "wait" is never lost.
//
// Thread safety: poke() may be called from any thread, any number of times; at most one wait()
// may be pending at a time. The waiter resumes on its own executor, never inside poke().
// Ownership: a Notify must outlive its pending wait; the queue, broadcast, mutex and task handle
// of this library keep theirs in shared state for that reason. A pending wait belongs to the
// execution context of its executor as asio's own operations do: when that context shuts down
// (the runtime is destroyed while tasks still wait), the wait is abandoned and its coroutine
// destroyed along with the context's other pending work, so no waiting frame outlives it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>

#include "darsk/rt/thread_annotations.hpp"


namespace darsk::rt {

namespace detail {
struct PendingWaits;
}

class Notify {
 public:
  Notify() = default;
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes the pending waiter, or, when there is none, lets the next wait() complete at once.
  void poke();

  // Completes after a poke; consumes it.
  boost::asio::awaitable<void> wait();

  // Consumes a remembered poke without waiting; true when there was one.
  bool try_consume();

 private:
  friend struct detail::PendingWaits;

  // Makes this notifier known to the waits of `context`, once per context.
  void enroll(boost::asio::execution_context& context);
  // Called by wait()'s initiation with a function that resumes the waiter on its executor.
  void arm(std::move_only_function<void()> resume);
  // Takes the pending waiter out without resuming it; its context is shutting down.
  std::move_only_function<void()> abandon();

  rt::Mutex mutex_;
  bool poked_ GUARDED_BY(mutex_) = false;
  std::move_only_function<void()> waiter_ GUARDED_BY(mutex_);  // empty when nobody waits
  std::shared_ptr<detail::PendingWaits> waits_;  // used by the waiting side and the destructor
};

}  // namespace darsk::rt
