#include "darsk/rt/runtime.hpp"

#include <algorithm>

namespace darsk::rt {
namespace {

std::size_t async_worker_count(std::size_t asked) {
  if (asked != 0) return asked;
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

std::size_t blocking_worker_count(std::size_t asked) {
  return asked != 0 ? asked : RuntimeOptions::kDefaultBlockingWorkers;
}

}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : io_(static_cast<int>(async_worker_count(options.async_workers))),
      guard_(boost::asio::make_work_guard(io_)),
      blocking_(blocking_worker_count(options.blocking_workers)) {
  const std::size_t n = async_worker_count(options.async_workers);
  workers_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  // Blocking jobs complete onto the io_context, so the blocking pool ends first; jobs it drops
  // still post their "dropped" result while the asynchronous workers run.
  blocking_.stop();
  blocking_.join();
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  workers_.clear();
}

}  // namespace darsk::rt
