#include "watch/watch_task.hpp"

#include <tuple>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "darsk/rt/spawn_blocking.hpp"
#include "watch/watch_paths.hpp"

namespace darsk::sync {
namespace {

namespace asio = boost::asio;
using Snapshot = std::vector<PathState>;

// Blocking work on the runtime's pool; nothing when the pool dropped the job (it is stopping).
asio::awaitable<std::optional<Snapshot>> read_snapshot(rt::Runtime& runtime,
                                                       std::shared_ptr<FileSystem> fs,
                                                       std::string root,
                                                       std::shared_ptr<const PathBatch> batch) {
  auto body = [fs = std::move(fs), root = std::move(root), batch] {
    Snapshot states;
    states.reserve(batch->size());
    for (const auto& path : *batch) states.push_back(read_path_state(*fs, root, path));
    return states;
  };
  auto result = co_await rt::spawn_blocking(runtime, std::move(body));
  if (!result) co_return std::nullopt;
  co_return std::move(*result);
}

// Tests every path, consuming its entry even once the answer is known, and marks the paths
// below the root dirty unless all were echoes. Returns whether all were. Blocking.
bool test_echoes(FileSystem& fs, const std::string& root, const PathBatch& batch, EchoMap& echo,
                 DirtySet& dirty) {
  std::vector<std::optional<std::string>> rels;
  rels.reserve(batch.size());
  bool all_echo = true;
  for (const auto& path : batch) {
    std::optional<std::string> rel = root_relative(root, path);
    if (!rel) {
      // A path outside the root can never be explained by the engine.
      all_echo = false;
      rels.push_back(std::nullopt);
      continue;
    }
    // The state is read before the lock is taken.
    const PathState state = read_path_state(fs, root, path);
    const bool echo_here = is_echo(echo.take(*rel), state);
    all_echo = all_echo && echo_here;
    rels.push_back(std::move(rel));
  }
  if (all_echo) return true;
  for (const auto& rel : rels) {
    if (rel) mark_dirty(dirty, *rel);
  }
  return false;
}

}  // namespace

void merge_batch(WatchBatch& into, WatchBatch more) {
  into.overflowed = into.overflowed || more.overflowed;
  // Views of strings neither moved nor reallocated until the counting is done.
  std::vector<bool> keep(more.paths.size());
  {
    std::unordered_map<std::string_view, int> seen;
    for (const auto& path : into.paths) ++seen[path];
    for (std::size_t i = 0; i < more.paths.size(); ++i) {
      int& count = seen[more.paths[i]];
      if (count >= 2) continue;
      ++count;
      keep[i] = true;
    }
  }
  for (std::size_t i = 0; i < more.paths.size(); ++i) {
    if (keep[i]) into.paths.push_back(std::move(more.paths[i]));
  }
}

bool BatchQueue::push(WatchBatch batch) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (batches_.size() >= kMaxWaitingBatches) {
      WatchBatch merged = std::move(batches_.front());
      batches_.pop_front();
      for (auto& waiting : batches_) merge_batch(merged, std::move(waiting));
      merge_batch(merged, std::move(batch));
      batches_.clear();
      batches_.push_back(std::move(merged));
    } else {
      batches_.push_back(std::move(batch));
    }
  }
  wake_.poke();
  return true;
}

bool BatchQueue::send(PathBatch batch) { return push(WatchBatch{std::move(batch), false}); }

bool BatchQueue::send_overflow() { return push(WatchBatch{{}, true}); }

void BatchQueue::fail(WatcherError error) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) failure_ = std::move(error);
    closed_ = true;
  }
  wake_.poke();
}

void BatchQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.poke();
}

std::optional<WatcherError> BatchQueue::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

std::optional<std::optional<WatchBatch>> BatchQueue::try_receive() {
  std::lock_guard lock(mutex_);
  if (!batches_.empty()) {
    WatchBatch batch = std::move(batches_.front());
    batches_.pop_front();
    return std::optional<WatchBatch>(std::move(batch));
  }
  if (closed_) return std::optional<WatchBatch>();
  return std::nullopt;
}

asio::awaitable<std::optional<WatchBatch>> BatchQueue::receive() {
  for (;;) {
    std::optional<std::optional<WatchBatch>> next = try_receive();
    if (next) co_return std::move(*next);
    // Checked before waiting, and every send wakes after pushing: no batch is missed.
    co_await wake_.wait();
  }
}

void forward_debounced_paths(BatchQueue& queue, DebounceDelivery delivery) {
  // A closed queue drops what is sent: the watch task has ended.
  if (!delivery) {
    for (auto& error : delivery.error()) {
      if (error.fatal) {
        queue.fail(std::move(error));
        return;
      }
      // The lost changes cannot be named, and may have kept size and time (a rewrite in place):
      // everything is hashed again. Other errors (a folder that cannot be watched) are dropped:
      // the scan of every pass still covers that folder.
      if (error.kind == WatcherError::Kind::QueueOverflow) queue.send_overflow();
    }
    return;
  }
  PathBatch batch;
  for (auto& event : *delivery) {
    for (auto& path : event.paths) batch.push_back(std::move(path));
  }
  if (batch.empty()) return;
  queue.send(std::move(batch));
}

asio::awaitable<void> run_watch_task(rt::Runtime& runtime, std::string root,
                                     std::shared_ptr<BatchQueue> batches,
                                     std::shared_ptr<EchoMap> echo,
                                     std::shared_ptr<DirtySet> dirty,
                                     std::shared_ptr<KickChannel> kicks, SettleTiming timing,
                                     std::shared_ptr<FileSystem> fs) {
  if (!fs) fs = std::make_shared<PosixFileSystem>();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Closed and empty: the handle is gone and has closed the kick queue itself.
    std::optional<WatchBatch> next = co_await batches->receive();
    if (!next) {
      if (batches->failure()) break;  // the watcher stopped under a live handle
      co_return;
    }
    const bool overflowed = next->overflowed;
    auto batch = std::make_shared<const PathBatch>(std::move(next->paths));

    // Settle: two reads one interval apart agree. A change between one attempt's second read and
    // the next attempt's first is not seen; after the last attempt the batch counts as settled.
    bool pool_gone = false;
    // Lost events: there is nothing to wait for that the pass would not see anyway.
    for (int attempt = 0; !overflowed && attempt < timing.attempts; ++attempt) {
      std::optional<Snapshot> before = co_await read_snapshot(runtime, fs, root, batch);
      timer.expires_after(timing.interval);
      auto waited = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)waited;
      std::optional<Snapshot> after = co_await read_snapshot(runtime, fs, root, batch);
      if (!before || !after) {
        pool_gone = true;
        break;
      }
      if (*before == *after) break;
    }
    if (pool_gone) break;

    auto body = [fs, root, batch, echo, dirty, overflowed] {
      // The entries of the batch's paths are consumed either way.
      const bool all_echo = test_echoes(*fs, root, *batch, *echo, *dirty);
      if (!overflowed) return all_echo;
      if (all_echo) {
        for (const auto& path : *batch) {
          if (auto rel = root_relative(root, path)) mark_dirty(*dirty, *rel);
        }
      }
      mark_all_dirty(*dirty);
      return false;
    };
    rt::JoinResult<bool> all_echo = co_await rt::spawn_blocking(runtime, std::move(body));
    if (!all_echo) break;
    if (*all_echo) continue;

    // Waits while the queue is full; fails once the daemon has dropped the handle.
    auto sent = co_await kicks->async_send(boost::system::error_code{},
                                           asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(sent)) co_return;
  }
  // The blocking pool is stopping, or the watcher has stopped, under a live handle: tell the
  // daemon the watcher is gone. We run on the kick queue's strand and send nothing any more, so
  // closing here is safe.
  kicks->close();
}

std::shared_ptr<KickChannel> make_kick_channel(rt::Runtime& runtime) {
  return std::make_shared<KickChannel>(asio::make_strand(runtime.io()), kKickQueueCapacity);
}

void close_kick_queue(std::shared_ptr<KickChannel> kicks) {
  auto executor = kicks->get_executor();
  // On the task's strand, so the task is either waiting in a send (woken by cancel) or will find
  // the queue closed. cancel before close: after close, cancel mistakes waiting senders for
  // receivers.
  asio::post(executor, [kicks = std::move(kicks)] {
    kicks->cancel();
    kicks->close();
  });
}

}  // namespace darsk::sync
