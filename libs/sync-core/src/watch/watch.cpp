/*
 * Starts a watch on a folder and hands back a WatchHandle whose lifetime is the watch.
 * start_watcher wires the debouncer's handler into a BatchQueue, spawns run_watch_task on a kick
 * channel's strand to drain it, and keeps the debouncer, the kick channel and the task's future in
 * the handle. make_manual_watch builds the same handle with no watcher: a ManualChangeSender marks
 * paths dirty and kicks directly. Dropping or overwriting the handle stops the source first, then
 * closes the kick queue on its strand.
 */
#include "darsk/sync/watch/watch.hpp"

#include <future>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "darsk/rt/runtime.hpp"
#include "watch/debouncer.hpp"
#include "watch/watch_task.hpp"

namespace darsk::sync {

namespace {

// The inotify watcher and its debouncer as a change source.
class DebouncedSource final : public ChangeSource {
 public:
  DebouncedSource(std::unique_ptr<Debouncer> debouncer, std::shared_ptr<const BatchQueue> batches)
      : debouncer_(std::move(debouncer)), batches_(std::move(batches)) {}
  std::optional<WatcherError> failure() const override { return batches_->failure(); }

 private:
  std::unique_ptr<Debouncer> debouncer_;
  std::shared_ptr<const BatchQueue> batches_;
};

// A source with nothing to stop; its end is the end of the manual "task".
class ManualSource final : public ChangeSource {
 public:
  // Fulfilling the promise here makes the handle's task future ready once release() drops the
  // source, standing in for a task ending.
  ~ManualSource() override { ended_.set_value(); }
  std::shared_future<void> ended() { return ended_.get_future().share(); }

 private:
  std::promise<void> ended_;
};

}  // namespace

WatchHandle::WatchHandle(std::unique_ptr<ChangeSource> source, std::shared_ptr<KickChannel> kicks,
                         std::shared_future<void> task)
    : source_(std::move(source)), kicks_(std::move(kicks)), task_(std::move(task)) {}

WatchHandle::WatchHandle(WatchHandle&& other) noexcept = default;

// The current watch is released before taking over the other's members, so the old debouncer and
// kick queue are never left running unowned.
WatchHandle& WatchHandle::operator=(WatchHandle&& other) noexcept {
  if (this != &other) {
    release();
    source_ = std::move(other.source_);
    kicks_ = std::move(other.kicks_);
    task_ = std::move(other.task_);
  }
  return *this;
}

WatchHandle::~WatchHandle() { release(); }

std::optional<WatcherError> WatchHandle::failure() const {
  return source_ ? source_->failure() : std::nullopt;
}

// The source goes first so its batch queue closes, then the kick queue is closed on its strand;
// close_kick_queue only posts, so release never waits for the task.
void WatchHandle::release() {
  // For the inotify source: stops both threads and drops the handler, which closes the batch
  // queue.
  source_.reset();
  if (kicks_) close_kick_queue(std::move(kicks_));
  kicks_.reset();
}

std::expected<WatchHandle, WatcherError> start_watcher(rt::Runtime& runtime,
                                                       const std::filesystem::path& root,
                                                       std::shared_ptr<EchoMap> echo,
                                                       std::shared_ptr<DirtySet> dirty,
                                                       WatchOptions options) {
  auto batches = std::make_shared<BatchQueue>();
  auto sender = std::make_shared<BatchSender>(batches);
  DebounceHandler handler = [sender](DebounceDelivery delivery) {
    forward_debounced_paths(sender->queue(), std::move(delivery));
  };
  // The walk of the watcher and the watch task's reads go through the same file system.
  std::shared_ptr<FileSystem> fs =
      options.fs ? std::move(options.fs) : std::make_shared<PosixFileSystem>();
  auto debouncer = Debouncer::start(root.string(), fs,
                                    DebounceTiming{options.debounce_timeout, options.debounce_tick,
                                                   options.debounce_max_wait},
                                    std::move(handler));
  // With this copy gone, the BatchSender lives only inside the handler, so its destructor closes
  // the batch queue once the debouncer lets go of the handler.
  sender.reset();  // the handler holds the only sending end now
  if (!debouncer) return std::unexpected(std::move(debouncer.error()));

  auto kicks = make_kick_channel(runtime);
  // The task must run on the kick channel's executor, a strand, so that close_kick_queue's post is
  // ordered with its sends; use_future yields a future that is ready when the coroutine returns.
  std::future<void> task = boost::asio::co_spawn(
      kicks->get_executor(),
      run_watch_task(runtime, root.string(), batches, std::move(echo),
                     std::move(dirty), kicks,
                     SettleTiming{options.settle_interval, options.settle_attempts},
                     std::move(fs)),
      boost::asio::use_future);
  return WatchHandle(std::make_unique<DebouncedSource>(std::move(*debouncer), std::move(batches)), std::move(kicks),
                     task.share());
}

// Paths are marked dirty even when the kick queue is closed; try_send never blocks, and a kick
// refused by a full queue still leaves the marks for the kick already waiting.
bool ManualChangeSender::send(const std::vector<std::string>& rel_paths) {
  for (const std::string& path : rel_paths) mark_dirty(*dirty_, path);
  if (!kicks_->is_open()) return false;
  kicks_->try_send(boost::system::error_code());
  return kicks_->is_open();
}

ManualWatch make_manual_watch(rt::Runtime& runtime, std::shared_ptr<DirtySet> dirty) {
  auto kicks = make_kick_channel(runtime);
  auto source = std::make_unique<ManualSource>();
  // get_future may be called only once, so the shared future is taken before the source moves into
  // the handle.
  std::shared_future<void> ended = source->ended();
  return ManualWatch{WatchHandle(std::move(source), kicks, std::move(ended)),
                     ManualChangeSender(std::move(dirty), kicks)};
}

}  // namespace darsk::sync
