// The asynchronous runtime: a multi-threaded io_context for the asynchronous workers and a
// separate thread pool for blocking work (SQL, scans, hashing, file stats), so that no
// asynchronous worker ever waits on the disk.
//
// Thread safety: every member may be called from any thread. Ownership: the Runtime owns its
// threads; destroying it (or calling shutdown) stops both pools and joins their threads. Blocking
// jobs that had not started by then are dropped unrun, and their awaiters are told so.
#pragma once

#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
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

  // Stops the blocking pool first (dropping jobs not yet started), then the asynchronous
  // workers. Idempotent; must not be called from one of the runtime's own threads.
  void shutdown();

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

}  // namespace darsk::rt
