// Two of the daemon loop's three sources, made pollable: the timer as a pending-tick flag, and the
// watcher's kick queue through a relay. Each pokes the loop's notifier when it has something, and
// the loop takes it with a non-blocking poll, so that no value is ever taken by a wait the loop
// then abandons.
//
// Thread safety: the polling members and replace()/stop() are called by the daemon task alone;
// the tasks behind them run on strands of their own and share only mutex-guarded state with it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "darsk/rt/notify.hpp"
#include "darsk/rt/task_handle.hpp"
#include "darsk/sync/watch/watch.hpp"

namespace darsk::sync::detail {

// The daemon's timer. The first tick is due one period after construction. A tick stays pending
// until taken, and the next one is due one full period after it was taken, so however many
// periods pass unobserved, at most one tick is pending.
class Ticker {
 public:
  Ticker(const boost::asio::any_io_executor& executor, std::chrono::nanoseconds period,
         std::shared_ptr<rt::Notify> wake);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  // Tells the timer task to end, without waiting for it.
  ~Ticker();

  // Consumes the pending tick; false when there is none.
  bool take();

  // Ends the timer task and waits until it has ended.
  boost::asio::awaitable<void> stop();

  struct State;

 private:
  void request_stop();

  std::shared_ptr<State> state_;
  rt::TaskHandle task_;
};

enum class KickPoll { none, kick, closed };

// The current watcher, if any, and the relay task that moves its kicks, one at a time, from the
// watcher's kick queue into a slot the loop polls. The relay takes the next kick only once the
// loop has taken the last, so kicks beyond the slot wait in the kick queue (and the watcher's
// task beyond that queue's capacity), as they would for a receiver that is busy.
class WatcherSlot {
 public:
  explicit WatcherSlot(std::shared_ptr<rt::Notify> wake) : wake_(std::move(wake)) {}
  WatcherSlot(const WatcherSlot&) = delete;
  WatcherSlot& operator=(const WatcherSlot&) = delete;
  // Drops the watcher; its relay ends on its own soon after.
  ~WatcherSlot();

  // Drops the current watcher, waits for its relay to end, then keeps `next` (none: no watcher).
  // A kick the old watcher had queued goes with it.
  boost::asio::awaitable<void> replace(std::optional<WatchHandle> next);

  // A kick, the report that the kick queue closed (until the watcher is replaced), or nothing.
  KickPoll poll();

  bool has_watcher() const { return handle_.has_value(); }

  struct Relay;

 private:
  void drop_now();

  std::shared_ptr<rt::Notify> wake_;
  std::optional<WatchHandle> handle_;
  std::shared_ptr<Relay> relay_;
  rt::TaskHandle relay_task_;
};

}  // namespace darsk::sync::detail
