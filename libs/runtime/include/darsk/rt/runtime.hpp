// The asynchronous runtime: a multi-threaded io_context for the asynchronous workers and a
// separate thread pool for blocking work (SQL, scans, hashing, file stats), so that no
// asynchronous worker ever waits on the disk.
//
// Thread safety: every member may be called from any thread. Ownership: the Runtime owns its
// threads; destroying it (or calling shutdown) stops both pools and joins their threads. Blocking
// jobs that had not started by then are dropped unrun, and their awaiters are resumed with a join
// error while the asynchronous workers still run.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace darsk::rt {

struct RuntimeOptions {
  std::size_t async_workers = 0;     // 0: one per hardware thread, at least 2
  std::size_t blocking_workers = 0;  // 0: the default size below
  static constexpr std::size_t kDefaultBlockingWorkers = 16;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::thread_pool& blocking_pool() { return blocking_; }

  // Stops and joins the blocking pool while the asynchronous workers still run: running jobs
  // finish, queued ones are dropped and their awaiters resumed with a join error. The workers then
  // run what is ready (those resumptions) and stop. Idempotent; must not be called from one of the
  // runtime's own threads.
  void shutdown();

  // True once shutdown has begun; from then on no blocking job is accepted.
  bool stopping() const;

  // Posts `job` to the blocking pool, unless shutdown has begun: then returns false and leaves
  // `job` as it was. Used by spawn_blocking.
  template <class Job>
  bool post_blocking(Job&& job) {
    std::lock_guard lock(state_mutex_);
    if (stopping_) return false;
    boost::asio::post(blocking_, std::forward<Job>(job));
    return true;
  }

  // Counts spawn_blocking calls that found the runtime stopping; the shutdown drain uses it.
  void note_refused_job() { refused_jobs_.fetch_add(1, std::memory_order_relaxed); }

 private:
  // A thread pool whose queued jobs can be destroyed without destroying the pool.
  class BlockingPool : public boost::asio::thread_pool {
   public:
    using boost::asio::thread_pool::thread_pool;
    void drop_queued() { shutdown(); }
  };

  void drain_ready_handlers();

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  BlockingPool blocking_;
  std::vector<std::thread> workers_;
  mutable std::mutex state_mutex_;
  bool stopping_ = false;
  std::mutex shutdown_mutex_;  // held through a whole shutdown, so that a second call waits
  bool stopped_ = false;
  std::atomic<std::size_t> refused_jobs_ = 0;
};

}  // namespace darsk::rt
