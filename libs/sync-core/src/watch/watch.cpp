#include "darsk/sync/watch/watch.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "watch/debouncer.hpp"
#include "watch/watch_task.hpp"

namespace darsk::sync {

WatchHandle::WatchHandle(std::unique_ptr<Debouncer> debouncer, std::shared_ptr<KickChannel> kicks,
                         std::shared_future<void> task)
    : debouncer_(std::move(debouncer)), kicks_(std::move(kicks)), task_(std::move(task)) {}

WatchHandle::WatchHandle(WatchHandle&& other) noexcept = default;

WatchHandle& WatchHandle::operator=(WatchHandle&& other) noexcept {
  if (this != &other) {
    release();
    debouncer_ = std::move(other.debouncer_);
    kicks_ = std::move(other.kicks_);
    task_ = std::move(other.task_);
  }
  return *this;
}

WatchHandle::~WatchHandle() { release(); }

void WatchHandle::release() {
  // Stops both threads and drops the handler, which closes the batch queue.
  debouncer_.reset();
  if (kicks_) close_kick_queue(std::move(kicks_));
  kicks_.reset();
}

std::expected<WatchHandle, WatcherError> start_watcher(rt::Runtime& runtime,
                                                       const std::filesystem::path& root,
                                                       std::shared_ptr<EchoMap> echo,
                                                       std::shared_ptr<DirtySet> dirty,
                                                       WatchOptions options) {
  auto batches = std::make_shared<BatchQueue>(runtime.executor());
  auto sender = std::make_shared<BatchSender>(batches);
  DebounceHandler handler = [sender](DebounceDelivery delivery) {
    forward_debounced_paths(sender->queue(), std::move(delivery));
  };
  auto debouncer = Debouncer::start(root.string(),
                                    DebounceTiming{options.debounce_timeout, options.debounce_tick},
                                    std::move(handler));
  sender.reset();  // the handler holds the only sending end now
  if (!debouncer) return std::unexpected(std::move(debouncer.error()));

  auto kicks = std::make_shared<KickChannel>(boost::asio::make_strand(runtime.executor()),
                                             kKickQueueCapacity);
  std::future<void> task = boost::asio::co_spawn(
      kicks->get_executor(),
      run_watch_task(runtime, root.string(), std::move(batches), std::move(echo),
                     std::move(dirty), kicks,
                     SettleTiming{options.settle_interval, options.settle_attempts}),
      boost::asio::use_future);
  return WatchHandle(std::move(*debouncer), std::move(kicks), task.share());
}

}  // namespace darsk::sync
