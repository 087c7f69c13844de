/*
 * Runs an awaitable as a detached task and lets others await its end. co_spawn's completion
 * handler records the task's exception in a shared TaskState, then pokes every Notify that join()
 * queued. The handles and the handler share the state, so it outlives whichever of them goes
 * first. A handle with no state counts as finished with no error.
 */
#include "darsk/rt/task_handle.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "darsk/rt/notify.hpp"
#include "darsk/rt/thread_annotations.hpp"

namespace darsk::rt {
namespace detail {

struct TaskState {
  rt::Mutex mutex;
  bool finished GUARDED_BY(mutex) = false;
  std::exception_ptr error GUARDED_BY(mutex);  // set once, with finished
  std::vector<std::shared_ptr<Notify>> waiters GUARDED_BY(mutex);

  void finish(std::exception_ptr e) {
    std::vector<std::shared_ptr<Notify>> to_wake;
    {
      rt::MutexLock lock(mutex);
      finished = true;
      error = std::move(e);
      to_wake.swap(waiters);
    }
    // Waiters are poked after the lock is released.
    for (auto& n : to_wake) n->poke();
  }
};

}  // namespace detail

TaskHandle spawn_task(const boost::asio::any_io_executor& executor,
                      boost::asio::awaitable<void> task) {
  auto state = std::make_shared<detail::TaskState>();
  boost::asio::co_spawn(executor, std::move(task),
                        [state](std::exception_ptr e) { state->finish(std::move(e)); });
  return TaskHandle(std::move(state));
}

boost::asio::awaitable<std::exception_ptr> TaskHandle::join() const {
  auto state = state_;  // the frame keeps the state alive even if this handle goes away
  if (!state) co_return nullptr;
  auto wake = std::make_shared<Notify>();
  {
    rt::MutexLock lock(state->mutex);
    // Checking finished and queueing under one lock means finish() has either run already or will
    // poke this Notify. A poke that comes before wait() arms is kept.
    if (state->finished) co_return state->error;
    state->waiters.push_back(wake);
  }
  co_await wake->wait();
  rt::MutexLock lock(state->mutex);
  co_return state->error;
}

boost::asio::awaitable<void> TaskHandle::wait() const { (void)co_await join(); }

bool TaskHandle::finished() const {
  if (!state_) return true;
  rt::MutexLock lock(state_->mutex);
  return state_->finished;
}

}  // namespace darsk::rt
