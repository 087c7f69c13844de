// The file watcher: a recursive, debounced inotify watch on the sync root and one asynchronous
// watch task. For every batch of changed paths the task waits until the paths stop changing,
// drops the batch when it consists only of the engine's own expected writes (EchoMap), and
// otherwise marks the paths in the DirtySet and sends the daemon one kick.
//
// Threads: the watcher owns two threads (one reading inotify, one debouncing); the watch task
// runs on the runtime's asynchronous workers and reads file state on its blocking pool.
//
// Ownership: the WatchHandle owns the watcher and its threads, the receiving end of the kick
// queue and a handle of the watch task. Dropping it stops both threads, closes the batch queue
// and the kick queue; the watch task is not stopped from outside: it finishes the batch it holds
// and ends once the batch queue is empty or a kick cannot be delivered. The Runtime must outlive
// the watch task.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "darsk/rt/runtime.hpp"
#include "darsk/sync/watch/echo.hpp"
#include "darsk/sync/watch/watch_error.hpp"

namespace darsk::sync {

// The timing of the watcher and the watch task; tests shorten them.
struct WatchOptions {
  // A path is delivered once no event has touched it for this long ...
  std::chrono::nanoseconds debounce_timeout = std::chrono::milliseconds(1500);
  // ... checked this often.
  std::chrono::nanoseconds debounce_tick = std::chrono::milliseconds(375);
  // A batch has settled when two reads of its paths this far apart agree ...
  std::chrono::nanoseconds settle_interval = std::chrono::seconds(2);
  // ... or after this many attempts.
  int settle_attempts = 10;
};

inline constexpr std::size_t kKickQueueCapacity = 8;

// Kicks: empty messages. A receive that fails means the watch task has ended. Receive with one
// async_receive at a time: racing two receives (|| or parallel_group) can lose a kick.
using KickChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

class Debouncer;

class WatchHandle {
 public:
  WatchHandle(std::unique_ptr<Debouncer> debouncer, std::shared_ptr<KickChannel> kicks,
              std::shared_future<void> task);
  WatchHandle(WatchHandle&& other) noexcept;
  WatchHandle& operator=(WatchHandle&& other) noexcept;
  ~WatchHandle();

  // The daemon receives its kicks here.
  KickChannel& kicks() { return *kicks_; }
  // Ready once the watch task has ended; stays valid after the handle is dropped.
  std::shared_future<void> watch_task() const { return task_; }

 private:
  void release();

  std::unique_ptr<Debouncer> debouncer_;
  std::shared_ptr<KickChannel> kicks_;
  std::shared_future<void> task_;
};

// Watches `root` (in the form given, not canonicalised) recursively and spawns the watch task on
// `runtime`. Blocking: it walks the tree once to watch every folder, so that a change made after
// it returns is seen. Fails with the watcher's error when the root cannot be watched (missing,
// say); nothing is left running then. A folder below the root that cannot be watched does not
// fail the start: its error is delivered like any other watcher error, and dropped.
std::expected<WatchHandle, WatcherError> start_watcher(rt::Runtime& runtime,
                                                       const std::filesystem::path& root,
                                                       std::shared_ptr<EchoMap> echo,
                                                       std::shared_ptr<DirtySet> dirty,
                                                       WatchOptions options = {});

}  // namespace darsk::sync
