#include "darsk/rt/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace darsk::rt {
namespace {

std::size_t async_worker_count(std::size_t asked) {
  if (asked != 0) return asked;
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

std::size_t blocking_worker_count(std::size_t asked) {
  return asked != 0 ? asked : RuntimeOptions::kDefaultBlockingWorkers;
}

// Rounds of draining after the blocking pool has gone: a resumed awaiter that spawns again gets
// its join error in the next round; a coroutine that keeps retrying must not hold shutdown forever.
constexpr int kMaxDrainRounds = 16;

// Reaches the services' shutdown of an execution context, which its destructor would run.
struct ContextShutdown : boost::asio::execution_context {
  static void run(boost::asio::execution_context& context) {
    (context.*&ContextShutdown::shutdown)();
  }
};

}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : io_(static_cast<int>(async_worker_count(options.async_workers))),
      guard_(boost::asio::make_work_guard(io_)),
      blocking_(blocking_worker_count(options.blocking_workers)) {
  const std::size_t n = async_worker_count(options.async_workers);
  workers_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  shutdown();
  // Tasks still waiting are destroyed here, not by the io_context's own destructor: the blocking
  // pool, a member that goes before it, still stands for whatever they hand it on their way out
  // (a store closing its connection), which the stopped pool drops unrun and so destroys.
  ContextShutdown::run(io_);
}

bool Runtime::stopping() const {
  std::lock_guard lock(state_mutex_);
  return stopping_;
}

void Runtime::shutdown() {
  std::lock_guard whole(shutdown_mutex_);
  if (stopped_) return;
  stopped_ = true;
  {
    // Under the lock post_blocking takes, so no job slips into the pool after it stopped.
    std::lock_guard lock(state_mutex_);
    stopping_ = true;
    blocking_.stop();
  }
  // Running jobs finish and post their results; destroying the queued ones posts their join
  // errors. Both land on the asynchronous workers, which are still running.
  blocking_.join();
  blocking_.drop_queued();
  drain_ready_handlers();
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  workers_.clear();
}

// Lets the workers finish every handler posted so far. One marker per worker is posted behind
// them (the queue is first in, first out for posts from outside the workers), and each marker
// holds its worker until all have arrived: a single marker would only show that the handlers
// before it were taken, while another worker could still be running one that spawns again.
void Runtime::drain_ready_handlers() {
  const std::size_t workers = workers_.size();
  for (int round = 0; round < kMaxDrainRounds; ++round) {
    if (io_.stopped()) return;
    const std::size_t refused_before = refused_jobs_.load(std::memory_order_relaxed);
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t arrived = 0;
    std::size_t left = 0;
    for (std::size_t i = 0; i < workers; ++i) {
      boost::asio::post(io_, [&] {
        std::unique_lock lock(mutex);
        if (++arrived == workers) changed.notify_all();
        changed.wait(lock, [&] { return arrived == workers; });
        if (++left == workers) changed.notify_all();
      });
    }
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return left == workers; });
    }
    if (refused_jobs_.load(std::memory_order_relaxed) == refused_before) return;
  }
}

}  // namespace darsk::rt
