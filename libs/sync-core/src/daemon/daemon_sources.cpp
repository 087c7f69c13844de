#include "daemon/daemon_sources.hpp"

#include <mutex>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "darsk/rt/thread_annotations.hpp"

namespace darsk::sync::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// `from` + `period`, or the far future when that does not fit (a period of years, say).
Clock::time_point due_after(Clock::time_point from, std::chrono::nanoseconds period) {
  const auto room = Clock::time_point::max() - from;
  if (period >= room) return Clock::time_point::max();
  return from + std::chrono::duration_cast<Clock::duration>(period);
}

}  // namespace

// ---- Ticker ----

struct Ticker::State {
  State(const asio::any_io_executor& executor, std::chrono::nanoseconds every,
        std::shared_ptr<rt::Notify> loop_wake)
      : strand(asio::make_strand(executor)),
        timer(strand),
        period(every),
        wake(std::move(loop_wake)) {}

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;  // used on the strand only
  const std::chrono::nanoseconds period;
  const std::shared_ptr<rt::Notify> wake;

  rt::Mutex mutex;
  bool pending GUARDED_BY(mutex) = false;
  bool stopping GUARDED_BY(mutex) = false;
  Clock::time_point taken_at GUARDED_BY(mutex){};  // when the loop took the last tick
  rt::Notify taken;               // poked when the tick is taken or the ticker stops

  bool stopped() {
    rt::MutexLock lock(mutex);
    return stopping;
  }
};

namespace {

// Runs on the ticker's strand, as does the cancel of a stop, so that a stop either finds the
// task waiting (and cancels the wait) or is seen before the next wait starts.
asio::awaitable<void> tick_loop(std::shared_ptr<Ticker::State> s, Clock::time_point due) {
  for (;;) {
    if (s->stopped()) co_return;
    s->timer.expires_at(due);
    (void)co_await s->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    {
      rt::MutexLock lock(s->mutex);
      if (s->stopping) co_return;
      // Only a stop cancels the wait, so the timer has expired here.
      s->pending = true;
    }
    s->wake->poke();
    Clock::time_point taken_at;
    for (;;) {
      {
        rt::MutexLock lock(s->mutex);
        if (s->stopping) co_return;
        if (!s->pending) {
          taken_at = s->taken_at;
          break;
        }
      }
      co_await s->taken.wait();
    }
    due = due_after(taken_at, s->period);
  }
}

}  // namespace

Ticker::Ticker(const asio::any_io_executor& executor, std::chrono::nanoseconds period,
               std::shared_ptr<rt::Notify> wake)
    : state_(std::make_shared<State>(executor, period, std::move(wake))) {
  const Clock::time_point first = due_after(Clock::now(), period);
  task_ = rt::spawn_task(state_->strand, tick_loop(state_, first));
}

Ticker::~Ticker() { request_stop(); }

bool Ticker::take() {
  {
    rt::MutexLock lock(state_->mutex);
    if (!state_->pending) return false;
    state_->pending = false;
    state_->taken_at = Clock::now();
  }
  state_->taken.poke();
  return true;
}

void Ticker::request_stop() {
  {
    rt::MutexLock lock(state_->mutex);
    if (state_->stopping) return;
    state_->stopping = true;
  }
  state_->taken.poke();
  asio::post(state_->strand, [s = state_] { s->timer.cancel(); });
}

asio::awaitable<void> Ticker::stop() {
  request_stop();
  co_await task_.wait();
}

// ---- WatcherSlot ----

struct WatcherSlot::Relay {
  explicit Relay(std::shared_ptr<rt::Notify> loop_wake) : wake(std::move(loop_wake)) {}

  const std::shared_ptr<rt::Notify> wake;
  rt::Mutex mutex;
  bool kick GUARDED_BY(mutex) = false;  // a kick taken from the queue, not yet by the loop
  bool closed GUARDED_BY(mutex) = false;  // the kick queue reported closed
  bool stopping GUARDED_BY(mutex) = false;  // the watcher is being dropped
  rt::Notify taken;       // poked when the loop takes the kick or the relay is stopped

  bool stopped() {
    rt::MutexLock lock(mutex);
    return stopping;
  }
};

namespace {

// Runs on the kick queue's strand, where dropping the WatchHandle also cancels and closes the
// queue: the relay either waits in a receive that the cancel ends, or sees `stopping` (set before
// the drop) before it touches the queue again, which by then may be gone.
asio::awaitable<void> relay_kicks(KickChannel& kicks, std::shared_ptr<WatcherSlot::Relay> r) {
  for (;;) {
    if (r->stopped()) co_return;
    auto [error] = co_await kicks.async_receive(asio::as_tuple(asio::use_awaitable));
    {
      rt::MutexLock lock(r->mutex);
      if (r->stopping) co_return;
      if (error) {
        r->closed = true;
      } else {
        r->kick = true;
      }
    }
    r->wake->poke();
    if (error) co_return;
    for (;;) {
      {
        rt::MutexLock lock(r->mutex);
        if (r->stopping) co_return;
        if (!r->kick) break;
      }
      co_await r->taken.wait();
    }
  }
}

}  // namespace

WatcherSlot::~WatcherSlot() { drop_now(); }

void WatcherSlot::drop_now() {
  if (relay_) {
    {
      rt::MutexLock lock(relay_->mutex);
      relay_->stopping = true;
    }
    relay_->taken.poke();
  }
  // Closes the kick queue, which ends a receive the relay is waiting in.
  handle_.reset();
  relay_.reset();
}

asio::awaitable<void> WatcherSlot::replace(std::optional<WatchHandle> next) {
  drop_now();
  const rt::TaskHandle old_relay = std::exchange(relay_task_, rt::TaskHandle());
  co_await old_relay.wait();
  if (!next) co_return;
  handle_.emplace(std::move(*next));
  relay_ = std::make_shared<Relay>(wake_);
  KickChannel& kicks = handle_->kicks();
  relay_task_ = rt::spawn_task(kicks.get_executor(), relay_kicks(kicks, relay_));
}

KickPoll WatcherSlot::poll() {
  if (!relay_) return KickPoll::none;
  {
    rt::MutexLock lock(relay_->mutex);
    if (relay_->kick) {
      relay_->kick = false;
    } else {
      return relay_->closed ? KickPoll::closed : KickPoll::none;
    }
  }
  relay_->taken.poke();
  return KickPoll::kick;
}

}  // namespace darsk::sync::detail
