// TaskHandle: the handle of a coroutine started with spawn_task. Awaiting it waits until the
// task has ended; the task's outcome (a normal end or the exception it ended with) may be read
// with join() or discarded with wait(). Awaiting a task that has already ended returns at once.
// Dropping the handle neither stops nor detaches anything: the task runs on to its end.
//
// Thread safety: copies share one state; every member may be called from any thread, by any
// number of awaiters at once.
#pragma once

#include <exception>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace darsk::rt {

namespace detail {
struct TaskState;
}

class TaskHandle {
 public:
  // An empty handle: it refers to no task, and waiting on it returns at once.
  TaskHandle() = default;

  // Returns once the task has ended; its outcome is discarded.
  boost::asio::awaitable<void> wait() const;

  // Returns once the task has ended: nullptr when it returned, else the exception it ended with.
  boost::asio::awaitable<std::exception_ptr> join() const;

  // True once the task has ended (or for an empty handle).
  bool finished() const;

  bool empty() const { return !state_; }

 private:
  friend TaskHandle spawn_task(const boost::asio::any_io_executor& executor,
                               boost::asio::awaitable<void> task);
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::TaskState> state_;
};

// Starts `task` on `executor` (co_spawn) and returns its handle.
TaskHandle spawn_task(const boost::asio::any_io_executor& executor,
                      boost::asio::awaitable<void> task);

}  // namespace darsk::rt
